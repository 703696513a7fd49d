#include "server/display_writers.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "exceptions.h"
#include "io/framing.h"
#include "message.h"
#include "wire/enum_text.h"

namespace {

using Clock = std::chrono::steady_clock;

// A display with nothing to say for this long gets a heartbeat.
constexpr auto kHeartbeat = std::chrono::seconds(1);
// A display whose peer takes nothing for this long is given up, as a
// blocking write with its 10 s send deadline would.
constexpr auto kStalled = std::chrono::seconds(10);
// Heartbeats and stalls are looked for at most this often: a heartbeat is
// at most this late, and ten thousand idle displays cost a scan of each
// writer's share fifty times a second at most.
constexpr auto kScanSpacing = std::chrono::milliseconds(20);
constexpr std::size_t kMaxThreads = 16;
constexpr int kEventsAtOnce = 64;
constexpr int kPiecesAtOnce = 64;

const std::shared_ptr<const std::string>& heartbeat_frame() {
  static const auto frame =
      std::make_shared<const std::string>(frame_text(to_string(MessageType::DISP_HEARTBEAT)));
  return frame;
}

}  // namespace

// One writer thread: its displays, the ones with something new, its epoll
// set (an eventfd to wake it, and the sockets that would block).
class DisplayWriters::Writer : public WakeBatch::Signal {
 public:
  Writer() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!epoll_.valid() || !event_.valid()) {
      throw IOException(std::string("cannot start a display writer: ") + std::strerror(errno));
    }
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.ptr = nullptr;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, event_.get(), &wake);
    thread_ = std::thread([this] { run(); });
  }
  ~Writer() {
    stopping_ = true;
    signal();
    thread_.join();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void add(const std::shared_ptr<Display>& display) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      added_.push_back(display);
    }
    make_ready(display);
  }

  // Called by Display::ready from whoever released a change.
  void make_ready(const std::shared_ptr<Display>& display) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (display->queued_) return;
      display->queued_ = true;
      ready_.push_back(display);
    }
    // Once per batch of wake-ups, after the whole batch is on the list.
    if (sleeping_.load()) WakeBatch::send_later(this);
  }

  // WakeBatch::Signal: wakes the thread if it sleeps.
  void send() override {
    if (sleeping_.exchange(false)) signal();
  }

  // Leaves the socket alone from now on; the caller holds display's mutex.
  void forget_socket(Display& display) {
    if (display.watching_) {
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, display.fd_, nullptr);
      display.watching_ = false;
    }
  }

 private:
  void signal() {
    const std::uint64_t one = 1;
    (void)!::write(event_.get(), &one, sizeof one);
  }

  void run() {
    epoll_event events[kEventsAtOnce];
    Clock::time_point next_scan = Clock::now();
    while (!stopping_) {
      int timeout_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(next_scan - Clock::now()).count());
      timeout_ms = std::max(timeout_ms, 0);
      // Asleep only if nothing came meanwhile: a producer that sees the
      // flag set signals the eventfd (make_ready).
      sleeping_ = true;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!ready_.empty()) timeout_ms = 0;
      }
      const int n = ::epoll_wait(epoll_.get(), events, kEventsAtOnce, timeout_ms);
      sleeping_ = false;
      for (int i = 0; i < n; ++i) {
        auto* display = static_cast<Display*>(events[i].data.ptr);
        if (display == nullptr) {
          std::uint64_t count = 0;
          (void)!::read(event_.get(), &count, sizeof count);
          continue;
        }
        std::lock_guard<std::mutex> guard(display->mutex_);
        write(*display, Clock::now());
      }
      std::vector<std::shared_ptr<Display>> due;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        due.swap(ready_);
        for (auto& display : due) display->queued_ = false;
        for (auto& display : added_) displays_.push_back(std::move(display));
        added_.clear();
      }
      for (const auto& display : due) {
        std::lock_guard<std::mutex> guard(display->mutex_);
        write(*display, Clock::now());
      }
      const Clock::time_point now = Clock::now();
      if (now >= next_scan) next_scan = scan(now);
    }
  }

  // Heartbeats for the quiet, the end for the stalled, and the ended ones
  // dropped; returns when the next scan is due.
  Clock::time_point scan(Clock::time_point now) {
    Clock::time_point next = now + kHeartbeat;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < displays_.size(); ++i) {
      Display& display = *displays_[i];
      {
        std::lock_guard<std::mutex> guard(display.mutex_);
        // Out of epoll already (end, remove) and held by whoever still
        // needs it: nothing refers to it here any more.
        if (display.detached_ || display.ended_) continue;
        const bool idle = display.next_ >= display.pending_.frames.size();
        if (idle && now - display.last_write_ >= kHeartbeat) {
          display.pending_ = MessageQueue::Batch();
          display.pending_.frames.push_back(heartbeat_frame());
          display.next_ = display.offset_ = display.counted_left_ = 0;
          write(display, now);
        } else if (!idle && display.stalled_since_ != Clock::time_point() &&
                   now - display.stalled_since_ >= kStalled) {
          end(display);
        }
        if (!display.ended_) {
          if (display.next_ >= display.pending_.frames.size()) {
            next = std::min(next, display.last_write_ + kHeartbeat);
          } else if (display.stalled_since_ != Clock::time_point()) {
            next = std::min(next, display.stalled_since_ + kStalled);
          }
        }
      }
      displays_[kept++] = std::move(displays_[i]);
    }
    displays_.resize(kept);
    return std::max(next, now + kScanSpacing);
  }

  // Writes what the display has pending and whatever its queue holds, as
  // far as the socket takes it without blocking. Caller holds its mutex.
  void write(Display& display, Clock::time_point now) {
    if (display.detached_ || display.ended_) return;
    for (;;) {
      if (display.next_ >= display.pending_.frames.size()) {
        if (display.pending_.last) {
          end(display);
          return;
        }
        if (!display.queue_->take_now(display.pending_)) {
          if (display.queue_->overflowed()) end(display);
          return;
        }
        display.next_ = display.offset_ = 0;
        display.counted_left_ = display.pending_.counted;
      }
      if (!send_pending(display, now)) return;
    }
  }

  // One gathered, non-blocking write of what is pending; true when all of
  // it went out.
  bool send_pending(Display& display, Clock::time_point now) {
    const auto& frames = display.pending_.frames;
    // An empty board is an empty buffer: nothing to send for it.
    while (display.next_ < frames.size() && frames[display.next_]->size() == display.offset_) {
      ++display.next_;
      display.offset_ = 0;
    }
    if (display.next_ >= frames.size()) return true;
    iovec pieces[kPiecesAtOnce];
    int count = 0;
    for (std::size_t i = display.next_; i < frames.size() && count < kPiecesAtOnce; ++i) {
      const std::size_t skip = i == display.next_ ? display.offset_ : 0;
      pieces[count++] = {const_cast<char*>(frames[i]->data()) + skip, frames[i]->size() - skip};
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t sent;
    do {
      sent = ::sendmsg(display.fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_writable(display, now);
        return false;
      }
      end(display);  // the peer has gone
      return false;
    }
    std::size_t left = static_cast<std::size_t>(sent);
    const std::size_t counted = std::min(left, display.counted_left_);
    display.counted_left_ -= counted;
    display.queue_->written(counted);
    while (left > 0) {
      const std::size_t rest = frames[display.next_]->size() - display.offset_;
      if (left < rest) {
        display.offset_ += left;
        break;
      }
      left -= rest;
      ++display.next_;
      display.offset_ = 0;
    }
    if (display.next_ < frames.size()) {
      wait_writable(display, now);
      return false;
    }
    display.last_write_ = now;
    display.stalled_since_ = Clock::time_point();
    if (display.watching_) forget_socket(display);
    return true;
  }

  void wait_writable(Display& display, Clock::time_point now) {
    if (display.stalled_since_ == Clock::time_point()) display.stalled_since_ = now;
    if (display.watching_) return;
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.ptr = &display;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, display.fd_, &event) == 0) display.watching_ = true;
  }

  // Ends the display: its socket shut down, which ends its connection
  // thread's read; the queue's frames freed.
  void end(Display& display) {
    display.ended_ = true;
    forget_socket(display);
    ::shutdown(display.fd_, SHUT_RDWR);
    display.pending_ = MessageQueue::Batch();
    display.next_ = 0;
  }

  UniqueFd epoll_;
  UniqueFd event_;
  // A leaf of the lock order (docs/architecture.md): taken by producers to
  // put a display on the ready list (alone, or under the registry's lock
  // for a stop's ERROR), and by the writer to take the list; nothing is
  // taken while it is held.
  std::mutex mutex_;
  std::vector<std::shared_ptr<Display>> ready_;
  std::vector<std::shared_ptr<Display>> added_;
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stopping_{false};
  std::vector<std::shared_ptr<Display>> displays_;  // the thread's own
  std::thread thread_;
};

DisplayWriters::Display::Display(Writer& writer, int fd, std::shared_ptr<MessageQueue> queue)
    : writer_(writer), fd_(fd), queue_(std::move(queue)), last_write_(Clock::now()) {}

void DisplayWriters::Display::ready() {
  writer_.make_ready(shared_from_this());
}

DisplayWriters::DisplayWriters(std::size_t threads) : count_(threads) {
  if (count_ == 0) {
    count_ = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), kMaxThreads);
  }
}

DisplayWriters::~DisplayWriters() = default;

void DisplayWriters::start() {
  std::lock_guard<std::mutex> guard(start_mutex_);
  while (writers_.size() < count_) writers_.push_back(std::make_unique<Writer>());
}

std::shared_ptr<DisplayWriters::Display> DisplayWriters::add(int fd,
                                                            std::shared_ptr<MessageQueue> queue) {
  start();
  Writer& writer = *writers_[next_writer_++ % count_];
  auto display = std::make_shared<Display>(writer, fd, queue);
  queue->set_consumer(display);
  writer.add(display);
  return display;
}

void DisplayWriters::remove(const std::shared_ptr<Display>& display) {
  if (!display) return;
  display->queue_->set_consumer(nullptr);
  std::lock_guard<std::mutex> guard(display->mutex_);
  display->detached_ = true;
  display->writer_.forget_socket(*display);
}
