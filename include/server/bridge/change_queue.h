#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "server/change.h"

// The bridge's outbound backlog. The registry appends under its own lock,
// so an append never waits for the taker: when limit changes are already
// waiting, the new one is dropped and counted, and the taker later finds
// the gap in the sequence numbers. Thread-safe.
class ChangeQueue {
 public:
  explicit ChangeQueue(std::size_t limit);
  ChangeQueue(const ChangeQueue&) = delete;
  ChangeQueue& operator=(const ChangeQueue&) = delete;

  // Appends change (sharing its message), or drops it when full.
  void push(const Change& change);

  // Moves up to max waiting changes, oldest first, to the end of out. Waits
  // at most timeout for the first one, and returns early after wake().
  // Returns how many changes were dropped since the previous take.
  std::size_t take(std::vector<Change>& out, std::size_t max, std::chrono::milliseconds timeout);

  // Waits at most timeout, returning early after wake(); leaves the
  // changes where they are.
  void pause(std::chrono::milliseconds timeout);

  // Ends the current (or next) take or pause at once.
  void wake();

  std::size_t size() const;

 private:
  const std::size_t limit;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<Change> changes;
  std::size_t dropped = 0;
  bool woken = false;
};
