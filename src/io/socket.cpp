#include "io/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrinfoList = std::unique_ptr<addrinfo, AddrinfoDeleter>;

addrinfo stream_hints(int flags) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  return hints;
}

void say(std::string* diagnostic, const std::string& text) {
  if (diagnostic != nullptr) *diagnostic = text;
}

void set_int_option(int fd, int level, int name) {
  int one = 1;
  // Best effort: a socket without the option still works, only slower or
  // with a longer wait before the port can be reused.
  (void)setsockopt(fd, level, name, &one, sizeof one);
}

}  // namespace

int open_listenfd(const char* port, std::string* diagnostic) {
  addrinfo hints = stream_hints(AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV);
  addrinfo* found = nullptr;
  int rc = getaddrinfo(nullptr, port, &hints, &found);
  if (rc != 0) {
    say(diagnostic, std::string("getaddrinfo failed (port ") + port + "): " + gai_strerror(rc));
    return -2;
  }
  AddrinfoList list(found);

  int fd = -1;
  int error = EADDRNOTAVAIL;  // no address at all
  for (addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    // Close-on-exec: a program the server starts must not keep its port.
    fd = socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    set_int_option(fd, SOL_SOCKET, SO_REUSEADDR);
    if (bind(fd, entry->ai_addr, entry->ai_addrlen) == 0) break;
    error = errno;
    if (close(fd) < 0) {
      say(diagnostic, std::string("open_listenfd: close failed: ") + std::strerror(errno));
      return -1;
    }
    fd = -1;
  }
  list.reset();

  if (fd >= 0 && listen(fd, 1024) < 0) {
    error = errno;
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    say(diagnostic, std::string("cannot listen on port ") + port + ": " + std::strerror(error));
  }
  return fd;
}

int open_clientfd(const char* hostname, const char* port, std::string* diagnostic) {
  addrinfo hints = stream_hints(AI_NUMERICSERV | AI_ADDRCONFIG);
  addrinfo* found = nullptr;
  int rc = getaddrinfo(hostname, port, &hints, &found);
  if (rc != 0) {
    say(diagnostic, std::string("getaddrinfo failed (") + hostname + ":" + port +
                        "): " + gai_strerror(rc));
    return -2;
  }
  AddrinfoList list(found);

  int fd = -1;
  for (addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    fd = socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, entry->ai_addr, entry->ai_addrlen) == 0) break;
    if (close(fd) < 0) {
      say(diagnostic, std::string("open_clientfd: close failed: ") + std::strerror(errno));
      return -1;
    }
    fd = -1;
  }
  // Frames are small and often follow one another; without this each one
  // after the first could wait for the peer's delayed acknowledgement.
  if (fd >= 0) set_int_option(fd, IPPROTO_TCP, TCP_NODELAY);
  return fd;
}
