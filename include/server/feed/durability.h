#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "feed/change.h"
#include "model/order.h"
#include "model/timestamp.h"

// What a reply waited for can no longer be stored: the store failed or was
// stopped. No reply may claim the change, so whoever answers ends the
// request without one; what() says why.
class DurabilityError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a registry with a store hands every change to, and waits for before
// it answers a request: every change up to a sequence number
// (Change::sequence) safely stored. Unlike a Subscriber it gets each change
// at once, under the registry's lock, before anyone may see it.
class Durability {
 public:
  virtual ~Durability() = default;
  // Every change, in the registry's order, under its lock: only queue it.
  virtual void record(const Change& change) = 0;
  // Every change up to and including sequence belongs to a finished
  // operation: one request's changes (an item step and the order status it
  // moves) are stored together or not at all. Called by the registry under
  // its lock at the end of each operation: only notes it.
  virtual void seal(std::uint64_t sequence) = 0;
  // Returns once every change up to and including sequence is committed.
  // Throws DurabilityError when that can no longer happen because the
  // store failed or was stopped, so no reply claims an unstored change.
  // Called by connection threads without the registry lock. Thread-safe.
  virtual void wait_durable(std::uint64_t sequence) = 0;
};

// How long after its delivery an order can still be recalled: the registry
// keeps its closed orders that long, and a store loads them for as long.
constexpr Timestamp kRecallWindowMs = 60 * 60 * 1000;

// An order that has left the board: delivered (it may be recalled within
// the recall window) or voided. The order as it was when it left, never
// modified afterwards.
struct ClosedOrder {
  std::shared_ptr<const Order> order;
  Timestamp closed_at = kNotReached;
  bool voided = false;
};

// The state a registry resumes from: the open orders with their times (the
// registry takes them over), the orders closed within the recall window
// (oldest first), the id the next order gets and the sequence number of
// the last stored change.
struct StoredState {
  std::vector<std::shared_ptr<Order>> open_orders;
  std::vector<ClosedOrder> recently_closed;
  std::int64_t next_order_id = 0;
  std::uint64_t last_sequence = 0;
};
