#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "model/item.h"
#include "model/order_details.h"
#include "model/status.h"
#include "model/timestamp.h"

using ItemList = std::vector<std::shared_ptr<Item>>;

// An order with its items in insertion order. The status is stored, not
// derived from the items. Not thread-safe: the server changes its orders
// only under its one lock and hands other threads deep copies.
class Order {
 public:
  Order(int order_id, OrderStatus status);

  // Deep copy: the copy gets new Items, so a later change to either order
  // never shows in the other.
  Order(const Order& other);
  Order& operator=(const Order&) = delete;

  int get_order_id() const { return order_id; }
  OrderStatus get_status() const { return status; }
  int num_items() const { return static_cast<int>(items.size()); }

  // A further handle to the item at the zero-based index (shared, so a
  // change through it changes this order). Throws std::out_of_range outside
  // 0 .. num_items() - 1.
  std::shared_ptr<Item> get_item(int index) const;

  // The list itself, for walking it without taking a handle per item; valid
  // while the order lives and no item is added.
  const ItemList& get_items() const { return items; }

  // The first item with that item id (shared, as get_item), or nullptr.
  std::shared_ptr<Item> find_item(int item_id) const;

  // Appends the handle itself; the item is shared, not copied.
  void add_item(std::shared_ptr<Item> item);

  void set_order_id(int id) { order_id = id; }
  void set_status(OrderStatus s) { status = s; }

  // What the point-of-sale told about the order; all empty for an order
  // that came over TCP.
  const OrderDetails& get_details() const { return details; }
  void set_details(OrderDetails d) { details = std::move(d); }

  // When the order reached status (NEW is its creation; IN_PROGRESS, DONE,
  // DELIVERED), stamped by the server; kNotReached for a status not reached
  // and for INVALID.
  Timestamp get_reached_at(OrderStatus s) const;
  void set_reached_at(OrderStatus s, Timestamp at);
  Timestamp get_created_at() const { return get_reached_at(OrderStatus::NEW); }
  // The time of the current status: when the order's status last changed.
  Timestamp get_updated_at() const { return get_reached_at(status); }

  // Sets an earlier status (a correction): as Item::take_back_to, the
  // times of the statuses above it are forgotten.
  void take_back_to(OrderStatus s);

  // The highest item status, never below NEW; and the lowest, never above
  // DONE. Both require at least one item (asserted).
  ItemStatus highest_item_status() const;
  ItemStatus lowest_item_status() const;

 private:
  int order_id;
  OrderStatus status;
  ItemList items;
  OrderDetails details;
  // Indexed by OrderStatus NEW .. DELIVERED (1..4) less one.
  Timestamp reached_at[4] = {kNotReached, kNotReached, kNotReached, kNotReached};
};
