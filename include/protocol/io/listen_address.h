#pragma once

#include <string>

#include "exceptions.h"
#include "io/unique_fd.h"

// Where a server listens, as the server's argument and ORDERBOARD_HTTP give
// it:
//   PORT          the side's default address (the argument's: every local
//                 address, IPv6 and IPv4; the web side's: 127.0.0.1)
//   ADDR:PORT     one IPv4 address or host name
//   [IPV6]:PORT   one IPv6 address
// PORT is decimal, 1 to 65535.
struct ListenAddress {
  std::string host;  // empty: every address
  std::string port;  // decimal digits, in range, without leading zeros
};

// Why an address was refused, for a side that words it in its own terms.
enum class AddressFault {
  kEmpty,            // nothing given
  kPort,             // the port is missing, not decimal, or outside 1 to 65535
  kUnbracketedIpv6,  // more than one ':' outside brackets: an IPv6 address
  kMalformed,        // anything else (no ':' before the port, an empty host,
                     // a bracketed host that is no IPv6 address, a stray
                     // character in the host)
};

// The address is malformed or its port out of range. what() is one line
// fit to follow "Error: ", worded for the server's argument (see
// parse_listen_address); fault() and address() let another side word it.
class AddressError : public Exception {
 public:
  AddressError(AddressFault fault, const std::string& text);
  AddressFault fault() const { return fault_; }
  // The address as it was given.
  const std::string& address() const { return address_; }

 private:
  AddressFault fault_;
  std::string address_;
};

// Parses text as above; a bare PORT gets the side's default_host (empty:
// every address). Pure and thread-safe. Throws AddressError whose what() is
// "port must be a number from 1 to 65535: TEXT" (kPort) or "malformed
// address: TEXT (use PORT, ADDR:PORT or [IPV6]:PORT)" (the other faults).
ListenAddress parse_listen_address(const std::string& text, const std::string& default_host);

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

// Why a listening socket for host could not be had, for a library that
// binds by itself and leaves only errno: the lookup's error text when host
// does not resolve to a local address, else strerror(bind_errno) ("Address
// already in use", "Permission denied"); "unknown reason" for errno 0.
// Thread-safe.
std::string listen_failure_reason(const std::string& host, int bind_errno);

// "HOST:PORT" of a bound socket, IPv6 in brackets, IPv4-mapped addresses
// shown as IPv4; "?" if the name cannot be read.
std::string socket_name(int fd);
