#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "feed/change.h"

// A run of changes, by number, that the queue had no room for.
struct SkippedChanges {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t count() const { return last - first + 1; }
};

// What the queue hands out, in the registry's order: a change, or (when
// change.message is null) the changes skipped at that place.
struct QueuedChange {
  Change change;
  SkippedChanges skipped;
  bool is_skip() const { return change.message == nullptr; }
};

// The bridge's outbound backlog, the edge between the registry and the
// bridge's publishing. The feed appends under its own lock, so an
// append never waits for the taker: when limit changes are already
// waiting, the new one is skipped, and the queue keeps the run of skipped
// numbers in its place so that the taker can say which changes are gone.
// Thread-safe.
class ChangeQueue {
 public:
  explicit ChangeQueue(std::size_t limit);
  ChangeQueue(const ChangeQueue&) = delete;
  ChangeQueue& operator=(const ChangeQueue&) = delete;

  // Appends change (sharing its message), or adds its number to the skipped
  // run at the end when limit changes are waiting.
  void push(const Change& change);

  // Moves up to max entries (changes and skipped runs), oldest first, to the
  // end of out, without waiting. Returns how many were moved.
  std::size_t take(std::vector<QueuedChange>& out, std::size_t max);

  // Waits at most timeout; returns early after wake(), or once at least
  // changes_wanted changes are waiting (0: changes do not end the wait).
  void wait(std::chrono::milliseconds timeout, std::size_t changes_wanted);

  // Ends the current (or next) wait at once.
  void wake();

  // Changes waiting (skipped runs not counted).
  std::size_t size() const;
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  // Fourth in the lock order (docs/architecture.md), as a display's queue:
  // taken under the fan-out's lock by push, alone by the bridge thread;
  // never held during NATS work.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<QueuedChange> entries;
  std::size_t changes = 0;
  // What a waiting taker asked for; 0 when no one waits on changes, so a
  // push that would wake no one does not notify.
  std::size_t wake_at = 0;
  bool woken = false;
};
