#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "message.h"
#include "model/amendment.h"
#include "model/order.h"
#include "model/timestamp.h"

// One change of the order table, as every subscriber sees it: a DISP_ORDER
// (a new order, with its own copy of the order and its times), a
// DISP_ITEM_UPDATE or a DISP_ORDER_UPDATE (DELIVERED included). Everything
// it points to is shared by every receiver and never modified once
// published. A change made by a correction, a recall or a void also
// carries its Amendment: a step back comes as the earlier status, a
// recalled order as a DISP_ORDER of an order seen before, a void as
// DISP_ORDER_UPDATE DELIVERED.
struct Change {
  // 1, 2, 3, ... in the registry's total order; a restored server goes on
  // from where the stored history ended.
  std::uint64_t sequence = 0;
  // When the change happened (the server's clock).
  Timestamp at = kNotReached;
  std::shared_ptr<const Message> message;
  // Null for an ordinary change; shared and never modified once published.
  std::shared_ptr<const Amendment> amendment = nullptr;
  // The message as a TCP display gets it: one whole frame (four length
  // digits, the line, the newline), encoded once for every display and
  // written as it is. Null for a change made up by a test.
  std::shared_ptr<const std::string> frame = nullptr;
};

// The open orders at one moment, oldest (lowest id) first, and the sequence
// number of the last change they include (0 before any). The orders are
// versions that are never modified: the registry replaces an order's
// version when it changes, so a snapshot is a copy of handles.
struct Snapshot {
  std::uint64_t last_sequence = 0;
  std::vector<std::shared_ptr<const Order>> orders;
};
