/*
 * Keeps an order with its items and the time it reached each status. Items are held by shared
 * pointer, so get_item and find_item hand out the order's own item, while copying an order copies
 * the items too. The slots of reached_at are indexed by distance from NEW, a rule that the getter,
 * the setter and take_back_to share.
 */
#include "model/order.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <functional>
#include <stdexcept>
#include <utility>

namespace {

// Folds the item statuses into one value: an item replaces the result when
// pred(item status, result) holds. Strict, so equal statuses change nothing.
template <typename Pred>
ItemStatus check_items(const ItemList& item_list, ItemStatus start, Pred pred) {
  // With asserts off, an empty list returns start unchanged: NEW as the highest status, DONE as
  // the lowest.
  assert(!item_list.empty());
  ItemStatus result = start;
  for (const auto& item : item_list) {
    if (pred(item->get_status(), result)) result = item->get_status();
  }
  return result;
}

}  // namespace

Order::Order(int order_id_, OrderStatus status_) : order_id(order_id_), status(status_) {}

Order::Order(const Order& other)
    : order_id(other.order_id), status(other.status), details(other.details) {
  std::copy(std::begin(other.reached_at), std::end(other.reached_at), std::begin(reached_at));
  items.reserve(other.items.size());
  // Copies the Item, not the pointer, so a change to one order's items leaves the other's alone.
  // No pointer in the list may be null.
  for (const auto& item : other.items) items.push_back(std::make_shared<Item>(*item));
}

std::shared_ptr<Item> Order::get_item(int index) const {
  if (index < 0 || index >= num_items()) throw std::out_of_range("item index out of range");
  return items[static_cast<ItemList::size_type>(index)];
}

std::shared_ptr<Item> Order::find_item(int item_id) const {
  for (const auto& item : items) {
    if (item->get_item_id() == item_id) return item;
  }
  return nullptr;
}

void Order::add_item(std::shared_ptr<Item> item) {
  items.push_back(std::move(item));
}

ItemStatus Order::highest_item_status() const {
  return check_items(items, ItemStatus::NEW, std::greater<ItemStatus>());
}

ItemStatus Order::lowest_item_status() const {
  return check_items(items, ItemStatus::DONE, std::less<ItemStatus>());
}

Timestamp Order::get_reached_at(OrderStatus s) const {
  // Statuses outside this range have no slot; reading one is allowed, while the setter asserts.
  if (s < OrderStatus::NEW || s > OrderStatus::DELIVERED) return kNotReached;
  return reached_at[static_cast<int>(s) - static_cast<int>(OrderStatus::NEW)];
}

void Order::set_reached_at(OrderStatus s, Timestamp at) {
  assert(s >= OrderStatus::NEW && s <= OrderStatus::DELIVERED);
  reached_at[static_cast<int>(s) - static_cast<int>(OrderStatus::NEW)] = at;
}

void Order::take_back_to(OrderStatus s) {
  assert(s >= OrderStatus::NEW && s <= OrderStatus::DELIVERED);
  status = s;
  // The slot of s keeps its time. Going back from DELIVERED to NEW clears each slot but the one of
  // NEW.
  for (int above = static_cast<int>(s) + 1; above <= static_cast<int>(OrderStatus::DELIVERED);
       ++above) {
    reached_at[above - static_cast<int>(OrderStatus::NEW)] = kNotReached;
  }
}
