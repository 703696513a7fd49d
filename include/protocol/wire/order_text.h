#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "model/item.h"
#include "model/order.h"

// The text of one item ("order_id:item_id:STATUS:description:quantity") and
// of one order ("order_id,STATUS,item;item;..."). Nothing is escaped.

// Append the text to out; never clear it, throw nothing of their own.
void encode_item(const std::shared_ptr<Item>& item, std::string& out);
void encode_order(const std::shared_ptr<Order>& order, std::string& out);

// What a TCP display is sent of an order: the order text above with each
// item's description as display_description gives it. For an item that
// came over TCP (no notes, no separator in its description) that is the
// description itself, so such orders read exactly as they always did.
void encode_display_order(const std::shared_ptr<Order>& order, std::string& out);

// The description, then the notes as " (no onions / extra cheese)", with
// each character the wire reserves replaced by its look-alike, so that the
// text never breaks the line it travels in:
//   '|' -> U+FF5C '｜'   ',' -> U+FF0C '，'   ';' -> U+FF1B '；'   ':' -> U+FF1A '：'
// (fullwidth forms, which Unicode normalisation to NFC keeps as they are).
// append_display_description appends it to out; display_description_size
// is its length in bytes, counted without building it.
void append_display_description(const Item& item, std::string& out);
std::size_t display_description_size(const Item& item);

// Build new shared objects, or throw InvalidMessage at the first failed
// check, with the texts of the wire reference.
std::shared_ptr<Item> decode_item(const std::string& text);
std::shared_ptr<Order> decode_order(const std::string& text);
