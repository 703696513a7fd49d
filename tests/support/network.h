#pragma once

// Loopback networking for tests: free ports, plain connections, a listener
// for tests that play the server, and a framed TCP connection with a
// display's feed on top of it.
//
// The framing here is written independently of the library's, so a test
// that talks to the server through Connection also checks the server's
// framing. Every wait is bounded by the timeout given.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "io/unique_fd.h"
#include "waiting.h"

namespace TestSupport {

class Connection;

// A port that was free a moment ago on every address (IPv6 and IPv4), picked
// at random below the kernel's range for outgoing connections: another
// test's client socket can then never take it before the server binds it,
// nor hold it when a server is restarted on it. Never the same port twice in
// one process. 0 if none was found. Thread-safe.
int free_port();

// A blocking TCP connection to 127.0.0.1:port, or an invalid descriptor
// (and a test failure) when it cannot be made within the timeout.
// receive_buffer > 0 sets SO_RCVBUF first, for a peer that reads slowly; a
// source address (e.g. "127.0.0.2") is bound first when given.
UniqueFd connect_loopback(int port, Seconds timeout = Seconds(5), int receive_buffer = 0,
                          const std::string& source = "");

// True once 127.0.0.1:port takes a connection (which is closed again).
bool port_accepts(int port);

// A socket listening on 127.0.0.1 at a port the system picked, for tests
// that play the server themselves. Records a test failure if it cannot
// listen.
class LoopbackListener {
 public:
  LoopbackListener();
  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  // The next connection, or an invalid descriptor if none came in time.
  UniqueFd accept(Seconds timeout = Seconds(10));

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// data as one frame, built by hand: four length digits (data and newline),
// data, "\n".
std::string frame(const std::string& data);

// A blocking TCP connection to 127.0.0.1:port, with frames built and parsed
// by hand. Not thread-safe; one thread per Connection.
class Connection {
 public:
  // Fails the test (ADD_FAILURE) and leaves connected() false when the
  // connection cannot be made within the timeout.
  explicit Connection(int port, Seconds timeout = Seconds(5));
  // The same from a given local address (for example "127.0.0.2", which
  // the server sees as another host).
  Connection(int port, const std::string& source, Seconds timeout = Seconds(5));
  // Takes over an already connected stream socket (e.g. one end of a
  // socketpair) and closes it when destroyed.
  struct Adopt {
    int fd;
  };
  explicit Connection(Adopt adopt) : fd_(adopt.fd) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // text framed as four length digits, text, "\n"; false if the write failed.
  bool send_frame(const std::string& text);
  // Exactly these bytes.
  bool send_raw(const std::string& bytes);

  // The data of the next frame (without its newline), or nullopt if no whole
  // frame arrived within the timeout or the peer closed first.
  std::optional<std::string> receive(Seconds timeout = Seconds(5));
  // Exactly n raw bytes, or nullopt (bytes already read stay buffered).
  std::optional<std::string> receive_bytes(std::size_t n, Seconds timeout = Seconds(5));

  // True once the peer has closed the connection (end of stream or reset)
  // within the timeout. Data that arrives meanwhile stays buffered.
  bool peer_closed(Seconds timeout = Seconds(5));

  // Sends line as a frame and returns the reply frame (or nullopt).
  std::optional<std::string> request(const std::string& line, Seconds timeout = Seconds(5));

  // Sends "LOGIN|<mode>|<user>/<password>" and returns the reply.
  std::optional<std::string> login(const std::string& mode, const std::string& user,
                                   const std::string& password);

  // Closes the connection now.
  void close();

 private:
  // Reads what is there into buffer_ until the deadline; false on end of
  // stream or error (then closed_ is set) or timeout.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool closed_ = false;
};

// "" when got equals want, else where the two lists of messages first
// differ (lines cut to 80 bytes: some are 8 KB long).
std::string first_difference(const std::vector<std::string>& got,
                             const std::vector<std::string>& want);

// A display's feed, collected by a thread of its own from a connection that
// has logged in as a display (taken over here): every message but the
// heartbeats, until stop_at says so, the connection ends or goes quiet for
// 10 s, or the timeout passes. wait() and close() from the owning thread.
class DisplayFeed {
 public:
  DisplayFeed(std::unique_ptr<Connection> connection,
              std::function<bool(const std::string&)> stop_at, Seconds timeout);
  ~DisplayFeed();
  DisplayFeed(const DisplayFeed&) = delete;
  DisplayFeed& operator=(const DisplayFeed&) = delete;

  // Everything collected, once the reader has stopped.
  const std::vector<std::string>& wait();
  // Waits for the reader, then hangs up.
  void close();

 private:
  std::unique_ptr<Connection> connection_;
  std::vector<std::string> changes_;
  std::thread reader_;
};

}  // namespace TestSupport
