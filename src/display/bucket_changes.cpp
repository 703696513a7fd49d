/*
 * Works out the messages that bring a board from what it shows to an order's present state. The
 * order is compared with the board's entry: equal lines give only status updates, anything else
 * gives the whole order again. For a single station the order is first cut down to that station's
 * items, with a status of its own, and then compared the same way. Nothing here changes the board;
 * until the messages are applied to it, the same call gives them again.
 */
#include "display/bucket_changes.h"

#include <algorithm>

namespace Display {

namespace {

// Item status is left out, as messages_for_order sends it separately. Lists of different length or
// order are unequal.
bool same_lines(const BoardOrder& shown, const Order& order) {
  const auto& items = order.get_items();
  return std::equal(shown.items.begin(), shown.items.end(), items.begin(), items.end(),
                    [](const BoardItem& a, const std::shared_ptr<Item>& b) {
                      return a.item_id == b->get_item_id() &&
                             a.description == b->get_description_ref() &&
                             a.quantity == b->get_quantity() && a.notes == b->get_notes();
                    });
}

}  // namespace

std::vector<Message> messages_for_order(const Board& board, const std::shared_ptr<Order>& order) {
  const int id = order->get_order_id();
  const BoardOrder* shown = board.find(id);
  if (!shown || !same_lines(*shown, *order)) return {Message(MessageType::DISP_ORDER, order)};
  std::vector<Message> messages;
  // same_lines has found both lists equally long, so i fits both.
  for (std::size_t i = 0; i < shown->items.size(); ++i) {
    const Item& item = *order->get_items()[i];
    if (shown->items[i].status == item.get_status()) continue;
    messages.emplace_back(MessageType::DISP_ITEM_UPDATE, id, item.get_item_id(), item.get_status());
  }
  if (shown->status != order->get_status()) {
    messages.emplace_back(MessageType::DISP_ORDER_UPDATE, id, order->get_status());
  }
  return messages;
}

std::vector<Message> messages_for_removal(const Board& board, int order_id) {
  if (!board.find(order_id)) return {};
  return {Message(MessageType::DISP_ORDER_UPDATE, order_id, OrderStatus::DELIVERED)};
}

std::shared_ptr<Order> station_view(const Order& order, const std::string& station) {
  auto view = std::make_shared<Order>(order.get_order_id(), OrderStatus::NEW);
  view->set_details(order.get_details());
  view->set_reached_at(OrderStatus::NEW, order.get_created_at());
  bool all_new = true;
  bool all_done = true;
  for (const auto& item : order.get_items()) {
    if (item->get_station() != station) continue;
    view->add_item(std::make_shared<Item>(*item));
    all_new = all_new && item->get_status() == ItemStatus::NEW;
    all_done = all_done && item->get_status() == ItemStatus::DONE;
  }
  // With no items both flags are still true, and the empty view would count as DONE below.
  if (view->num_items() == 0) return nullptr;
  // One item NEW and one DONE clear both flags, so the view becomes IN_PROGRESS; with all items
  // NEW it keeps the status it was built with.
  if (all_done) {
    view->set_status(OrderStatus::DONE);
  } else if (!all_new) {
    view->set_status(OrderStatus::IN_PROGRESS);
  }
  return view;
}

std::vector<Message> messages_for_station(const Board& board, const std::shared_ptr<Order>& order,
                                          const std::string& station) {
  if (station.empty()) return messages_for_order(board, order);
  const auto view = station_view(*order, station);
  if (!view) return messages_for_removal(board, order->get_order_id());
  // A finished order is not brought onto the board, but one already there still gets its final
  // updates.
  if (view->get_status() == OrderStatus::DONE && !board.find(view->get_order_id())) return {};
  return messages_for_order(board, view);
}

}  // namespace Display
