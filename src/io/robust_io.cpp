#include "io/robust_io.h"

#include <unistd.h>

#include <cerrno>

ssize_t robust_readn(int fd, void* buf, size_t n) {
  char* next = static_cast<char*>(buf);
  size_t left = n;
  while (left > 0) {
    ssize_t got = ::read(fd, next, left);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;  // end of stream
    next += got;
    left -= static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(n - left);
}

ssize_t robust_writen(int fd, const void* buf, size_t n, size_t* written) {
  const char* next = static_cast<const char*>(buf);
  size_t left = n;
  *written = 0;
  while (left > 0) {
    ssize_t put = ::write(fd, next, left);
    if (put <= 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    next += put;
    left -= static_cast<size_t>(put);
    *written += static_cast<size_t>(put);
  }
  return static_cast<ssize_t>(n);
}

ssize_t robust_writen(int fd, const void* buf, size_t n) {
  size_t written = 0;
  return robust_writen(fd, buf, n, &written);
}
