/*
 * A queue of changes in arrival order, bounded by a limit. At the limit a change is dropped, but
 * its sequence number stays in a skip entry, so the taker learns what is missing and where. Skip
 * entries count neither towards the limit nor towards the number a waiter asks for.
 */
#include "bridge/change_queue.h"

ChangeQueue::ChangeQueue(std::size_t limit) : limit_(limit) {}

void ChangeQueue::push(const Change& change) {
  bool notify = false;
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (changes >= limit_) {
      // Refusing 7, 8 and 9 in a row leaves one entry, 7 to 9, so a long overflow hardly grows the
      // queue.
      if (!entries.empty() && entries.back().is_skip() &&
          entries.back().skipped.last + 1 == change.sequence) {
        entries.back().skipped.last = change.sequence;
      } else {
        QueuedChange skip;
        skip.skipped = SkippedChanges{change.sequence, change.sequence};
        entries.push_back(skip);
      }
      return;
    }
    entries.push_back(QueuedChange{change, {}});
    ++changes;
    if (wake_at != 0 && changes >= wake_at) {
      // Cleared here so that later pushes do not notify again for the same wait.
      wake_at = 0;
      notify = true;
    }
  }
  if (notify) changed.notify_all();
}

std::size_t ChangeQueue::take(std::vector<QueuedChange>& out, std::size_t max) {
  std::lock_guard<std::mutex> guard(mutex);
  std::size_t moved = 0;
  for (; moved < max && !entries.empty(); ++moved) {
    if (!entries.front().is_skip()) --changes;
    out.push_back(std::move(entries.front()));
    entries.pop_front();
  }
  return moved;
}

// With changes_wanted 0 only wake() or the timeout ends the wait. A wake() that came earlier is
// kept in woken, and the next wait returns at once.
void ChangeQueue::wait(std::chrono::milliseconds timeout, std::size_t changes_wanted) {
  std::unique_lock<std::mutex> guard(mutex);
  const auto enough = [&] { return woken || (changes_wanted != 0 && changes >= changes_wanted); };
  if (!enough()) {
    wake_at = changes_wanted;
    changed.wait_for(guard, timeout, enough);
    wake_at = 0;
  }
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
  return changes;
}
