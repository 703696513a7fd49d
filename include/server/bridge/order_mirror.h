#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "model/order.h"
#include "feed/change.h"

// The open orders as a listener rebuilds them from a snapshot and the
// changes after it, stamped as the registry stamps its own, so that an
// order's JSON here equals the registry's. Plain value, not thread-safe.
class OrderMirror {
 public:
  enum class Applied {
    CHANGED,  // the change was the next one and has been applied
    OLD,      // already part of the mirror (at or before last_sequence)
    GAP,      // changes are missing before it: nothing applied; reset needed
  };

  // The orders of snapshot (deep copies) and its sequence number.
  void reset(const Snapshot& snapshot);

  // Applies change if it is the one after last_sequence(); sets order_id to
  // the order it touched (which may have left: delivered).
  Applied apply(const Change& change, int& order_id);

  std::uint64_t last_sequence() const { return sequence; }

  // The open order with that id, or nullptr; valid until the next change.
  const Order* find(int order_id) const;

  // Every open order, by ascending id.
  const std::map<int, std::shared_ptr<Order>>& orders() const { return open; }

 private:
  std::map<int, std::shared_ptr<Order>> open;
  std::uint64_t sequence = 0;
};
