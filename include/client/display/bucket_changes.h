#pragma once

#include <memory>
#include <string>
#include <vector>

#include "display/board.h"
#include "message.h"
#include "model/order.h"

// A bucket of open orders says what each order is now, not what changed.
// These turn its entries into the display messages a server would have
// sent for the same change, so the board and every face treat both feeds
// alike. Pure functions of their arguments.
namespace Display {

// The messages that bring board's copy of order to the given state:
//   not on the board, or its lines differ -> DISP_ORDER with the order
//   otherwise -> DISP_ITEM_UPDATE for each item whose status differs (in
//                the order's item order), then DISP_ORDER_UPDATE if the
//                order's status differs; nothing when all is the same.
std::vector<Message> messages_for_order(const Board& board, const std::shared_ptr<Order>& order);

// DISP_ORDER_UPDATE DELIVERED when the board has the order, else nothing.
std::vector<Message> messages_for_removal(const Board& board, int order_id);

// The part of order that one station makes: a new order of the same id,
// times and details with only the items of that station (copies, in their
// order), whose status is their own (NEW while every one is NEW, DONE once
// every one is DONE, else IN_PROGRESS); nullptr when the station has none.
std::shared_ptr<Order> station_view(const Order& order, const std::string& station);

// The messages that bring board, a station's (done orders leave it), to
// order as that station sees it: those of messages_for_order for its
// station_view (none for a view that is DONE and not on the board), or of
// messages_for_removal when the station has nothing in it. With station
// "", the whole order: messages_for_order.
std::vector<Message> messages_for_station(const Board& board, const std::shared_ptr<Order>& order,
                                          const std::string& station);

}  // namespace Display
