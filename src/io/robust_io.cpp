#include "io/robust_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

// A socket's send timeout (SO_SNDTIMEO) bounds each write call, so a
// transfer that trickles out in pieces would get a fresh timeout for every
// piece, and a peer that reads a little now and then would never be cut
// off. After a short write this shrinks the timeout to what is left of the
// first one, and puts it back when the transfer ends: the whole transfer
// gets one deadline. Descriptors without a send timeout are left alone.
class TransferDeadline {
 public:
  explicit TransferDeadline(int fd) : fd_(fd), start_(Clock::now()) {}
  TransferDeadline(const TransferDeadline&) = delete;
  TransferDeadline& operator=(const TransferDeadline&) = delete;
  ~TransferDeadline() {
    if (shrunk_) set_timeout(original_);
  }

  // Called before the write that follows a short one. False, with errno
  // EAGAIN, once the deadline has passed.
  bool allows_another_write() {
    if (!looked_up_) look_up_timeout();
    if (original_ <= Clock::duration::zero()) return true;
    const Clock::duration left = original_ - (Clock::now() - start_);
    if (left <= Clock::duration::zero()) {
      errno = EAGAIN;
      return false;
    }
    set_timeout(left);
    shrunk_ = true;
    return true;
  }

 private:
  void look_up_timeout() {
    looked_up_ = true;
    timeval tv{};
    socklen_t size = sizeof tv;
    if (::getsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, &size) != 0) return;  // not a socket
    original_ = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  }

  void set_timeout(Clock::duration timeout) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(micros / 1000000);
    // A zero timeout would mean none at all.
    tv.tv_usec =
        static_cast<suseconds_t>(tv.tv_sec == 0 && micros % 1000000 == 0 ? 1 : micros % 1000000);
    const int saved_errno = errno;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    errno = saved_errno;
  }

  const int fd_;
  const Clock::time_point start_;
  bool looked_up_ = false;
  bool shrunk_ = false;
  Clock::duration original_ = Clock::duration::zero();
};

}  // namespace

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

ssize_t robust_readn_until(int fd, void* buf, size_t n, Clock::time_point deadline) {
  char* next = static_cast<char*>(buf);
  size_t left = n;
  while (left > 0) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (wait.count() <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(wait.count(), 60000)));
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) continue;  // interrupted, or a minute gone: look at the clock again
    ssize_t got = ::read(fd, next, left);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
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
  TransferDeadline deadline(fd);
  while (left > 0) {
    ssize_t put = ::write(fd, next, left);
    if (put <= 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    next += put;
    left -= static_cast<size_t>(put);
    *written += static_cast<size_t>(put);
    if (left > 0 && !deadline.allows_another_write()) return -1;
  }
  return static_cast<ssize_t>(n);
}

ssize_t robust_writen(int fd, const void* buf, size_t n) {
  size_t written = 0;
  return robust_writen(fd, buf, n, &written);
}

ssize_t robust_writev(int fd, iovec* iov, int count, size_t* written) {
  *written = 0;
  TransferDeadline deadline(fd);
  while (count > 0) {
    const ssize_t put = ::writev(fd, iov, count < IOV_MAX ? count : IOV_MAX);
    if (put <= 0) {
      if (put < 0 && errno == EINTR) continue;
      return -1;
    }
    *written += static_cast<size_t>(put);
    // Past the pieces written whole, into the one written in part.
    for (size_t left = static_cast<size_t>(put); left > 0;) {
      if (left >= iov->iov_len) {
        left -= iov->iov_len;
        ++iov;
        --count;
      } else {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
        left = 0;
      }
    }
    while (count > 0 && iov->iov_len == 0) {
      ++iov;
      --count;
    }
    if (count > 0 && !deadline.allows_another_write()) return -1;
  }
  return static_cast<ssize_t>(*written);
}
