#include "display_pool.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "exceptions.h"
#include "stats.h"

namespace {

constexpr int kWaitMs = 50;
constexpr std::size_t kReadChunk = 64 * 1024;

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The data length of a frame whose four length digits start at p, or -1
// when they are not four digits or give 0.
int frame_length(const char* p) {
  int len = 0;
  for (int i = 0; i < 4; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    len = len * 10 + (p[i] - '0');
  }
  return len == 0 ? -1 : len;
}

}  // namespace

DisplayPool::DisplayPool(std::size_t reader_threads, DisplaySink& sink) : sink_(sink) {
  if (reader_threads == 0) reader_threads = 1;
  for (std::size_t i = 0; i < reader_threads; ++i) {
    auto reader = std::make_unique<Reader>();
    reader->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!reader->epoll.valid())
      throw IOException(std::string("epoll_create1 failed: ") + std::strerror(errno));
    readers_.push_back(std::move(reader));
  }
}

DisplayPool::~DisplayPool() {
  stop();
}

std::size_t DisplayPool::open(const Endpoint& endpoint, std::size_t count,
                              std::size_t login_threads, std::string& failure) {
  conns_.resize(count);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> opened{0};
  std::mutex failure_lock;
  auto login_some = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        conns_[i].fd = connect_and_login(endpoint, ClientMode::DISPLAY);
        ++opened;
      } catch (const Exception& e) {
        std::lock_guard<std::mutex> guard(failure_lock);
        if (failure.empty()) failure = e.what();
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < std::max<std::size_t>(1, login_threads); ++t)
    threads.emplace_back(login_some);
  for (auto& t : threads) t.join();

  for (std::size_t i = 0; i < count; ++i) {
    Conn& conn = conns_[i];
    if (!conn.fd.valid()) {
      conn.broken = true;
      continue;
    }
    set_nonblocking(conn.fd.get());
    Reader& reader = *readers_[i % readers_.size()];
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    if (::epoll_ctl(reader.epoll.get(), EPOLL_CTL_ADD, conn.fd.get(), &ev) != 0)
      throw IOException(std::string("epoll_ctl failed: ") + std::strerror(errno));
    reader.members.push_back(i);
  }
  return opened;
}

void DisplayPool::start() {
  if (started_) return;
  started_ = true;
  for (auto& reader : readers_)
    reader->thread = std::thread([this, r = reader.get()] { run_reader(*r); });
}

void DisplayPool::stop() {
  stopping_ = true;
  for (auto& reader : readers_)
    if (reader->thread.joinable()) reader->thread.join();
}

std::size_t DisplayPool::heard_from() const {
  std::size_t n = 0;
  for (const auto& r : readers_) n += r->heard.load(std::memory_order_relaxed);
  return n;
}

std::size_t DisplayPool::broken() const {
  std::size_t n = 0;
  for (const auto& r : readers_) n += r->broken.load(std::memory_order_relaxed);
  for (const auto& c : conns_)
    if (!c.fd.valid() && c.broken) ++n;  // never logged in
  return n;
}

std::string DisplayPool::first_broken() const {
  for (const auto& r : readers_)
    if (!r->first_broken.empty()) return r->first_broken;
  return "";
}

void DisplayPool::run_reader(Reader& reader) {
  epoll_event events[256];
  std::string line;
  while (!stopping_.load(std::memory_order_relaxed)) {
    int n = ::epoll_wait(reader.epoll.get(), events, 256, kWaitMs);
    for (int e = 0; e < n; ++e) {
      auto index = static_cast<std::size_t>(events[e].data.u64);
      Conn& conn = conns_[index];
      bool was_heard = conn.heard;
      std::string why;
      bool ok = drain(index, line, why);
      if (!was_heard && conn.heard) reader.heard.fetch_add(1, std::memory_order_relaxed);
      if (!ok) mark_broken(reader, index, why);
    }
  }
}

bool DisplayPool::drain(std::size_t index, std::string& line, std::string& why) {
  Conn& conn = conns_[index];
  char chunk[kReadChunk];
  while (true) {
    ssize_t got = ::read(conn.fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got <= 0) {
      why = got == 0 ? "server closed a display connection"
                     : std::string("display read failed: ") + std::strerror(errno);
      return false;
    }
    std::int64_t received = now_ns();
    conn.buffer.append(chunk, static_cast<std::size_t>(got));
    std::size_t pos = 0;
    while (conn.buffer.size() - pos >= 4) {
      int len = frame_length(conn.buffer.data() + pos);
      if (len < 0) {
        why = "malformed frame length on a display connection";
        return false;
      }
      if (conn.buffer.size() - pos < 4 + static_cast<std::size_t>(len)) break;
      if (conn.buffer[pos + 4 + len - 1] != '\n') {
        why = "frame without its newline on a display connection";
        return false;
      }
      line.assign(conn.buffer, pos + 4, static_cast<std::size_t>(len - 1));
      conn.heard = true;
      sink_.on_frame(index, line, received);
      pos += 4 + static_cast<std::size_t>(len);
    }
    conn.buffer.erase(0, pos);
    if (static_cast<std::size_t>(got) < sizeof chunk) return true;
  }
}

void DisplayPool::mark_broken(Reader& reader, std::size_t index, const std::string& why) {
  Conn& conn = conns_[index];
  if (conn.broken) return;
  conn.broken = true;
  ::epoll_ctl(reader.epoll.get(), EPOLL_CTL_DEL, conn.fd.get(), nullptr);
  if (reader.first_broken.empty()) reader.first_broken = why;
  reader.broken.fetch_add(1, std::memory_order_relaxed);
}
