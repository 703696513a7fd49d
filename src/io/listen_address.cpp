/*
 * Turns the text of a listen option into a host and port, and these into a listening socket.
 * parse_listen_address checks the form without resolving names; open_listener then resolves the
 * host and binds, with an empty host meaning every address. Failures inside the socket helpers
 * travel as an invalid descriptor plus errno, which open_listener turns into an exception. The
 * description of a listener is read back from the bound socket, not from the text given.
 */
#include "io/listen_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "io/peer_address.h"

namespace {

// Only a bad port has its own sentence; the other faults share the one that lists the accepted
// forms.
std::string fault_text(AddressFault fault, const std::string& text) {
  if (fault == AddressFault::kPort) return "port must be a number from 1 to 65535: " + text;
  return "malformed address: " + text + " (use PORT, ADDR:PORT or [IPV6]:PORT)";
}

// Digits only, 1 to 65535; a port of 0 would pick one at random.
std::string checked_port(const std::string& port, const std::string& whole) {
  bool digits = !port.empty();
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  const std::size_t first = port.find_first_not_of('0');
  const std::string significant = first == std::string::npos ? "" : port.substr(first);
  // Leading zeros are dropped first, so "0080" gives 80 and "000" gives 0, which is refused. The
  // limit of five digits keeps stol from overflowing; 70000 still gets through to the range check.
  const long value = digits && significant.size() <= 5 && !significant.empty()
                         ? std::stol(significant)
                         : 0;
  if (value < 1 || value > 65535) throw AddressError(AddressFault::kPort, whole);
  return std::to_string(value);
}

bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// A socket bound to address and listening, or an invalid one with errno set.
UniqueFd bind_and_listen(const sockaddr* address, socklen_t length, bool dual_stack) {
  UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  int one = 1, zero = 0;
  // Best effort: without it a restart waits for old connections to time out.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set either way, because the default depends on the system. An IPv6-only socket leaves the same
  // port free for a separate IPv4 listener.
  if (address->sa_family == AF_INET6) {
    const int* v6only = dual_stack ? &zero : &one;
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, v6only, sizeof *v6only);
  }
  if (::bind(fd.get(), address, length) != 0 || ::listen(fd.get(), 1024) != 0) {
    // Closing the descriptor may change errno, and the callers need the one from bind or listen.
    const int error = errno;
    fd.reset();
    errno = error;
  }
  return fd;
}

// Every address: IPv6 with IPv4 mapped in, or IPv4 alone where the kernel
// has no IPv6.
UniqueFd listen_everywhere(int port) {
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_addr = in6addr_any;
  six.sin6_port = htons(static_cast<std::uint16_t>(port));
  UniqueFd fd = bind_and_listen(reinterpret_cast<sockaddr*>(&six), sizeof six, true);
  // Only a missing IPv6 leads to the IPv4 attempt; other failures, such as a port in use, go back
  // to the caller with errno intact.
  if (fd.valid() || errno != EAFNOSUPPORT) return fd;
  sockaddr_in four{};
  four.sin_family = AF_INET;
  four.sin_addr.s_addr = htonl(INADDR_ANY);
  // Already in network byte order, so no second htons.
  four.sin_port = six.sin6_port;
  return bind_and_listen(reinterpret_cast<sockaddr*>(&four), sizeof four, false);
}

std::string shown(const ListenAddress& address) {
  return host_port_text(address.host, address.port);
}

}  // namespace

AddressError::AddressError(AddressFault fault, const std::string& text)
    : Exception(fault_text(fault, text)), fault_(fault), address_(text) {}

// "8080" gives the default host and 8080, "localhost:80" gives localhost and 80, and "[::1]:80"
// gives ::1 without its brackets. "::1" and ":80" are refused.
ListenAddress parse_listen_address(const std::string& text, const std::string& default_host) {
  if (text.empty()) throw AddressError(AddressFault::kEmpty, text);
  if (all_digits(text)) return {default_host, checked_port(text, text)};
  if (text[0] == '[') {
    const std::size_t close = text.find(']');
    // The size check comes before the index, so "[::1]" with nothing behind it is refused without
    // reading past the text. "[::1]:" passes here and fails in checked_port for its empty port.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      throw AddressError(AddressFault::kMalformed, text);
    }
    const std::string host = text.substr(1, close - 1);
    // The parsed bytes are not used; only whether the text is a valid IPv6 address counts.
    in6_addr probe{};
    if (::inet_pton(AF_INET6, host.c_str(), &probe) != 1) {
      throw AddressError(AddressFault::kMalformed, text);
    }
    return {host, checked_port(text.substr(close + 2), text)};
  }
  const std::size_t colon = text.find(':');
  // More than one colon is an IPv6 address without its brackets: its last
  // group could not be told from the port.
  if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) {
    throw AddressError(AddressFault::kUnbracketedIpv6, text);
  }
  if (colon == std::string::npos || colon == 0) throw AddressError(AddressFault::kMalformed, text);
  const std::string host = text.substr(0, colon);
  // Rejects only characters that cannot belong to a host; whether the name exists shows in
  // open_listener.
  if (host.find_first_of(" \t[]/") != std::string::npos) {
    throw AddressError(AddressFault::kMalformed, text);
  }
  return {host, checked_port(text.substr(colon + 1), text)};
}

Listener open_listener(const ListenAddress& address) {
  Listener listener;
  if (address.host.empty()) {
    listener.fd = listen_everywhere(std::stoi(address.port));
    if (!listener.fd.valid()) {
      throw IOException("cannot listen on port " + address.port + ": " + std::strerror(errno));
    }
    listener.description = socket_name(listener.fd.get());
    if (listener.description.rfind("[::]:", 0) == 0) listener.description += " (IPv6 and IPv4)";
    return listener;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
  if (rc != 0) throw IOException("cannot listen on " + shown(address) + ": " + gai_strerror(rc));
  // Frees the list on every way out, the throw below included.
  std::unique_ptr<addrinfo, AddrinfoDeleter> list(found);
  int error = EADDRNOTAVAIL;
  // Takes the first address that can be bound and skips the rest. If none can, the message carries
  // the error of the last attempt.
  for (addrinfo* entry = found; entry != nullptr && !listener.fd.valid(); entry = entry->ai_next) {
    listener.fd = bind_and_listen(entry->ai_addr, entry->ai_addrlen, false);
    if (!listener.fd.valid()) error = errno;
  }
  if (!listener.fd.valid()) {
    throw IOException("cannot listen on " + shown(address) + ": " + std::strerror(error));
  }
  listener.description = socket_name(listener.fd.get());
  return listener;
}

// Resolves the host again to tell a bad name from a failed bind: a resolver error wins, otherwise
// bind_errno is put into words. The port "1" only fills the argument, as nothing is bound here.
std::string listen_failure_reason(const std::string& host, int bind_errno) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), "1", &hints, &found);
  if (rc != 0) return gai_strerror(rc);
  ::freeaddrinfo(found);
  return bind_errno == 0 ? "unknown reason" : std::strerror(bind_errno);
}

// Gives ADDR:PORT for IPv4 and [ADDR]:PORT for IPv6, or "?" when the socket cannot be queried or
// is of another family.
std::string socket_name(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return "?";
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto* four = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &four->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(four->sin_port));
  }
  if (storage.ss_family != AF_INET6) return "?";
  const auto* six = reinterpret_cast<const sockaddr_in6*>(&storage);
  const std::string port = std::to_string(ntohs(six->sin6_port));
  if (IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) {
    ::inet_ntop(AF_INET, &six->sin6_addr.s6_addr[12], text, sizeof text);
    return std::string(text) + ":" + port;
  }
  ::inet_ntop(AF_INET6, &six->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + port;
}
