/*
 * Talks to a network printer over one non-blocking TCP socket. connect tries the addresses of a
 * host in turn; exchange sends a ticket with a status query and reads the answer. Waits on the
 * socket go through wait_for, which also watches stop_fd_, so a stop ends them early. Failures go
 * through fail, which drops the socket, so connect has to succeed again before the next exchange.
 */
#include "printing/printer_link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

// Does not go below 0, because poll takes a negative timeout as waiting without end.
int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

std::string ms_text(std::chrono::milliseconds timeout) {
  return std::to_string(timeout.count()) + " ms";
}

// Frees the lookup result on each way out of connect.
struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

}  // namespace

PrinterLink::PrinterLink(std::chrono::milliseconds timeout, int stop_fd)
    : timeout_(timeout), stop_fd_(stop_fd) {}

PrinterLink::Outcome PrinterLink::fail(Fault fault, std::string reason) {
  fd_.reset();
  Outcome outcome;
  outcome.fault = fault;
  outcome.reason = std::move(reason);
  return outcome;
}

// After EINTR the time left is worked out afresh, so signals do not stretch the wait. A stop wins
// over a ready socket. NONE says only that poll reported something, perhaps an error, which the
// caller's next call on the socket brings out.
PrinterLink::Fault PrinterLink::wait_for(short events, Clock::time_point deadline) {
  while (true) {
    pollfd fds[2] = {{fd_.get(), events, 0}, {stop_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Fault::BROKEN;
    if (fds[1].revents != 0) return Fault::STOPPED;
    if (ready == 0) return Fault::NO_ANSWER;
    return Fault::NONE;
  }
}

PrinterLink::Outcome PrinterLink::connect(const std::string& host, const std::string& port) {
  fd_.reset();
  // Taken once, before the lookup, and shared by the addresses: of 3000 ms, a first address that
  // fails after 1000 leaves the second about 2000.
  const Clock::time_point deadline = Clock::now() + timeout_;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  AddressList addresses;
  const int looked_up = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses.head);
  if (looked_up != 0) {
    return fail(Fault::UNREACHABLE, std::string("cannot resolve ") + host + ": " +
                                        gai_strerror(looked_up));
  }
  std::string reason = "no address";
  for (const addrinfo* at = addresses.head; at != nullptr; at = at->ai_next) {
    fd_.reset(::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                       at->ai_protocol));
    if (!fd_.valid()) {
      reason = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    if (::connect(fd_.get(), at->ai_addr, at->ai_addrlen) != 0 && errno != EINPROGRESS) {
      reason = std::string("connect: ") + std::strerror(errno);
      continue;
    }
    const Fault waited = wait_for(POLLOUT, deadline);
    if (waited == Fault::STOPPED) return fail(Fault::STOPPED, "stopping");
    if (waited == Fault::NO_ANSWER) {
      reason = "connect: no answer within " + ms_text(timeout_);
      // The shared deadline has passed, so a further address would have no time left.
      break;
    }
    int error = 0;
    socklen_t size = sizeof error;
    // Writable says only that the attempt has ended; SO_ERROR tells whether it succeeded.
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error == 0) {
      const int on = 1;
      ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return Outcome{};
    }
    reason = std::string("connect: ") + std::strerror(error);
  }
  return fail(Fault::UNREACHABLE, reason);
}

PrinterLink::Outcome PrinterLink::exchange(const std::string& job) {
  if (!fd_.valid()) return fail(Fault::BROKEN, "not connected");
  // One write for the ticket and the query: a printer that takes one takes
  // both, so the answer follows the ticket.
  const std::string bytes = job + EscPos::status_query();
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed connection into an EPIPE error instead of a SIGPIPE. A send may
    // take just part of the bytes, so sent marks where to go on.
    const ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail(Fault::BROKEN, std::string("send: ") + std::strerror(errno));
    }
    // A printer that takes nothing for a whole timeout is stuck.
    const Fault waited = wait_for(POLLOUT, Clock::now() + timeout_);
    if (waited == Fault::STOPPED) return fail(Fault::STOPPED, "stopping");
    if (waited == Fault::NO_ANSWER) {
      return fail(Fault::NO_ANSWER, "took no data within " + ms_text(timeout_));
    }
    if (waited != Fault::NONE) return fail(Fault::BROKEN, "send failed");
  }
  std::uint8_t answer[EscPos::kStatusAnswerBytes] = {};
  std::size_t got = 0;
  // One deadline for the whole answer, unlike the sending above, where each wait gets a fresh
  // timeout. With 2000 ms, a printer may pause 1500 ms between pieces of a long ticket, but its
  // answer has to be complete within 2000.
  const Clock::time_point deadline = Clock::now() + timeout_;
  while (got < sizeof answer) {
    const ssize_t n = ::recv(fd_.get(), answer + got, sizeof answer - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return fail(Fault::BROKEN, "closed the connection before answering");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail(Fault::BROKEN, std::string("receive: ") + std::strerror(errno));
    }
    const Fault waited = wait_for(POLLIN, deadline);
    if (waited == Fault::STOPPED) return fail(Fault::STOPPED, "stopping");
    if (waited == Fault::NO_ANSWER) {
      return fail(Fault::NO_ANSWER, "no answer to a status query within " + ms_text(timeout_));
    }
    if (waited != Fault::NONE) return fail(Fault::BROKEN, "receive failed");
  }
  const auto status = EscPos::decode_status(answer);
  if (!status) return fail(Fault::NOT_A_PRINTER, "answered with bytes no ESC/POS printer sends");
  Outcome outcome;
  // Success means a valid answer, not a printer ready to print: offline or out of paper comes back
  // in status, and the caller has to look at it.
  outcome.status = *status;
  return outcome;
}
