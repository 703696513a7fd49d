#pragma once

#include <memory>
#include <string>

#include "model/item.h"
#include "model/order.h"

// The text of one item ("order_id:item_id:STATUS:description:quantity") and
// of one order ("order_id,STATUS,item;item;..."). Nothing is escaped.

// Append the text to out; never clear it, throw nothing of their own.
void encode_item(const std::shared_ptr<Item>& item, std::string& out);
void encode_order(const std::shared_ptr<Order>& order, std::string& out);

// Build new shared objects, or throw InvalidMessage at the first failed
// check, with the texts of the wire reference.
std::shared_ptr<Item> decode_item(const std::string& text);
std::shared_ptr<Order> decode_order(const std::string& text);
