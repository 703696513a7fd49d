#include "wire/order_text.h"

#include <exception>

#include "enum_tables.h"
#include "exceptions.h"
#include "int_text.h"
#include "wire/enum_text.h"
#include "wire/fields.h"

void encode_item(const std::shared_ptr<Item>& item, std::string& out) {
  append_int(out, item->get_order_id());
  out.push_back(':');
  append_int(out, item->get_item_id());
  out.push_back(':');
  out.append(text_of(item->get_status()));
  out.push_back(':');
  out.append(item->get_description_ref());
  out.push_back(':');
  append_int(out, item->get_quantity());
}

void encode_order(const std::shared_ptr<Order>& order, std::string& out) {
  append_int(out, order->get_order_id());
  out.push_back(',');
  out.append(text_of(order->get_status()));
  out.push_back(',');
  bool first = true;
  for (const auto& item : order->get_items()) {
    if (!first) out.push_back(';');
    first = false;
    encode_item(item, out);
  }
}

std::shared_ptr<Item> decode_item(const std::string& text) {
  const std::vector<std::string> fields = split(text, ':');
  if (fields.size() != 5) throw InvalidMessage("wrong number of fields in encoded Item");
  int order_id = 0;
  int item_id = 0;
  int quantity = 0;
  try {
    order_id = parse_positive_int(fields[0]);
    item_id = parse_positive_int(fields[1]);
    quantity = parse_positive_int(fields[4]);
  } catch (const std::exception&) {
    throw InvalidMessage("invalid int value in encoded Item");
  }
  const ItemStatus status = item_status_from_string(fields[2]);
  if (status == ItemStatus::INVALID) throw InvalidMessage("invalid item status");
  return std::make_shared<Item>(order_id, item_id, status, fields[3], quantity);
}

std::shared_ptr<Order> decode_order(const std::string& text) {
  const std::vector<std::string> fields = split(text, ',');
  if (fields.size() != 3) throw InvalidMessage("wrong number of fields in encoded Order");
  int order_id = 0;
  try {
    order_id = parse_positive_int(fields[0]);
  } catch (const std::exception&) {
    throw InvalidMessage("invalid order id");
  }
  const OrderStatus status = order_status_from_string(fields[1]);
  if (status == OrderStatus::INVALID) {
    throw InvalidMessage("invalid order status '" + fields[1] + "'");
  }
  auto order = std::make_shared<Order>(order_id, status);
  const std::vector<std::string> item_texts = split(fields[2], ';');
  if (item_texts.empty()) throw InvalidMessage("order must have at least one item");
  for (const auto& item_text : item_texts) order->add_item(decode_item(item_text));
  return order;
}
