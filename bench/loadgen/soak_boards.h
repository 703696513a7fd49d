#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "display/board.h"
#include "model/order.h"

// The boards a soak holds against the server's table: a TCP display's
// (Display::Board, the display program's own), an event stream's
// (StreamBoard, rebuilt here from its snapshot and events, corrections,
// recalls and voids included) and the NATS bucket's latest values. Plain
// values and pure functions; not thread-safe.

// The open orders of GET /api/orders by id, each as its order object.
using OrderTable = std::map<int, nlohmann::json>;

// The table of a GET /api/orders body; false, with why, when it is not one.
bool parse_table(const std::string& body, OrderTable& table, std::string& why);

// An event stream's open orders: its snapshot, then every event applied as a
// page would. Each order keeps the times of the statuses it was seen to
// reach, so that a correction brings back the earlier one; a time that the
// stream never carried (a status reached before the snapshot) stays
// unknown.
class StreamBoard {
 public:
  StreamBoard() = default;
  // Copies hold orders of their own: a copy may be read while the original
  // goes on changing.
  StreamBoard(const StreamBoard& other);
  StreamBoard& operator=(const StreamBoard&) = delete;

  // Applies one event and its id. False, with why, for an event before the
  // snapshot, one whose id does not follow the last one (a change lost or
  // repeated), data that is not the event's shape, or a change of an order
  // or item the board does not have. Unknown event kinds only move the id.
  bool apply(const std::string& name, std::uint64_t id, const std::string& data, std::string& why);

  bool has_snapshot() const { return has_snapshot_; }
  std::uint64_t last_id() const { return last_id_; }
  const std::map<int, std::shared_ptr<Order>>& orders() const { return orders_; }

 private:
  bool apply_change(const std::string& name, const nlohmann::json& data, std::string& why);

  std::map<int, std::shared_ptr<Order>> orders_;
  std::uint64_t last_id_ = 0;
  bool has_snapshot_ = false;
};

// The first difference between a board and the table, in words; "" when
// they hold the same orders alike.
//  - a TCP display's: each order's status and, per item, its id, status,
//    quantity and text as the protocol carries it (description and notes,
//    with the look-alikes of the separators);
//  - a stream's: the whole order object, times included (one the stream
//    could not know is left out on both sides);
//  - the bucket's (key -> value): the whole order object.
std::string display_differs(const Display::Board& board, const OrderTable& table);
std::string stream_differs(const StreamBoard& board, const OrderTable& table);
std::string bucket_differs(const std::map<std::string, std::string>& bucket,
                           const OrderTable& table);
