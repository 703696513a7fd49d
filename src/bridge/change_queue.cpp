#include "bridge/change_queue.h"

ChangeQueue::ChangeQueue(std::size_t limit_) : limit(limit_) {}

void ChangeQueue::push(const Change& change) {
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (changes.size() >= limit) {
      ++dropped;
      return;
    }
    changes.push_back(change);
  }
  changed.notify_one();
}

std::size_t ChangeQueue::take(std::vector<Change>& out, std::size_t max,
                              std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(mutex);
  changed.wait_for(guard, timeout, [this] { return !changes.empty() || woken; });
  woken = false;
  for (std::size_t n = 0; n < max && !changes.empty(); ++n) {
    out.push_back(std::move(changes.front()));
    changes.pop_front();
  }
  const std::size_t lost = dropped;
  dropped = 0;
  return lost;
}

void ChangeQueue::pause(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(mutex);
  changed.wait_for(guard, timeout, [this] { return woken; });
  woken = false;
}

void ChangeQueue::wake() {
  {
    std::lock_guard<std::mutex> guard(mutex);
    woken = true;
  }
  changed.notify_all();
}

std::size_t ChangeQueue::size() const {
  std::lock_guard<std::mutex> guard(mutex);
  return changes.size();
}
