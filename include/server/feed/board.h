#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "feed/change.h"

// The open orders at one state of the registry (one sequence number), with
// their encoded forms, each made once, by the first reader that needs it,
// outside the registry's lock, and shared by every later one: N displays
// logging in between two changes cost one encoding.
//
// Immutable once made (the encodings are filled in once, thread-safely);
// shared (std::shared_ptr) by the registry's cache and every subscriber
// that starts from it. Thread-safe.
class Board {
 public:
  explicit Board(Snapshot snapshot);
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  const Snapshot& snapshot() const { return snapshot_; }
  std::uint64_t last_sequence() const { return snapshot_.last_sequence; }

  // One DISP_ORDER frame per order, oldest first, back to back in one
  // buffer, as a display's snapshot goes on the wire (empty for no order).
  std::shared_ptr<const std::string> wire_frames() const;
  // The open orders as the JSON array of GET /api/orders.
  std::shared_ptr<const std::string> orders_json() const;

 private:
  const Snapshot snapshot_;
  mutable std::once_flag wire_once_;
  mutable std::shared_ptr<const std::string> wire_;
  mutable std::once_flag json_once_;
  mutable std::shared_ptr<const std::string> json_;
};
