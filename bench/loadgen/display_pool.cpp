/*
 * Logs in many displays in parallel, then hands their descriptors to a reader pool that calls back
 * into drain by index. Drain cuts each byte stream into frames and passes their lines to the sink.
 * Logins must finish before the readers start, because both use the same connection table.
 */
#include "display_pool.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "exceptions.h"
#include "stats.h"

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// The data length of a frame whose four length digits start at p, or -1
// when they are not four digits or give 0.
int frame_length(const char* p) {
  // The digits "0032" build up as 0, 0, 3, 32.
  int len = 0;
  for (int i = 0; i < 4; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    len = len * 10 + (p[i] - '0');
  }
  return len == 0 ? -1 : len;
}

}  // namespace

DisplayPool::DisplayPool(std::size_t reader_threads, DisplaySink& sink)
    : sink_(sink),
      readers_(reader_threads, [this](std::size_t index, std::string& why) { return drain(index, why); }) {}

DisplayPool::~DisplayPool() {
  stop();
}

std::size_t DisplayPool::open(const Endpoint& endpoint, std::size_t count,
                              std::size_t login_threads, std::string& failure) {
  // Sized before the threads start, so the vector never reallocates while they store into their
  // own elements.
  conns_.resize(count);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> opened{0};
  std::mutex failure_lock;
  auto login_some = [&] {
    // The atomic increment gives each index to exactly one thread.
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
    if (conns_[i].fd.valid()) {
      readers_.add(i, conns_[i].fd.get());
    } else {
      // A failed login is still reported to the pool, in its turn, so no index goes unaccounted
      // for.
      readers_.add_unopened();
    }
  }
  return opened;
}

void DisplayPool::start() { readers_.start(); }

void DisplayPool::stop() { readers_.stop(); }

bool DisplayPool::drain(std::size_t index, std::string& why) {
  Conn& conn = conns_[index];
  std::string line;
  char chunk[kReadChunk];
  while (true) {
    ssize_t got = ::read(conn.fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // The socket is merely empty for now, so the display is kept.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got <= 0) {
      why = got == 0 ? "server closed a display connection"
                     : std::string("display read failed: ") + std::strerror(errno);
      return false;
    }
    // Taken once per read, before any sink call: frames from one chunk share it, and time spent in
    // the sink for earlier ones does not inflate it.
    std::int64_t received = now_ns();
    conn.buffer.append(chunk, static_cast<std::size_t>(got));
    std::size_t pos = 0;
    while (conn.buffer.size() - pos >= 4) {
      int len = frame_length(conn.buffer.data() + pos);
      if (len < 0) {
        why = "malformed frame length on a display connection";
        return false;
      }
      // The length counts the newline: "0006hello" plus newline needs 10 bytes and yields a
      // 5-character line. An incomplete frame waits in the buffer for more bytes.
      if (conn.buffer.size() - pos < 4 + static_cast<std::size_t>(len)) break;
      if (conn.buffer[pos + 4 + len - 1] != '\n') {
        why = "frame without its newline on a display connection";
        return false;
      }
      line.assign(conn.buffer, pos + 4, static_cast<std::size_t>(len - 1));
      readers_.mark_heard(index);
      sink_.on_frame(index, line, received);
      pos += 4 + static_cast<std::size_t>(len);
    }
    conn.buffer.erase(0, pos);
    // A short read means the socket was emptied; a full chunk may have left more, so read again.
    if (static_cast<std::size_t>(got) < sizeof chunk) return true;
  }
}
