#pragma once

#include <chrono>
#include <string>

#include "io/unique_fd.h"
#include "printing/escpos.h"

// One TCP connection to an ESC/POS printer (its raw port, 9100 by custom),
// every wait bounded by the timeout and cut short when the stop descriptor
// becomes readable. Owned and used by one thread (the printer's); not
// thread-safe.
class PrinterLink {
 public:
  enum class Fault {
    NONE,
    UNREACHABLE,    // no connection: refused, no route, the name does not resolve, timed out
    BROKEN,         // the connection failed while sending or reading
    NO_ANSWER,      // connected, but no whole answer within the timeout
    NOT_A_PRINTER,  // answered with bytes no ESC/POS printer sends
    STOPPED,        // the stop descriptor became readable
  };
  // What an exchange gave: the printer's state with Fault::NONE, else why
  // not ("connect: Connection refused", "no answer within 5000 ms").
  struct Outcome {
    Fault fault = Fault::NONE;
    std::string reason;
    EscPos::PrinterStatus status;
    bool ok() const { return fault == Fault::NONE; }
  };

  // stop_fd stays open, owned by the caller, while the link lives.
  PrinterLink(std::chrono::milliseconds timeout, int stop_fd);

  // Resolves host and connects to the first of its addresses that takes a
  // connection, within the timeout in all; a link connected before is
  // closed first.
  Outcome connect(const std::string& host, const std::string& port);
  // Sends job (may be empty) and the status query in one write, then reads
  // the printer's three answer bytes: the printer has taken the job once it
  // answers. Any fault closes the link.
  Outcome exchange(const std::string& job);
  void close() { fd_.reset(); }
  bool connected() const { return fd_.valid(); }

 private:
  // Waits until fd_ is ready for events or the deadline passes; the fault
  // when it does not become ready.
  Fault wait_for(short events, std::chrono::steady_clock::time_point deadline);
  Outcome fail(Fault fault, std::string reason);

  std::chrono::milliseconds timeout_;
  int stop_fd_;
  UniqueFd fd_;
};
