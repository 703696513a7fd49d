#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "display/board.h"
#include "message.h"
#include "model/order.h"

namespace Display {

// The open orders as the web side's event stream tells them (docs/api.md):
// a snapshot, then order, item and order_status events. It keeps each
// order whole and turns every event into the display messages that bring a
// board to the order's new state, as a server connection would have sent
// them, so the board and every face treat this feed like the others; with
// a station, as that station sees each order (messages_for_station). Plain
// value, not thread-safe.
class StreamMirror {
 public:
  // station "": whole orders.
  explicit StreamMirror(std::string station = "");

  // The data of a "snapshot" event ({"orders":[...]}): forgets every order
  // and takes these. Returns one DISP_ORDER per order to show (of the
  // station: its view, for the orders it has something left to make in), in
  // the snapshot's order, for a board that starts a new snapshot.
  std::vector<Message> snapshot(const std::string& data);

  // The name and data of another event: the messages that bring board (as
  // it is now) to what the event says:
  //   order, recall         -> as messages_for_station (a recalled order
  //                            is back as it was delivered)
  //   item, order_status    -> the change for an order shown; for an order
  //                            the stream never gave, the raw update, which
  //                            the board reports as unknown
  //   order_status DELIVERED,
  //   void                  -> as messages_for_removal
  // (An order the station has nothing in gives nothing, and leaves once
  // its items there are done.)
  // Events of other names give nothing: the stream may gain new ones.
  // Throws InvalidMessage "invalid NAME event: why" for data that is not
  // that event's JSON; the mirror is then unchanged.
  std::vector<Message> event(const std::string& name, const std::string& data,
                             const Board& board);

  int size() const { return static_cast<int>(orders.size()); }

 private:
  std::vector<Message> item_event(const std::string& data, const Board& board);
  std::vector<Message> status_event(const std::string& data, const Board& board);
  std::vector<Message> removal(int order_id, const Board& board);
  std::vector<Message> show(const std::shared_ptr<Order>& order, const Board& board) const;

  std::string station;
  std::map<int, std::shared_ptr<Order>> orders;  // whole, as the stream tells them
};

}  // namespace Display
