#include "message.h"

#include <utility>

namespace {

// A copied message owns its own order, so later changes to the source's
// order (or its items) never reach the copy.
std::shared_ptr<Order> copy_order(const std::shared_ptr<Order>& order) {
  return order ? std::make_shared<Order>(*order) : nullptr;
}

}  // namespace

Message::Message(MessageType type_) : type(type_) {}

Message::Message(MessageType type_, const std::string& text_) : type(type_), text(text_) {}

Message::Message(MessageType type_, ClientMode mode_, const std::string& text_)
    : type(type_), mode(mode_), text(text_) {}

Message::Message(MessageType type_, std::shared_ptr<Order> order_)
    : type(type_), order(std::move(order_)) {}

Message::Message(MessageType type_, int order_id_, OrderStatus order_status_)
    : type(type_), order_id(order_id_), order_status(order_status_) {}

Message::Message(MessageType type_, int order_id_, int item_id_, ItemStatus item_status_)
    : type(type_), order_id(order_id_), item_id(item_id_), item_status(item_status_) {}

Message::Message(const Message& other)
    : type(other.type),
      mode(other.mode),
      text(other.text),
      order(copy_order(other.order)),
      order_id(other.order_id),
      order_status(other.order_status),
      item_id(other.item_id),
      item_status(other.item_status) {}

Message& Message::operator=(const Message& other) {
  if (this == &other) return *this;
  // Copy first, then move in: a failed copy leaves this message unchanged.
  Message copy(other);
  *this = std::move(copy);
  return *this;
}
