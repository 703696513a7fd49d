/*
 * Receives readiness messages as a service manager would: the constructor binds a datagram socket
 * in a temporary folder of its own, and receive() then hands out one datagram per call.
 */
#include "notify_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace TestSupport {

NotifySocket::NotifySocket() : path_(dir_.file("notify")) {
  fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL, so a path of exactly its size is refused
  // too.
  if (!fd_.valid() || path_.size() >= sizeof address.sun_path) {
    ADD_FAILURE() << "no notify socket at " << path_;
    return;
  }
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot bind " << path_ << ": " << std::strerror(errno);
  }
}

std::optional<std::string> NotifySocket::receive(Seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd_.get(), POLLIN, 0};
    // Past the deadline left is negative, which poll would take as no limit; 0 still picks up a
    // message already queued.
    const int rc = ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // An empty datagram gives an empty string, not nullopt.
    return std::string(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace TestSupport
