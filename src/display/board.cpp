#include "display/board.h"

#include <algorithm>
#include <tuple>

#include "exceptions.h"
#include "model/order.h"
#include "wire/enum_text.h"

namespace Display {

bool BoardItem::operator==(const BoardItem& other) const {
  return item_id == other.item_id && description == other.description &&
         quantity == other.quantity && status == other.status;
}

namespace {

BoardOrder board_order(const Order& order) {
  BoardOrder result;
  result.order_id = order.get_order_id();
  result.status = order.get_status();
  for (const auto& item : order.get_items()) {
    result.items.push_back(BoardItem{item->get_item_id(), item->get_description(),
                                     item->get_quantity(), item->get_status()});
  }
  return result;
}

// Same order as far as the kitchen can tell: the statuses may have moved on
// while the display was away, the lines of the order cannot.
bool same_lines(const BoardOrder& a, const BoardOrder& b) {
  return std::equal(a.items.begin(), a.items.end(), b.items.begin(), b.items.end(),
                    [](const BoardItem& x, const BoardItem& y) {
                      return x.item_id == y.item_id && x.description == y.description &&
                             x.quantity == y.quantity;
                    });
}

}  // namespace

void Board::begin_snapshot(Clock::time_point now) {
  previous = std::move(orders);
  orders.clear();
  reported_orders.clear();
  reported_items.clear();
  in_snapshot = true;
  snapshot_time = now;
}

Change Board::apply(const Message& msg, Clock::time_point now) {
  MessageType type = msg.get_type();
  if (type != MessageType::DISP_ORDER && in_snapshot) {
    in_snapshot = false;
    previous.clear();
  }
  switch (type) {
    case MessageType::DISP_ORDER:
      return add_order(*msg.get_order(), now);
    case MessageType::DISP_ITEM_UPDATE:
      return update_item(msg.get_order_id(), msg.get_item_id(), msg.get_item_status());
    case MessageType::DISP_ORDER_UPDATE:
      return update_order(msg.get_order_id(), msg.get_order_status());
    case MessageType::DISP_HEARTBEAT:
      return Change{};
    default:
      throw ProtocolError("unexpected " + to_string(type) + " message from server");
  }
}

Clock::time_point Board::first_seen_for(const BoardOrder& order, Clock::time_point now) const {
  if (!in_snapshot) return now;
  auto before = previous.find(order.order_id);
  if (before != previous.end() && same_lines(before->second, order)) {
    return before->second.first_seen;
  }
  return snapshot_time;
}

Change Board::add_order(const Order& order, Clock::time_point now) {
  BoardOrder entry = board_order(order);
  Change change;
  change.order_id = entry.order_id;
  change.order_status = entry.status;
  auto it = orders.find(entry.order_id);
  if (it != orders.end()) {
    entry.first_seen = it->second.first_seen;
    it->second = std::move(entry);
    change.kind = ChangeKind::ORDER_REPLACED;
  } else {
    entry.first_seen = first_seen_for(entry, now);
    orders.emplace(entry.order_id, std::move(entry));
    change.kind = ChangeKind::ORDER_ADDED;
  }
  return change;
}

Change Board::unknown_order(int order_id) {
  Change change;
  change.kind = ChangeKind::UNKNOWN_ORDER;
  change.order_id = order_id;
  change.first_report = reported_orders.insert(order_id).second;
  return change;
}

Change Board::update_item(int order_id, int item_id, ItemStatus status) {
  auto it = orders.find(order_id);
  if (it == orders.end()) return unknown_order(order_id);
  Change change;
  change.order_id = order_id;
  change.item_id = item_id;
  change.item_status = status;
  auto& items = it->second.items;
  // The server addresses the first item with the id, so the board does too.
  auto item = std::find_if(items.begin(), items.end(),
                           [item_id](const BoardItem& i) { return i.item_id == item_id; });
  if (item == items.end()) {
    change.kind = ChangeKind::UNKNOWN_ITEM;
    change.first_report = reported_items.insert({order_id, item_id}).second;
    return change;
  }
  item->status = status;
  change.kind = ChangeKind::ITEM_CHANGED;
  return change;
}

Change Board::update_order(int order_id, OrderStatus status) {
  auto it = orders.find(order_id);
  if (it == orders.end()) return unknown_order(order_id);
  Change change;
  change.order_id = order_id;
  change.order_status = status;
  if (status == OrderStatus::DELIVERED) {
    orders.erase(it);
    change.kind = ChangeKind::ORDER_REMOVED;
  } else {
    it->second.status = status;
    change.kind = ChangeKind::ORDER_CHANGED;
  }
  return change;
}

const BoardOrder* Board::find(int order_id) const {
  auto it = orders.find(order_id);
  return it == orders.end() ? nullptr : &it->second;
}

std::vector<const BoardOrder*> Board::oldest_first() const {
  std::vector<const BoardOrder*> result;
  result.reserve(orders.size());
  for (const auto& entry : orders) result.push_back(&entry.second);
  std::stable_sort(result.begin(), result.end(), [](const BoardOrder* a, const BoardOrder* b) {
    return std::tie(a->first_seen, a->order_id) < std::tie(b->first_seen, b->order_id);
  });
  return result;
}

std::vector<const BoardOrder*> Board::ready_last() const {
  std::vector<const BoardOrder*> result = oldest_first();
  std::stable_partition(result.begin(), result.end(),
                        [](const BoardOrder* order) { return order->status != OrderStatus::DONE; });
  return result;
}

int Board::count(OrderStatus status) const {
  return static_cast<int>(std::count_if(orders.begin(), orders.end(), [status](const auto& entry) {
    return entry.second.status == status;
  }));
}

std::vector<std::pair<std::string, long long>> Board::pending_items() const {
  std::map<std::string, long long> totals;
  for (const auto& entry : orders) {
    for (const auto& item : entry.second.items) {
      if (item.status != ItemStatus::DONE) totals[item.description] += item.quantity;
    }
  }
  std::vector<std::pair<std::string, long long>> result(totals.begin(), totals.end());
  std::stable_sort(result.begin(), result.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return result;
}

}  // namespace Display
