#pragma once

#include <string>

#include "io/unique_fd.h"

// Plain HTTP/1.1 on a kept-alive connection for the web side's benchmarks:
// requests written by hand, responses read by Content-Length, a new
// connection when the server has closed the last one (after its requests
// per connection). One object per thread.
class KeptHttpConnection {
 public:
  // host:port, from the local address source when it is not empty.
  KeptHttpConnection(std::string host, std::string port, std::string source = "");

  // Sends request (whole, with its Host line) and reads the answer; the
  // status, or 0 when the connection failed (it is made again next time).
  int exchange(const std::string& request, std::string& body);

 private:
  bool connect();
  bool fill();

  const std::string host_;
  const std::string port_;
  const std::string source_;
  UniqueFd fd_;
  std::string buffer_;
};

// A TCP connection to host:port from source (a loopback address), with
// SO_RCVBUF receive_buffer when > 0; invalid when it cannot be made.
UniqueFd connect_http_from(const std::string& source, const std::string& host, const std::string& port,
                           int receive_buffer = 0);
