#pragma once

#include <sys/socket.h>

#include <string>

// Where a connection comes from, as numbers: "127.0.0.1" or "::1", and the
// port. An IPv4 peer on an IPv6 socket shows as its IPv4 address, so one
// host has one address text whichever socket it reached.
struct PeerAddress {
  std::string address;  // "" when unknown (for example a socketpair)
  int port = 0;
  // "address:port", or "[address]:port" for IPv6; "unknown" when unknown.
  std::string text() const;
};

// "host:port", or "[host]:port" when host is an IPv6 address.
std::string host_port_text(const std::string& host, const std::string& port);

// The numeric form of an address accept or getpeername returned.
PeerAddress peer_address_of(const sockaddr* address, socklen_t length);
