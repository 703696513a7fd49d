/*
 * Compares two Items or two Orders through their getters and prints them for test failures. The
 * Order functions use the Item ones for their items. GoogleTest finds PrintTo by
 * argument-dependent lookup, so it must stay in the namespace of the types it prints. A field
 * added to a comparison belongs in the printer too, or a failure could show two orders that look
 * the same.
 */
#include "model_equality.h"

#include <ostream>

#include "wire/enum_text.h"

bool operator==(const Item& a, const Item& b) {
  if (a.get_order_id() != b.get_order_id() || a.get_item_id() != b.get_item_id() ||
      a.get_status() != b.get_status() || a.get_description_ref() != b.get_description_ref() ||
      a.get_quantity() != b.get_quantity() || a.get_notes() != b.get_notes() ||
      a.get_station() != b.get_station()) {
    return false;
  }
  // The statuses are listed by hand: a new ItemStatus has to be added here and to PrintTo, or its
  // time goes uncompared.
  for (ItemStatus s : {ItemStatus::NEW, ItemStatus::IN_PROGRESS, ItemStatus::DONE}) {
    if (a.get_reached_at(s) != b.get_reached_at(s)) return false;
  }
  return true;
}

bool operator!=(const Item& a, const Item& b) {
  return !(a == b);
}

bool operator==(const Order& a, const Order& b) {
  if (a.get_order_id() != b.get_order_id() || a.get_status() != b.get_status() ||
      a.num_items() != b.num_items() || a.get_details() != b.get_details()) {
    return false;
  }
  for (OrderStatus s : {OrderStatus::NEW, OrderStatus::IN_PROGRESS, OrderStatus::DONE,
                        OrderStatus::DELIVERED}) {
    if (a.get_reached_at(s) != b.get_reached_at(s)) return false;
  }
  // The counts were found equal above, so one index serves both lists. The items are dereferenced
  // because comparing the pointers would make two separately built but equal orders differ.
  for (int i = 0; i < a.num_items(); ++i) {
    if (*a.get_items()[i] != *b.get_items()[i]) return false;
  }
  return true;
}

bool operator!=(const Order& a, const Order& b) {
  return !(a == b);
}

void PrintTo(const Item& item, std::ostream* out) {
  *out << item.get_order_id() << ":" << item.get_item_id() << " " << to_string(item.get_status())
       << " \"" << item.get_description_ref() << "\" x" << item.get_quantity();
  for (const auto& note : item.get_notes()) *out << " +\"" << note << "\"";
  if (!item.get_station().empty()) *out << " at " << item.get_station();
  *out << " @["
       << item.get_reached_at(ItemStatus::NEW) << " "
       << item.get_reached_at(ItemStatus::IN_PROGRESS) << " "
       << item.get_reached_at(ItemStatus::DONE) << "]";
}

void PrintTo(const Order& order, std::ostream* out) {
  *out << "order " << order.get_order_id() << " " << to_string(order.get_status()) << " @["
       << order.get_reached_at(OrderStatus::NEW) << " "
       << order.get_reached_at(OrderStatus::IN_PROGRESS) << " "
       << order.get_reached_at(OrderStatus::DONE) << " "
       << order.get_reached_at(OrderStatus::DELIVERED) << "]";
  const OrderDetails& details = order.get_details();
  if (!details.empty()) {
    *out << " [customer \"" << details.customer << "\" table \"" << details.table << "\" "
         << name_of(details.type) << " source \"" << details.source << "\" note \""
         << details.note << "\" " << name_of(details.priority) << "]";
  }
  *out << " {";
  // Empty before the first item only, so two items print as {a; b} and none as {}.
  const char* separator = "";
  for (const auto& item : order.get_items()) {
    *out << separator;
    PrintTo(*item, out);
    separator = "; ";
  }
  *out << "}";
}
