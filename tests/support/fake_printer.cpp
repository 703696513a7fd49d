/*
 * A single thread polls a wake event, the listener and the connected peers, and passes what it
 * reads through take(), which answers status queries and puts the rest on the printed or the held
 * text. Callers on other threads change the state under mutex_; where that changes what is to be
 * polled, they also move generation_ on and write the wake event, so the thread drops its old
 * descriptor list. Tickets are not counted as they arrive: each question about them decodes the
 * whole printed text again.
 */
#include "fake_printer.h"

#include "network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace TestSupport {

namespace {

constexpr unsigned char kDle = 0x10;
constexpr unsigned char kEot = 0x04;
// Nothing to report, in any of the answers.
constexpr unsigned char kAllWell = 0x12;

}  // namespace

// The listener is opened before the thread starts, so port_ is settled and clients can connect as
// soon as the constructor returns.
FakePrinter::FakePrinter(int port)
    : port_(port == 0 ? free_port() : port), wake_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  open_listener();
  thread_ = std::thread([this] { run(); });
}

// The lock is released before the join: the thread needs mutex_ to see ending_, and holding it
// here would block both for good.
FakePrinter::~FakePrinter() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ending_ = true;
    wake();
  }
  thread_.join();
}

std::string FakePrinter::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakePrinter::open_listener() {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // Lets switch_on bind the same port again while connections of the earlier listener are still in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 16) != 0) {
    ADD_FAILURE() << "fake printer cannot listen on port " << port_ << ": " << std::strerror(errno);
    listener_.reset();
    return;
  }
  socklen_t size = sizeof address;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
}

// The number tells the thread that its list is stale, the eventfd ends its poll. Several wakes
// before it reads add up in the eventfd and cost one round.
void FakePrinter::wake() {
  ++generation_;
  const std::uint64_t one = 1;
  (void)!::write(wake_event_.get(), &one, sizeof one);
}

void FakePrinter::switch_off() {
  std::lock_guard<std::mutex> guard(mutex_);
  power_off();
}

// Clearing peers_ frees objects that run() may still point to, so the wake at the end is also what
// makes run() let go of them. What was printed stays; only the held text and split queries are
// lost.
void FakePrinter::power_off() {
  on_ = false;
  listener_.reset();
  // Closed with what they had not read: the peers see a reset, as from a
  // printer that lost its power.
  for (auto& peer : peers_) {
    // Lingering for zero seconds makes close send a reset instead of an orderly end.
    const linger abort{1, 0};
    ::setsockopt(peer->fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  peers_.clear();
  held_.clear();
  wake();
}

bool FakePrinter::is_on() {
  std::lock_guard<std::mutex> guard(mutex_);
  return on_;
}

// The count includes tickets printed before this call, but it is checked only when bytes arrive: a
// number already reached takes effect at the next read.
void FakePrinter::switch_off_after_tickets(std::size_t n) {
  std::lock_guard<std::mutex> guard(mutex_);
  off_after_tickets_ = n;
}

void FakePrinter::switch_on() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (on_) return;
  on_ = true;
  open_listener();
  wake();
}

void FakePrinter::set_paper(bool present) {
  std::lock_guard<std::mutex> guard(mutex_);
  paper_ = present;
  if (present && !held_.empty()) {
    printed_ += held_;
    held_.clear();
    printed_more_.notify_all();
  }
}

void FakePrinter::stall(bool stalled) {
  std::lock_guard<std::mutex> guard(mutex_);
  stalled_ = stalled;
  wake();
}

std::string FakePrinter::printed() {
  std::lock_guard<std::mutex> guard(mutex_);
  return printed_;
}

Printout FakePrinter::printout() { return decode_escpos(printed()); }

std::size_t FakePrinter::ticket_count() { return printout().tickets.size(); }

// Every wake decodes again, as a notification may stand for half a ticket or for held bytes. The
// last check after a timeout catches a ticket that came just as time ran out.
bool FakePrinter::wait_for_tickets(std::size_t n, Seconds timeout) {
  const auto deadline = deadline_after(timeout);
  std::unique_lock<std::mutex> lock(mutex_);
  while (decode_escpos(printed_).tickets.size() < n) {
    if (printed_more_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return decode_escpos(printed_).tickets.size() >= n;
    }
  }
  return true;
}

std::size_t FakePrinter::connections() {
  std::lock_guard<std::mutex> guard(mutex_);
  return connections_;
}

std::size_t FakePrinter::status_queries() {
  std::lock_guard<std::mutex> guard(mutex_);
  return status_queries_;
}

// Without paper, n = 1 gives 0x1A, n = 2 gives 0x32 and n = 4 gives 0x7E.
unsigned char FakePrinter::answer(unsigned char n) const {
  if (paper_) return kAllWell;
  switch (n) {
    case 1: return kAllWell | 0x08;         // offline
    case 2: return kAllWell | 0x20;         // stopped by a paper end
    case 4: return kAllWell | 0x0C | 0x60;  // near its end, and at it
    default: return kAllWell;
  }
}

void FakePrinter::take(Peer& peer, const char* data, std::size_t size) {
  const std::string bytes = peer.partial + std::string(data, size);
  peer.partial.clear();
  std::string paper;
  std::string answers;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // Also guards the two reads ahead below. With 10 04 at the end of one read and 01 at the start
    // of the next, partial keeps 10 04 and the next call sees 10 04 01 whole. A DLE before any
    // other byte than EOT is printed as it is.
    if (b == kDle && (i + 1 == bytes.size() ||
                      (static_cast<unsigned char>(bytes[i + 1]) == kEot && i + 2 == bytes.size()))) {
      peer.partial = bytes.substr(i);  // the rest comes with the next read
      break;
    }
    if (b == kDle && static_cast<unsigned char>(bytes[i + 1]) == kEot) {
      // Real-time: what came before is printed (or held) by now.
      (paper_ ? printed_ : held_) += paper;
      paper.clear();
      answers.push_back(static_cast<char>(answer(static_cast<unsigned char>(bytes[i + 2]))));
      ++status_queries_;
      i += 2;
      continue;
    }
    paper.push_back(bytes[i]);
  }
  (paper_ ? printed_ : held_) += paper;
  printed_more_.notify_all();
  // MSG_DONTWAIT because mutex_ is held: a peer that does not read must not block every other
  // call.
  if (!answers.empty()) {
    (void)::send(peer.fd.get(), answers.data(), answers.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  if (off_after_tickets_ > 0 && decode_escpos(printed_).tickets.size() >= off_after_tickets_) {
    // Disarmed first, since printed_ keeps its tickets and would switch the printer off again
    // after the next switch_on.
    off_after_tickets_ = 0;
    power_off();  // peer is gone with it: the caller reads no more from it
  }
}

void FakePrinter::run() {
  std::vector<pollfd> fds;
  std::vector<Peer*> polled;
  while (true) {
    fds.clear();
    polled.clear();
    fds.push_back({wake_event_.get(), POLLIN, 0});
    std::uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (ending_) return;
      generation = generation_;
      // While stalled only the wake event is polled, so bytes and new connections wait in the
      // system's queues.
      if (!stalled_) {
        if (listener_.valid()) fds.push_back({listener_.get(), POLLIN, 0});
        for (auto& peer : peers_) {
          fds.push_back({peer->fd.get(), POLLIN, 0});
          polled.push_back(peer.get());
        }
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    std::lock_guard<std::mutex> guard(mutex_);
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_event_.get(), &count, sizeof count);
    }
    // A switch, a stall or the end came: the descriptors polled may be
    // gone, so the poll starts over from the current state.
    if (generation != generation_) continue;
    // 2 with a listener in the list, 1 without: five descriptors with three peers give 2.
    const std::size_t first_peer = fds.size() - polled.size();
    if (first_peer == 2 && fds[1].revents != 0 && listener_.valid()) {
      while (true) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        auto peer = std::make_unique<Peer>();
        peer->fd.reset(fd);
        // Peers are held by pointer, so growing the vector leaves the addresses in polled valid.
        // The new one is polled from the next round on.
        peers_.push_back(std::move(peer));
        ++connections_;
      }
    }
    for (std::size_t i = first_peer; i < fds.size(); ++i) {
      // Switched off by what a peer sent: the other peers are gone too.
      if (generation != generation_) break;
      if (fds[i].revents == 0) continue;
      Peer* peer = polled[i - first_peer];
      char buffer[65536];
      const ssize_t n = ::recv(peer->fd.get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        take(*peer, buffer, static_cast<std::size_t>(n));
        // take() may have freed the peer, so nothing may touch it after the call.
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      for (auto at = peers_.begin(); at != peers_.end(); ++at) {
        if (at->get() == peer) {
          peers_.erase(at);
          break;
        }
      }
    }
  }
}

}  // namespace TestSupport
