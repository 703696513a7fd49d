#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "message.h"
#include "model/status.h"
#include "model/timestamp.h"

// A display's own table of open orders, built from the feed a server sends
// after a DISPLAY login. It knows nothing of sockets or screens: the
// connection loop hands it every decoded message, the faces read it. Plain
// value, not thread-safe.
namespace Display {

using Clock = std::chrono::steady_clock;

struct BoardItem {
  int item_id = 0;
  std::string description;
  int quantity = 0;
  ItemStatus status = ItemStatus::INVALID;
  // The modifiers the point-of-sale sent ("no onions"); none over TCP,
  // whose descriptions carry them.
  std::vector<std::string> notes;

  bool operator==(const BoardItem& other) const;
};

struct BoardOrder {
  int order_id = 0;
  OrderStatus status = OrderStatus::INVALID;
  bool rush = false;             // the point-of-sale's priority "rush"
  std::vector<BoardItem> items;  // in the order the server lists them
  // When this display first saw the order.
  Clock::time_point first_seen;
  // The moment on this display's clock from which the order's age counts:
  // its creation on the server where the feed tells it, else first_seen.
  Clock::time_point since;
  // False when the order was already there when the display first saw it
  // and the feed did not say when it was made: its age is then at least
  // now - since, and the faces mark it as such.
  bool age_known = false;
};

// What one message did to the board.
enum class ChangeKind {
  NONE,            // a heartbeat: nothing changed
  ORDER_ADDED,     // a DISP_ORDER for an order not on the board
  ORDER_REPLACED,  // a DISP_ORDER for an order already on the board
  ITEM_CHANGED,
  ORDER_CHANGED,  // a new status other than DELIVERED
  ORDER_REMOVED,  // delivered
  ORDER_LEFT,     // DONE on a board whose done orders leave (a station's)
  UNKNOWN_ORDER,  // an update for an order not on the board; ignored
  UNKNOWN_ITEM,   // an item update for an item its order does not have; ignored
};

struct Change {
  ChangeKind kind = ChangeKind::NONE;
  int order_id = 0;
  int item_id = 0;  // ITEM_CHANGED and UNKNOWN_ITEM
  ItemStatus item_status = ItemStatus::INVALID;
  OrderStatus order_status = OrderStatus::INVALID;
  // UNKNOWN_ORDER and UNKNOWN_ITEM: true the first time this connection
  // names that order (or item), so that it is reported only once.
  bool first_report = false;
};

class Board {
 public:
  // done_leaves: a station's board, where an order leaves once DONE (its
  // part there is made) instead of waiting, READY, for its delivery; a
  // DONE order it does not show is not added.
  explicit Board(bool done_leaves = false) : done_leaves_(done_leaves) {}

  // Starts the table of a new connection: the orders of the old one are
  // dropped and the snapshot that follows the login fills it anew. An
  // order of the snapshot that was already on the board (same id, same
  // items) keeps its first-seen time, so a reconnect does not make late
  // orders look fresh; other snapshot orders are first seen at now. The
  // snapshot ends with the first message that is not a DISP_ORDER.
  void begin_snapshot(Clock::time_point now);

  // Applies one display message received at now. server_now is the
  // server's wall clock at that moment (the clock its creation times come
  // from), or kNotReached when the feed cannot tell: an order's creation
  // time then goes unused. Ages are counted so:
  //   - an order whose creation time is known: from then (age_known);
  //   - an order that arrives after the snapshot as a new one (it and all
  //     its items NEW: the server sends an order after the snapshot when it
  //     is created): from its arrival (age_known);
  //   - any other: from first sight, not known; an order of a reconnect's
  //     snapshot that the board had before keeps what it had.
  // Throws ProtocolError "unexpected TYPE message from server" for a
  // message type that a display is never sent; the board is then unchanged.
  Change apply(const Message& msg, Clock::time_point now, Timestamp server_now = kNotReached);

  // The order with that id, or nullptr; valid until the next change.
  const BoardOrder* find(int order_id) const;

  // Every open order, oldest first (since, then lowest id); the pointers
  // are valid until the next change.
  std::vector<const BoardOrder*> oldest_first() const;

  // The order of the cards on a board: the rush orders still being
  // prepared, then the others being prepared, then the READY (DONE) ones,
  // each part oldest first, so that ready orders do not sit between those
  // in the kitchen. Valid as oldest_first.
  std::vector<const BoardOrder*> ready_last() const;

  int size() const { return static_cast<int>(orders.size()); }

  // The number of open orders whose status is the given one.
  int count(OrderStatus status) const;

  // The all-day count: for every description, the summed quantity of the
  // items not yet DONE over all open orders; largest first, then by
  // description. Summed in 64 bits: quantities go up to INT_MAX each.
  std::vector<std::pair<std::string, long long>> pending_items() const;

 private:
  Change add_order(const Order& order, Clock::time_point now, Timestamp server_now);
  Change update_item(int order_id, int item_id, ItemStatus status);
  Change update_order(int order_id, OrderStatus status);
  Change unknown_order(int order_id);
  // Sets entry's first_seen, since and age_known; shown is the order as
  // the board has it, or nullptr.
  void count_age(BoardOrder& entry, const Order& order, const BoardOrder* shown,
                 Clock::time_point now, Timestamp server_now) const;

  bool done_leaves_;
  std::map<int, BoardOrder> orders;
  std::set<int> reported_orders;
  std::set<std::pair<int, int>> reported_items;

  // Between begin_snapshot and the end of the snapshot: the board of the
  // previous connection, whose first-seen times and ages may carry over.
  bool in_snapshot = false;
  Clock::time_point snapshot_time;
  std::map<int, BoardOrder> previous;
};

}  // namespace Display
