#pragma once

// A kitchen ticket printer on loopback, for tests and benchmarks: a TCP
// server on 127.0.0.1 that takes ESC/POS bytes as a network printer's raw
// port does, keeps what it prints, and answers the real-time status
// queries (DLE EOT n) as such a printer does, in their place in the byte
// stream. It can be switched off and on again (its port refuses
// connections meanwhile, and whatever it was sent but had not printed is
// lost), run out of paper (it goes offline, says so in its answers and
// keeps what it is sent until paper is back) and stall (it stops reading:
// no answers, nothing printed, until it resumes).
//
// The answer bytes, from Epson's ESC/POS command reference (DLE EOT):
// every answer has bits 1 and 4 set and bits 0 and 7 clear (0x12 when
// nothing is to report). n = 1, printer status: bit 3 offline. n = 2,
// offline cause: bit 2 cover open, bit 5 printing stopped by a paper end,
// bit 6 an error. n = 4, roll paper sensor: bits 2-3 paper near its end,
// bits 5-6 paper end. A printer out of paper is offline.
//
// One thread of its own serves every connection. Thread-safe: every call
// may come from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "escpos_decoder.h"
#include "io/unique_fd.h"
#include "waiting.h"

namespace TestSupport {

class FakePrinter {
 public:
  // Switched on, on port (0: a free one that no outgoing connection can
  // take while it is switched off, see free_port).
  explicit FakePrinter(int port = 0);
  ~FakePrinter();
  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT", as a printers file names it.
  std::string address() const;

  // Off: the port is closed and every connection with it; what it had
  // received and not printed is gone. On: it listens on the same port again.
  void switch_off();
  void switch_on();
  bool is_on();
  // Switches itself off as its power fails, right after it has printed n
  // complete tickets in all and answered the status query that followed
  // the last of them: a cut-off in the middle of a rush at a known point.
  void switch_off_after_tickets(std::size_t n);
  // Without paper it answers "offline, paper end" and holds what it is
  // sent; with paper again it prints what it held.
  void set_paper(bool present);
  // Stalled, it reads nothing (so answers nothing) until resumed; the
  // system still takes connections for it.
  void stall(bool stalled);

  // What it printed so far (status queries left out), and that decoded.
  std::string printed();
  Printout printout();
  // The number of complete tickets printed.
  std::size_t ticket_count();
  // Waits until at least n complete tickets are printed.
  bool wait_for_tickets(std::size_t n, Seconds timeout = Seconds(10));
  // Connections it took and status queries it answered, since it was made.
  std::size_t connections();
  std::size_t status_queries();

 private:
  struct Peer {
    UniqueFd fd;
    std::string partial;  // the start of a status query split between reads
  };
  void run();
  void open_listener();
  // Counts a change of state and wakes the thread. Caller holds mutex_.
  void wake();
  // As switch_off. Caller holds mutex_.
  void power_off();
  // Takes bytes from a peer: status queries answered, the rest printed or
  // held. Caller holds mutex_.
  void take(Peer& peer, const char* data, std::size_t size);
  unsigned char answer(unsigned char n) const;

  int port_ = 0;
  UniqueFd wake_event_;
  std::mutex mutex_;
  std::condition_variable printed_more_;
  UniqueFd listener_;
  std::vector<std::unique_ptr<Peer>> peers_;
  bool on_ = true;
  bool paper_ = true;
  bool stalled_ = false;
  bool ending_ = false;
  std::size_t off_after_tickets_ = 0;  // 0: never
  // Counts the changes of state: a poll begun before one starts over.
  std::uint64_t generation_ = 0;
  std::string printed_;
  std::string held_;
  std::size_t connections_ = 0;
  std::size_t status_queries_ = 0;
  std::thread thread_;
};

}  // namespace TestSupport
