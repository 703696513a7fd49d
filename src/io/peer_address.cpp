/*
 * Turns socket addresses into numeric text without a name lookup; an address it cannot convert
 * stays empty and reads as "unknown".
 */
#include "io/peer_address.h"

#include <netdb.h>

#include <cstdlib>

PeerAddress peer_address_of(const sockaddr* address, socklen_t length) {
  PeerAddress peer;
  if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) {
    return peer;
  }
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(address, length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return peer;
  }
  peer.address = host;
  const std::string mapped = "::ffff:";
  if (peer.address.rfind(mapped, 0) == 0 && peer.address.find('.') != std::string::npos) {
    peer.address.erase(0, mapped.size());
  }
  peer.port = std::atoi(service);
  return peer;
}

std::string PeerAddress::text() const {
  if (address.empty()) return "unknown";
  return host_port_text(address, std::to_string(port));
}

std::string host_port_text(const std::string& host, const std::string& port) {
  // A colon marks IPv6, whose brackets keep the port apart: "::1" and "80" give "[::1]:80".
  const bool six = host.find(':') != std::string::npos;
  return (six ? "[" + host + "]" : host) + ":" + port;
}
