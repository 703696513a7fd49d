/*
 * Decodes one line over a message that already holds an order and tests the outcome. A refusal has
 * to leave the target equal to its starting copy. An accepted message is compared with one rebuilt
 * from the fields its type carries, then encoded and decoded into a fresh message, and both fields
 * and text have to match. The difference helpers return an empty string for equality, or the name
 * of the first differing field, which goes into the report.
 */
#include <exception>
#include <memory>
#include <string>

#include "exceptions.h"
#include "fuzz_checks.h"
#include "message.h"
#include "wire/codec.h"

namespace FuzzChecks {

namespace {

// An encoding failure becomes ordinary text instead of an exception, so check_decode can compare
// the result with a real line and report a mismatch.
std::string describe(const Message& msg) {
  std::string text;
  try {
    Wire::encode(msg, text);
  } catch (const std::exception& e) {
    text = std::string("<unencodable: ") + e.what() + ">";
  }
  return text;
}

// "" when both items agree in every field, else the first difference.
std::string item_difference(const Item& a, const Item& b) {
  if (a.get_order_id() != b.get_order_id()) return "item order id";
  if (a.get_item_id() != b.get_item_id()) return "item id";
  if (a.get_status() != b.get_status()) return "item status";
  if (a.get_description_ref() != b.get_description_ref()) return "item description";
  if (a.get_quantity() != b.get_quantity()) return "item quantity";
  return "";
}

// Two absent orders count as equal, and that test must stay first because the later ones
// dereference both pointers. Items are matched by position, so the same items in another sequence
// are a difference.
std::string order_difference(const std::shared_ptr<Order>& a, const std::shared_ptr<Order>& b) {
  if (!a || !b) return a || b ? "presence of an order" : "";
  if (a->get_order_id() != b->get_order_id()) return "order id of the order";
  if (a->get_status() != b->get_status()) return "order status of the order";
  if (a->num_items() != b->num_items()) return "number of items";
  // The counts are equal by now, so i is a valid index in both orders.
  for (int i = 0; i < a->num_items(); ++i) {
    const std::string difference = item_difference(*a->get_item(i), *b->get_item(i));
    if (!difference.empty()) return difference + " of item " + std::to_string(i);
  }
  return "";
}

std::string message_difference(const Message& a, const Message& b) {
  if (a.get_type() != b.get_type()) return "type";
  if (a.get_mode() != b.get_mode()) return "mode";
  if (a.get_text() != b.get_text()) return "text";
  if (a.get_order_id() != b.get_order_id()) return "order_id";
  if (a.get_order_status() != b.get_order_status()) return "order_status";
  if (a.get_item_id() != b.get_item_id()) return "item_id";
  if (a.get_item_status() != b.get_item_status()) return "item_status";
  return order_difference(a.get_order(), b.get_order());
}

// The message as the decoder must have built it: the decoded type's fields
// taken from msg, every other field at its default.
Message with_carried_fields_only(const Message& msg) {
  const MessageType type = msg.get_type();
  switch (type) {
    case MessageType::LOGIN:
      return Message(type, msg.get_mode(), msg.get_text());
    case MessageType::QUIT:
    case MessageType::OK:
    case MessageType::ERROR:
      return Message(type, msg.get_text());
    case MessageType::ORDER_NEW:
    case MessageType::DISP_ORDER:
      return Message(type, msg.get_order());
    case MessageType::ITEM_UPDATE:
    case MessageType::DISP_ITEM_UPDATE:
      return Message(type, msg.get_order_id(), msg.get_item_id(), msg.get_item_status());
    case MessageType::ORDER_UPDATE:
    case MessageType::DISP_ORDER_UPDATE:
      return Message(type, msg.get_order_id(), msg.get_order_status());
    // Types without a case are taken to carry nothing; one that gains a field needs a case here,
    // or check_decode reports that field as left over.
    default:
      return Message(type);
  }
}

// A message holding an order and every scalar field away from its default,
// so that a decode that leaves anything behind shows.
Message sentinel() {
  auto order = std::make_shared<Order>(77, OrderStatus::IN_PROGRESS);
  order->add_item(std::make_shared<Item>(77, 5, ItemStatus::DONE, "sentinel", 9));
  return Message(MessageType::DISP_ORDER, order);
}

}  // namespace

std::string check_decode(const std::string& input) {
  const Message before = sentinel();
  Message msg = before;
  try {
    Wire::decode(input, msg);
  } catch (const InvalidMessage&) {
    const std::string difference = message_difference(msg, before);
    if (!difference.empty()) return "a refused line changed the message's " + difference;
    return "";
  } catch (const std::exception& e) {
    return std::string("decode threw something other than InvalidMessage: ") + e.what();
  }

  if (msg.get_type() == MessageType::INVALID) return "decode accepted a line as type INVALID";
  // Carried fields are copied from msg itself and so agree; only the others can differ. An OK that
  // kept the sentinel's order, for example, gives "presence of an order".
  const std::string leftover = message_difference(msg, with_carried_fields_only(msg));
  if (!leftover.empty()) return "decode left a field its type does not carry: " + leftover;

  std::string line;
  try {
    Wire::encode(msg, line);
  } catch (const std::exception& e) {
    return std::string("an accepted line did not encode: ") + e.what();
  }
  // Starts from a default message rather than the sentinel, so a decode whose result depends on
  // the target's old contents shows up as a difference.
  Message again;
  try {
    Wire::decode(line, again);
  } catch (const std::exception& e) {
    return "the encoding \"" + line + "\" of an accepted line was refused: " + e.what();
  }
  const std::string difference = message_difference(msg, again);
  if (!difference.empty()) return "encode then decode changed the " + difference + " of " + line;
  const std::string line_again = describe(again);
  if (line_again != line)
    return "encoding is not stable: \"" + line + "\" then \"" + line_again + "\"";
  return "";
}

}  // namespace FuzzChecks
