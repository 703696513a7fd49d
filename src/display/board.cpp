/*
 * Keeps the display's copy of the open orders and turns each server message into a Change that
 * says what it did to them. begin_snapshot sets the old orders aside, order messages then fill the
 * board anew, and the first message of another type ends the snapshot. Until then the old orders
 * lend their ages to those that come back. The views for drawing hand out pointers into the board,
 * so they are to be used before the next message is applied.
 */
#include "display/board.h"

#include <algorithm>
#include <tuple>

#include "exceptions.h"
#include "model/order.h"
#include "wire/enum_text.h"

namespace Display {

bool BoardItem::operator==(const BoardItem& other) const {
  return item_id == other.item_id && description == other.description &&
         quantity == other.quantity && status == other.status && notes == other.notes;
}

namespace {

BoardOrder board_order(const Order& order) {
  BoardOrder result;
  result.order_id = order.get_order_id();
  result.status = order.get_status();
  result.rush = order.get_details().priority == Priority::RUSH;
  for (const auto& item : order.get_items()) {
    result.items.push_back(BoardItem{item->get_item_id(), item->get_description(),
                                     item->get_quantity(), item->get_status(), item->get_notes()});
  }
  return result;
}

// Same order as far as the kitchen can tell: the statuses may have moved on
// while the display was away, the lines of the order cannot.
bool same_lines(const BoardOrder& a, const BoardOrder& b) {
  // Passing both ends makes lists of different lengths unequal instead of reading past the shorter
  // one. The sequence of the items counts too.
  return std::equal(a.items.begin(), a.items.end(), b.items.begin(), b.items.end(),
                    [](const BoardItem& x, const BoardItem& y) {
                      return x.item_id == y.item_id && x.description == y.description &&
                             x.quantity == y.quantity && x.notes == y.notes;
                    });
}

// An order the server has only just made: after the snapshot, it sends an
// order whole only when it is created, and then it and its items are NEW.
bool arrives_new(const Order& order) {
  if (order.get_status() != OrderStatus::NEW) return false;
  const auto& items = order.get_items();
  // An order without items passes as well, since all_of is true for an empty list.
  return std::all_of(items.begin(), items.end(), [](const std::shared_ptr<Item>& item) {
    return item->get_status() == ItemStatus::NEW;
  });
}

}  // namespace

void Board::begin_snapshot(Clock::time_point now) {
  previous = std::move(orders);
  // A moved-from container may still hold something, so it is emptied explicitly.
  orders.clear();
  // Forgetting what was reported lets an unknown order or item count as a first report again after
  // each snapshot.
  reported_orders.clear();
  reported_items.clear();
  in_snapshot = true;
  // Orders first seen in this snapshot share this one time, however long their messages take to
  // arrive.
  snapshot_time = now;
}

Change Board::apply(const Message& msg, Clock::time_point now, Timestamp server_now) {
  MessageType type = msg.get_type();
  // Even a heartbeat ends the snapshot. An order message after it is a live one, and previous has
  // no more use.
  if (type != MessageType::DISP_ORDER && in_snapshot) {
    in_snapshot = false;
    previous.clear();
  }
  switch (type) {
    case MessageType::DISP_ORDER:
      return add_order(*msg.get_order(), now, server_now);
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

// Sets first_seen, since and age_known of entry from the best source there is: the server's times,
// else the entry this order had before, else the moment it was first seen. The entry now on the
// board goes before one from previous, which counts only if its lines are the same; an id with
// other lines is taken for another order.
void Board::count_age(BoardOrder& entry, const Order& order, const BoardOrder* shown,
                      Clock::time_point now, Timestamp server_now) const {
  const BoardOrder* before = shown;
  if (!before && in_snapshot) {
    auto found = previous.find(entry.order_id);
    if (found != previous.end() && same_lines(found->second, entry)) before = &found->second;
  }
  entry.first_seen = before ? before->first_seen : in_snapshot ? snapshot_time : now;
  const Timestamp created = order.get_created_at();
  if (created != kNotReached && server_now != kNotReached) {
    // A server clock behind the creation time (it was set back) makes a
    // fresh order, not one from the future.
    const std::chrono::milliseconds waited(std::max<Timestamp>(0, server_now - created));
    // Only the difference of the two server times is used, so the display's clock need not agree
    // with the server's: 420000 ms between them puts since seven minutes before now.
    entry.since = now - waited;
    entry.age_known = true;
  } else if (before) {
    entry.since = before->since;
    entry.age_known = before->age_known;
  } else {
    entry.since = entry.first_seen;
    // In a snapshot even a NEW order may have waited for some time, so its age is known only when
    // it arrives live and untouched.
    entry.age_known = !in_snapshot && arrives_new(order);
  }
}

Change Board::add_order(const Order& order, Clock::time_point now, Timestamp server_now) {
  BoardOrder entry = board_order(order);
  Change change;
  change.order_id = entry.order_id;
  change.order_status = entry.status;
  auto it = orders.find(entry.order_id);
  // On a board that done orders leave, one that arrives DONE is taken off, or not put on at all.
  if (done_leaves_ && entry.status == OrderStatus::DONE) {
    if (it == orders.end()) return change;  // NONE: nothing to make here
    orders.erase(it);
    change.kind = ChangeKind::ORDER_LEFT;
    return change;
  }
  const BoardOrder* shown = it == orders.end() ? nullptr : &it->second;
  // Must come before the move below: shown points at the entry that the move overwrites.
  count_age(entry, order, shown, now, server_now);
  if (shown) {
    it->second = std::move(entry);
    change.kind = ChangeKind::ORDER_REPLACED;
  } else {
    orders.emplace(entry.order_id, std::move(entry));
    change.kind = ChangeKind::ORDER_ADDED;
  }
  return change;
}

Change Board::unknown_order(int order_id) {
  Change change;
  change.kind = ChangeKind::UNKNOWN_ORDER;
  change.order_id = order_id;
  // insert tells whether the id was new to the set, so first_report is true once per order until
  // the next snapshot.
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
    // Kept as a pair, because the same item id may be missing from more than one order.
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
  // A delivered order goes whatever done_leaves_ says; a DONE one goes only when it is set, and
  // otherwise stays with its new status.
  if (status == OrderStatus::DELIVERED) {
    orders.erase(it);
    change.kind = ChangeKind::ORDER_REMOVED;
  } else if (status == OrderStatus::DONE && done_leaves_) {
    orders.erase(it);
    change.kind = ChangeKind::ORDER_LEFT;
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
  // The id settles equal times, which are common among orders that got their age from the same
  // snapshot.
  std::stable_sort(result.begin(), result.end(), [](const BoardOrder* a, const BoardOrder* b) {
    return std::tie(a->since, a->order_id) < std::tie(b->since, b->order_id);
  });
  return result;
}

// Splits the list by age twice, keeping the age order inside each group: rush orders, other open
// ones, then DONE ones. With 1 DONE, 2 plain, 3 rush and 4 DONE, oldest first, the result is 3, 2,
// 1, 4.
std::vector<const BoardOrder*> Board::ready_last() const {
  std::vector<const BoardOrder*> result = oldest_first();
  auto ready = std::stable_partition(result.begin(), result.end(), [](const BoardOrder* order) {
    return order->status != OrderStatus::DONE;
  });
  // Stops at ready, so that a rush order already DONE stays among the done ones.
  std::stable_partition(result.begin(), ready, [](const BoardOrder* order) { return order->rush; });
  return result;
}

int Board::count(OrderStatus status) const {
  return static_cast<int>(std::count_if(orders.begin(), orders.end(), [status](const auto& entry) {
    return entry.second.status == status;
  }));
}

// Adds up what is still to be made by description, over all orders on the board. A description
// whose items are all DONE gets no entry rather than a zero.
std::vector<std::pair<std::string, long long>> Board::pending_items() const {
  std::map<std::string, long long> totals;
  for (const auto& entry : orders) {
    for (const auto& item : entry.second.items) {
      if (item.status != ItemStatus::DONE) totals[item.description] += item.quantity;
    }
  }
  std::vector<std::pair<std::string, long long>> result(totals.begin(), totals.end());
  // The map hands the totals over sorted by description, and the stable sort keeps that for equal
  // ones: tea 2 and 1 in two orders and soup 3 in another give soup 3, then tea 3.
  std::stable_sort(result.begin(), result.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return result;
}

}  // namespace Display
