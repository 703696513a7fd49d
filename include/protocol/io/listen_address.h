#pragma once

#include <string>

#include "exceptions.h"
#include "io/unique_fd.h"

// Where a server listens, as given on its command line:
//   PORT          every local address, IPv6 and IPv4 (one dual-stack socket)
//   ADDR:PORT     one IPv4 address or host name
//   [IPV6]:PORT   one IPv6 address
// PORT is decimal, 1 to 65535.
struct ListenAddress {
  std::string host;  // empty: every address
  std::string port;  // decimal digits, in range
};

// The address is malformed or its port out of range. what() is one line
// fit to follow "Error: ".
class AddressError : public Exception {
 public:
  using Exception::Exception;
};

// Parses text as above. Throws AddressError: "port must be a number from 1
// to 65535: TEXT" or "malformed address: TEXT (use PORT, ADDR:PORT or
// [IPV6]:PORT)".
ListenAddress parse_listen_address(const std::string& text);

// A listening socket (backlog 1024, SO_REUSEADDR, close-on-exec) and what
// it is bound to, for the start line.
struct Listener {
  UniqueFd fd;
  std::string description;  // "[::]:9000 (IPv6 and IPv4)", "127.0.0.1:9000", "[::1]:9000"
};

// Opens the socket for address. A bare port listens on [::] with IPv4
// mapped in, or on 0.0.0.0 where the machine has no IPv6. Throws
// IOException "cannot listen on HOST:PORT: REASON" (address in use, not a
// local address, a name that does not resolve, ...).
Listener open_listener(const ListenAddress& address);

// "HOST:PORT" of a bound socket, IPv6 in brackets, IPv4-mapped addresses
// shown as IPv4; "?" if the name cannot be read.
std::string socket_name(int fd);
