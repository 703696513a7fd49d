#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "model/order.h"
#include "model/status.h"

enum class MessageType : std::int32_t {
  INVALID = 0,
  LOGIN = 1,
  QUIT = 2,
  ORDER_NEW = 3,
  ITEM_UPDATE = 4,
  ORDER_UPDATE = 5,
  OK = 6,
  ERROR = 7,
  DISP_ORDER = 8,
  DISP_ITEM_UPDATE = 9,
  DISP_ORDER_UPDATE = 10,
  DISP_HEARTBEAT = 11,
};

enum class ClientMode : std::int32_t { INVALID = 0, UPDATER = 1, DISPLAY = 2 };

// One protocol message: a type and the fields that type carries; the other
// fields keep their defaults. There are no setters: a message is filled by
// its constructor or replaced whole by assignment (which is how
// Wire::decode delivers). Copying copies the order deeply, so a copy is a
// snapshot. Not internally synchronised: once handed to another thread a
// message is not modified.
class Message {
 public:
  Message() = default;
  explicit Message(MessageType type);
  Message(MessageType type, const std::string& text);
  Message(MessageType type, ClientMode mode, const std::string& text);
  // Stores the caller's handle: message and caller share the Order.
  Message(MessageType type, std::shared_ptr<Order> order);
  Message(MessageType type, int order_id, OrderStatus order_status);
  Message(MessageType type, int order_id, int item_id, ItemStatus item_status);

  Message(const Message& other);
  Message& operator=(const Message& other);
  Message(Message&&) noexcept = default;
  Message& operator=(Message&&) noexcept = default;
  ~Message() = default;

  MessageType get_type() const { return type; }
  ClientMode get_mode() const { return mode; }
  const std::string& get_text() const { return text; }
  std::shared_ptr<Order> get_order() const { return order; }
  int get_order_id() const { return order_id; }
  OrderStatus get_order_status() const { return order_status; }
  int get_item_id() const { return item_id; }
  ItemStatus get_item_status() const { return item_status; }

 private:
  MessageType type = MessageType::INVALID;
  ClientMode mode = ClientMode::INVALID;
  std::string text;
  std::shared_ptr<Order> order;
  std::int32_t order_id = -1;
  OrderStatus order_status = OrderStatus::INVALID;
  std::int32_t item_id = -1;
  ItemStatus item_status = ItemStatus::INVALID;
};
