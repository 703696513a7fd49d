#include "server/diagnostic.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/escape.h"

namespace {

using Clock = std::chrono::steady_clock;

void write_line(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to
    done += static_cast<std::size_t>(n);
  }
}

// Counts the lines of the current second; the ones beyond the limit are
// counted, and a reporter thread (started at the first of them) writes the
// count once a second for as long as there are any.
class RateLimit {
 public:
  bool admit() {
    std::lock_guard<std::mutex> guard(mutex_);
    const Clock::time_point now = Clock::now();
    if (now - window_start_ >= std::chrono::seconds(1)) {
      window_start_ = now;
      written_ = 0;
    }
    if (written_ < kDiagnosticsPerSecond) {
      ++written_;
      return true;
    }
    if (suppressed_++ == 0) {
      if (!reporter_started_) {
        reporter_started_ = true;
        std::thread([this] { report_forever(); }).detach();
      }
      wake_.notify_one();
    }
    return false;
  }

 private:
  [[noreturn]] void report_forever() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return suppressed_ > 0; });
      // Gather for a second, so there is at most one such line a second.
      const Clock::time_point until = Clock::now() + std::chrono::seconds(1);
      while (Clock::now() < until) wake_.wait_until(lock, until);
      const long count = suppressed_;
      suppressed_ = 0;
      lock.unlock();
      write_line(std::to_string(count) + " diagnostics suppressed");
      lock.lock();
    }
  }

  // A leaf of the lock order (docs/architecture.md): nothing else is taken
  // while it is held, and it is released while a line is written.
  std::mutex mutex_;
  std::condition_variable wake_;
  Clock::time_point window_start_{};
  int written_ = 0;
  long suppressed_ = 0;
  bool reporter_started_ = false;
};

// Never destroyed: the reporter thread may use it until the process ends.
RateLimit& rate_limit() {
  static RateLimit* const instance = new RateLimit;
  return *instance;
}

}  // namespace

void write_diagnostic(const std::string& line) {
  if (rate_limit().admit()) write_line(line);
}

void write_log_line(const std::string& line) {
  write_line(line);
}

std::string describe_failure(const Exception& failure, bool logged_in) {
  if (!failure.has_peer_text()) return Util::escape(failure.get_text());
  const std::string& peer = failure.get_peer_text();
  const std::string size = "(" + std::to_string(peer.size()) + " bytes)";
  if (!logged_in) return failure.text_with_peer(size);
  bool cut = false;
  std::string shown = Util::escape_cut(peer, kPeerTextLogBytes, &cut);
  if (cut) shown += "... " + size;
  // The rest of the text is this program's own and needs no escaping.
  return failure.text_with_peer(shown);
}
