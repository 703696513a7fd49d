/*
 * Spreads many connections over a few threads, each waiting on its own epoll instance. Connections
 * are added first, then start() launches the loops, which pass each readable index to the handler
 * and drop the connection when it returns false. Slots need no lock because the index modulo the
 * reader count fixes the one thread that touches them, while the totals cross threads through
 * relaxed atomics.
 */
#include "reader_pool.h"

#include <fcntl.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstring>

#include "exceptions.h"

namespace {

// Bounds how long an idle reader takes to notice stopping_, since stop() does not wake epoll_wait.
constexpr int kWaitMs = 50;

}  // namespace

ReaderPool::ReaderPool(std::size_t reader_threads, Handler on_readable)
    : on_readable_(std::move(on_readable)) {
  // reader_of() takes the index modulo this count, so zero readers would mean a division by zero.
  if (reader_threads == 0) reader_threads = 1;
  for (std::size_t i = 0; i < reader_threads; ++i) {
    auto reader = std::make_unique<Reader>();
    reader->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!reader->epoll.valid())
      throw IOException(std::string("epoll_create1 failed: ") + std::strerror(errno));
    readers_.push_back(std::move(reader));
  }
}

ReaderPool::~ReaderPool() { stop(); }

void ReaderPool::add(std::size_t index, int fd) {
  if (index >= slots_.size()) slots_.resize(index + 1);
  slots_[index].fd = fd;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = index;
  if (::epoll_ctl(reader_of(index).epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
    throw IOException(std::string("epoll_ctl failed: ") + std::strerror(errno));
}

void ReaderPool::start() {
  if (started_) return;
  started_ = true;
  for (auto& reader : readers_)
    reader->thread = std::thread([this, r = reader.get()] { run_reader(*r); });
}

void ReaderPool::stop() {
  stopping_ = true;
  for (auto& reader : readers_)
    if (reader->thread.joinable()) reader->thread.join();
}

void ReaderPool::mark_heard(std::size_t index) {
  Slot& slot = slots_[index];
  if (slot.heard) return;
  slot.heard = true;
  reader_of(index).heard.fetch_add(1, std::memory_order_relaxed);
}

std::size_t ReaderPool::heard_from() const {
  std::size_t n = 0;
  for (const auto& r : readers_) n += r->heard.load(std::memory_order_relaxed);
  return n;
}

std::size_t ReaderPool::broken() const {
  std::size_t n = unopened_;
  for (const auto& r : readers_) n += r->broken.load(std::memory_order_relaxed);
  return n;
}

std::string ReaderPool::first_broken() const {
  for (const auto& r : readers_)
    if (!r->first_broken.empty()) return r->first_broken;
  return "";
}

void ReaderPool::run_reader(Reader& reader) {
  epoll_event events[256];
  while (!stopping_.load(std::memory_order_relaxed)) {
    const int n = ::epoll_wait(reader.epoll.get(), events, 256, kWaitMs);
    // On a timeout n is 0 and on an error such as EINTR it is -1; either way this loop is skipped
    // and stopping_ is checked again.
    for (int e = 0; e < n; ++e) {
      const auto index = static_cast<std::size_t>(events[e].data.u64);
      std::string why;
      if (!on_readable_(index, why)) mark_broken(reader, index, why);
    }
  }
}

// Epoll is level-triggered here, so a closed peer left registered would be reported on every wait.
// The descriptor is only deregistered, as the caller owns it.
void ReaderPool::mark_broken(Reader& reader, std::size_t index, const std::string& why) {
  Slot& slot = slots_[index];
  if (slot.broken) return;
  slot.broken = true;
  ::epoll_ctl(reader.epoll.get(), EPOLL_CTL_DEL, slot.fd, nullptr);
  if (reader.first_broken.empty()) reader.first_broken = why;
  reader.broken.fetch_add(1, std::memory_order_relaxed);
}
