/*
 * Feeds incoming frames and events into one board per connection and hands out copies for
 * comparison. Each slot has its own lock, so readers of different connections do not wait for each
 * other while applying. Successes are counted; failures are counted too, but only the text of the
 * first is kept, under a separate lock.
 */
#include "soak_feeds.h"

#include <exception>

#include "message.h"
#include "wire/codec.h"

DisplayBoards::DisplayBoards(std::size_t displays) : slots_(displays) {
  const auto now = Display::Clock::now();
  // Each board is put into its snapshot state before a frame can reach it.
  for (Slot& slot : slots_) slot.board.begin_snapshot(now);
}

void DisplayBoards::on_frame(std::size_t index, const std::string& line, std::int64_t) {
  Message message;
  try {
    // Decoded before the lock is taken, so parsing does not hold up a copy. An exception releases
    // the slot's lock before the handler calls fault.
    Wire::decode(line, message);
    Slot& slot = slots_[index];
    std::lock_guard<std::mutex> guard(slot.lock);
    slot.board.apply(message, Display::Clock::now());
  } catch (const std::exception& e) {
    fault("display " + std::to_string(index) + ": " + e.what() + ": " + line.substr(0, 200));
    return;
  }
  applied_.fetch_add(1, std::memory_order_relaxed);
}

Display::Board DisplayBoards::board(std::size_t index) const {
  const Slot& slot = slots_[index];
  std::lock_guard<std::mutex> guard(slot.lock);
  return slot.board;
}

void DisplayBoards::fault(const std::string& why) {
  // fetch_add returns the previous count, so exactly one caller sees 0 and stores its text.
  if (faults_.fetch_add(1) == 0) {
    std::lock_guard<std::mutex> guard(fault_lock_);
    first_fault_ = why;
  }
}

std::string DisplayBoards::first_fault() const {
  std::lock_guard<std::mutex> guard(fault_lock_);
  return first_fault_;
}

StreamBoards::StreamBoards(std::size_t streams) : slots_(streams) {}

void StreamBoards::on_event(std::size_t index, const std::string& name, std::uint64_t id,
                            const std::string& data, std::int64_t) {
  Slot& slot = slots_[index];
  std::string why;
  bool applied;
  {
    std::lock_guard<std::mutex> guard(slot.lock);
    applied = slot.board.apply(name, id, data, why);
  }
  if (applied) {
    applied_.fetch_add(1, std::memory_order_relaxed);
  } else if (faults_.fetch_add(1) == 0) {
    std::lock_guard<std::mutex> guard(fault_lock_);
    first_fault_ = "stream " + std::to_string(index) + ": " + why;
  }
}

StreamBoard StreamBoards::board(std::size_t index) const {
  const Slot& slot = slots_[index];
  std::lock_guard<std::mutex> guard(slot.lock);
  // The copy is made before the guard is released, and StreamBoard's copy constructor clones the
  // orders.
  return slot.board;
}

std::string StreamBoards::first_fault() const {
  std::lock_guard<std::mutex> guard(fault_lock_);
  return first_fault_;
}
