#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "message.h"
#include "model/amendment.h"
#include "model/order.h"
#include "model/timestamp.h"

// One change of the order table, as every display sees it: a DISP_ORDER
// (a new order, with its own copy of the order and its times), a
// DISP_ITEM_UPDATE or a DISP_ORDER_UPDATE (DELIVERED included). The message
// is shared by every receiver and never modified once published. A change
// made by a correction, a recall or a void also carries its Amendment: a
// step back comes as the earlier status, a recalled order as a DISP_ORDER
// of an order seen before, a void as DISP_ORDER_UPDATE DELIVERED.
struct Change {
  // 1, 2, 3, ... in the registry's total order; a restored server goes on
  // from where the stored history ended.
  std::uint64_t sequence = 0;
  // When the change happened (the server's clock).
  Timestamp at = kNotReached;
  std::shared_ptr<const Message> message;
  // Null for an ordinary change; shared and never modified once published.
  std::shared_ptr<const Amendment> amendment;
};

// The open orders at one moment: deep copies, oldest (lowest id) first, and
// the sequence number of the last change they include (0 before any).
struct Snapshot {
  std::uint64_t last_sequence = 0;
  std::vector<std::shared_ptr<const Order>> orders;
};

// A receiver of the registry's changes besides the TCP displays (the store,
// web streams, bridges). Both calls are made under the registry's lock, in
// the registry's total order: they must only hand the data on (append to a
// queue), never block for long, and never call back into the Server.
class ChangeListener {
 public:
  virtual ~ChangeListener() = default;
  // Once, when the listener is added, before any on_change.
  virtual void on_snapshot(const Snapshot& snapshot) = 0;
  virtual void on_change(const Change& change) = 0;
};
