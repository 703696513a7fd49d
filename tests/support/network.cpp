/*
 * Gives tests their loopback networking: free ports, a small listener, and a client that speaks
 * length-prefixed frames. connect_loopback makes the socket that a Connection then owns; fill()
 * reads from it into buffer_, and receive() and receive_bytes() cut complete pieces from there.
 * Each of these calls counts down to a single deadline, so many small reads cannot stretch its
 * timeout. DisplayFeed runs receive() on a thread of its own and hands over the messages once that
 * thread is joined.
 */
#include "network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

namespace TestSupport {

namespace {

using Clock = std::chrono::steady_clock;

// Setting fd to -1 lets the destructor run after close() without closing a number that may by then
// belong to another socket.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The lowest port the kernel hands out to outgoing connections (32768 by
// default).
int ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low ? low : 32768;
}

// True if a server could listen on port on every address now. With
// SO_REUSEADDR, as the server binds, so that connections of an earlier
// server on that port, still in TIME_WAIT, do not count.
bool port_free(int port) {
  // With IPV6_V6ONLY off, binding to the IPv6 wildcard covers the IPv4 addresses as well. The
  // socket closes on return, so the port is tested but not reserved.
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  int one = 1;
  int zero = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(static_cast<uint16_t>(port));
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

int free_port() {
  thread_local std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  // Below the kernel's range, no outgoing connection is handed the port as its local one. With a
  // range from 32768, ports 10000 to 32767 are drawn.
  const int high = std::min(ephemeral_low(), 65536) - 1;
  const int low = high > 11000 ? 10000 : 1024;
  std::uniform_int_distribution<int> pick(low, high);
  // A port handed out before may not be bound yet (a server about to
  // start on it, or one restarted on it later): never hand it out twice.
  static std::mutex given_lock;
  static std::set<int> given;
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int port = pick(random);
    std::lock_guard<std::mutex> guard(given_lock);
    if (given.count(port) == 0 && port_free(port)) {
      given.insert(port);
      return port;
    }
  }
  return 0;
}

// Binds with port 0, so the kernel picks a free port and getsockname tells which. Clients can
// connect before accept() is called, as the socket already listens.
LoopbackListener::LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd_.get(), 16) != 0 ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(address.sin_port);
}

UniqueFd LoopbackListener::accept(Seconds timeout) {
  pollfd ready{fd_.get(), POLLIN, 0};
  const int millis =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  if (::poll(&ready, 1, millis) != 1) return UniqueFd();
  return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

// True once 127.0.0.1:port takes a connection (which is closed again).
bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // A refused connection is an ordinary answer here and records no test failure, so a caller can
  // poll while a server starts.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::string first_difference(const std::vector<std::string>& got,
                             const std::vector<std::string>& want) {
  // The common part comes first, so a differing message is named even when the counts differ too.
  // Got {a, b} against {a, b, c} gives "2 messages instead of 3".
  const std::size_t common = std::min(got.size(), want.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (got[i] != want[i]) {
      return "message " + std::to_string(i) + " is " + got[i].substr(0, 80) + " instead of " +
             want[i].substr(0, 80);
    }
  }
  if (got.size() == want.size()) return "";
  return std::to_string(got.size()) + " messages instead of " + std::to_string(want.size());
}

DisplayFeed::DisplayFeed(std::unique_ptr<Connection> connection,
                         std::function<bool(const std::string&)> stop_at, Seconds timeout)
    : connection_(std::move(connection)) {
  if (!connection_) return;
  // Until it is joined, the reader thread alone may use connection_ and changes_, as no lock
  // guards them. stop_at and timeout are copied because the thread outlives the constructor call.
  reader_ = std::thread([this, stop_at, timeout] {
    const auto deadline = deadline_after(timeout);
    while (Clock::now() < deadline) {
      // Ten seconds without a complete message end the feed even before the deadline, which is
      // checked only between messages. A heartbeat keeps it going but is neither stored nor passed
      // to stop_at.
      auto message = connection_->receive(Seconds(10));
      if (!message) break;
      if (*message == "DISP_HEARTBEAT") continue;
      changes_.push_back(*message);
      if (stop_at(*message)) break;
    }
  });
}

DisplayFeed::~DisplayFeed() {
  wait();
}

const std::vector<std::string>& DisplayFeed::wait() {
  if (reader_.joinable()) reader_.join();
  return changes_;
}

void DisplayFeed::close() {
  // The reader may still be inside receive(), so it must end before the connection goes.
  wait();
  connection_.reset();
}

// --- Connection --------------------------------------------------------------

UniqueFd connect_loopback(int port, Seconds timeout, int receive_buffer,
                          const std::string& source) {
  auto deadline = deadline_after(timeout);
  // Non-blocking so that poll can bound the connect by the deadline; the flag is cleared again
  // before the socket is returned.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    ADD_FAILURE() << "socket failed: " << std::strerror(errno);
    return fd;
  }
  // Before connect, so that the window the peer sees is small from the start.
  if (receive_buffer > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ADD_FAILURE() << "could not bind to " << source << ": " << std::strerror(errno);
      return UniqueFd();
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  int result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  int error = result == 0 ? 0 : errno;
  if (error == EINPROGRESS) {
    pollfd pending = {fd.get(), POLLOUT, 0};
    socklen_t length = sizeof error;
    // Writable only means that the attempt is over; SO_ERROR then says how it ended, with 0 for
    // connected.
    if (::poll(&pending, 1, millis_until(deadline)) != 1) {
      error = ETIMEDOUT;
    } else if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      error = errno;
    }
    if (error == 0) result = 0;
  }
  if (result != 0) {
    // The reason tells a busy machine (EADDRNOTAVAIL: no local port left)
    // from a server that is not there.
    ADD_FAILURE() << "could not connect to 127.0.0.1:" << port << ": " << std::strerror(error);
    return UniqueFd();
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Connection::Connection(int port, Seconds timeout) : Connection(port, "", timeout) {}

Connection::Connection(int port, const std::string& source, Seconds timeout)
    : fd_(connect_loopback(port, timeout, 0, source).release()) {}

Connection::~Connection() {
  close();
}

void Connection::close() {
  close_fd(fd_);
}

bool Connection::send_raw(const std::string& bytes) {
  std::size_t done = 0;
  // send may take only part of the bytes, so each round goes on from done. MSG_NOSIGNAL turns a
  // write to a closed peer into an error instead of a SIGPIPE that would end the test process.
  while (fd_ >= 0 && done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

// The length counts the newline too: "abc" becomes "0004abc\n". Four digits hold data of up to
// 9998 bytes.
std::string frame(const std::string& data) {
  char length[8];
  std::snprintf(length, sizeof length, "%04zu", data.size() + 1);
  return length + data + "\n";
}

bool Connection::send_frame(const std::string& text) {
  return send_raw(frame(text));
}

// Reads one batch of bytes. False means timeout, poll error or end of the connection; only the end
// or a recv error sets closed_, which is how peer_closed() tells them apart. After an interrupted
// recv it returns true with nothing added, so callers must check the buffer again.
bool Connection::fill(Clock::time_point deadline) {
  if (fd_ < 0 || closed_) return false;
  pollfd fd = {fd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&fd, 1, millis_until(deadline));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  char chunk[16384];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    if (n < 0 && errno == EINTR) return true;
    closed_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> Connection::receive_bytes(std::size_t n, Seconds timeout) {
  auto deadline = deadline_after(timeout);
  while (buffer_.size() < n) {
    if (!fill(deadline)) return std::nullopt;
  }
  std::string result = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return result;
}

// Nothing leaves buffer_ until the frame is whole and valid: a call after a timeout resumes with
// the same frame, and a malformed one is met again.
std::optional<std::string> Connection::receive(Seconds timeout) {
  auto deadline = deadline_after(timeout);
  while (buffer_.size() < 4) {
    if (!fill(deadline)) return std::nullopt;
  }
  std::size_t length = 0;
  for (int i = 0; i < 4; ++i) {
    char digit = buffer_[static_cast<std::size_t>(i)];
    if (digit < '0' || digit > '9') {
      ADD_FAILURE() << "frame length is not four digits: " << buffer_.substr(0, 4);
      return std::nullopt;
    }
    length = length * 10 + static_cast<std::size_t>(digit - '0');
  }
  while (buffer_.size() < 4 + length) {
    if (!fill(deadline)) return std::nullopt;
  }
  // For "0004abc\n" length is 4, the newline sits at index 7, the data is the 3 bytes from index
  // 4, and 8 bytes are erased. A length of 0 leaves no room for the newline.
  if (length == 0 || buffer_[3 + length] != '\n') {
    ADD_FAILURE() << "frame without its newline";
    return std::nullopt;
  }
  std::string data = buffer_.substr(4, length - 1);
  buffer_.erase(0, 4 + length);
  return data;
}

// Data arriving meanwhile stays in buffer_ and can still be received afterwards.
bool Connection::peer_closed(Seconds timeout) {
  auto deadline = deadline_after(timeout);
  while (!closed_) {
    if (!fill(deadline) && !closed_) return false;
  }
  return true;
}

// The next frame is taken as the answer, whatever it is, so messages already waiting must be
// received first.
std::optional<std::string> Connection::request(const std::string& line, Seconds timeout) {
  if (!send_frame(line)) return std::nullopt;
  return receive(timeout);
}

std::optional<std::string> Connection::login(const std::string& mode, const std::string& user,
                                             const std::string& password) {
  return request("LOGIN|" + mode + "|" + user + "/" + password);
}

}  // namespace TestSupport
