/*
 * Turns a Message into one '|'-separated line and back. Encoding writes the type text and then the
 * fields that the type carries; decoding settles the type and the number of fields first, and only
 * then hands views of the line to the decoder for that type. The field count, the writing switch
 * and the reading switch must agree for each type, so a new type has to be added to all of them.
 * Malformed input is reported as InvalidMessage.
 */
#include "wire/codec.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <exception>
#include <string_view>

#include "exceptions.h"
#include "wire/order_text.h"
#include "wire_internal.h"

namespace Wire {

namespace {

// Number of '|'-separated fields of each type's line, the type text included.
std::size_t field_count(MessageType type) {
  // Has no default, so a compiler that checks switches can point out a type left out here. The 0
  // for INVALID matches no line, since a line has at least one field.
  switch (type) {
    case MessageType::LOGIN:
    case MessageType::ORDER_UPDATE:
    case MessageType::DISP_ORDER_UPDATE:
      return 3;
    case MessageType::QUIT:
    case MessageType::OK:
    case MessageType::ERROR:
    case MessageType::ORDER_NEW:
    case MessageType::DISP_ORDER:
      return 2;
    case MessageType::ITEM_UPDATE:
    case MessageType::DISP_ITEM_UPDATE:
      return 4;
    case MessageType::DISP_HEARTBEAT:
      return 1;
    case MessageType::INVALID:
      break;
  }
  return 0;
}

// Types listed here get the order checks in encode before append_fields uses the order.
bool carries_order(MessageType type) {
  return type == MessageType::ORDER_NEW || type == MessageType::DISP_ORDER;
}

void append_field(std::string& out, const std::string& field) {
  out.push_back('|');
  out.append(field);
}

void append_field(std::string& out, int field) {
  out.push_back('|');
  append_int(out, field);
}

// Writes the fields in the order in which decode_fields reads them by index. A heartbeat adds
// nothing, so its line is the bare type text.
void append_fields(const Message& msg, std::string& out) {
  switch (msg.get_type()) {
    case MessageType::LOGIN:
      append_field(out, text_of(msg.get_mode()));
      append_field(out, msg.get_text());
      break;
    case MessageType::QUIT:
    case MessageType::OK:
    case MessageType::ERROR:
      append_field(out, msg.get_text());
      break;
    case MessageType::ORDER_NEW:
      out.push_back('|');
      encode_order(msg.get_order(), out);
      break;
    case MessageType::DISP_ORDER:
      out.push_back('|');
      // The display form replaces reserved characters in descriptions and notes, so a '|' in them
      // cannot add a field to this line.
      encode_display_order(msg.get_order(), out);
      break;
    case MessageType::ITEM_UPDATE:
    case MessageType::DISP_ITEM_UPDATE:
      append_field(out, msg.get_order_id());
      append_field(out, msg.get_item_id());
      append_field(out, text_of(msg.get_item_status()));
      break;
    case MessageType::ORDER_UPDATE:
    case MessageType::DISP_ORDER_UPDATE:
      append_field(out, msg.get_order_id());
      append_field(out, text_of(msg.get_order_status()));
      break;
    case MessageType::DISP_HEARTBEAT:
    case MessageType::INVALID:
      break;
  }
}

// The '|'-separated fields of a line; no type has more than four.
using Fields = std::array<std::string_view, 4>;

// Relies on decode having matched the field count, so that fields 1 to 3 are filled.
Message decode_item_update(MessageType type, const Fields& fields) {
  int order_id = 0;
  int item_id = 0;
  try {
    order_id = parse_positive_view(fields[1]);
    item_id = parse_positive_view(fields[2]);
  } catch (const std::exception&) {
    throw InvalidMessage("invalid int value in encoded message");
  }
  const ItemStatus status = item_status_from_view(fields[3]);
  // The text "INVALID" is in the table too and maps to this value, so it is refused just like an
  // unknown word.
  if (status == ItemStatus::INVALID) throw InvalidMessage("invalid item status");
  return Message(type, order_id, item_id, status);
}

Message decode_order_update(MessageType type, const Fields& fields) {
  int order_id = 0;
  try {
    order_id = parse_positive_view(fields[1]);
  } catch (const std::exception&) {
    throw InvalidMessage("invalid order id");
  }
  const OrderStatus status = order_status_from_view(fields[2]);
  if (status == OrderStatus::INVALID) throw InvalidMessage("invalid order status");
  return Message(type, order_id, status);
}

Message decode_login(MessageType type, const Fields& fields) {
  const ClientMode mode = client_mode_from_view(fields[1]);
  if (mode == ClientMode::INVALID) {
    throw InvalidMessage("invalid client mode in " + std::string(fields[0]) + " message");
  }
  // The text is copied because the views end with the input line, while the message may outlive
  // it.
  return Message(type, mode, std::string(fields[2]));
}

Message decode_fields(MessageType type, const Fields& fields) {
  switch (type) {
    case MessageType::LOGIN:
      return decode_login(type, fields);
    case MessageType::QUIT:
    case MessageType::OK:
    case MessageType::ERROR:
      return Message(type, std::string(fields[1]));
    case MessageType::ORDER_NEW:
    case MessageType::DISP_ORDER:
      return Message(type, decode_order_view(fields[1]));
    case MessageType::ITEM_UPDATE:
    case MessageType::DISP_ITEM_UPDATE:
      return decode_item_update(type, fields);
    case MessageType::ORDER_UPDATE:
    case MessageType::DISP_ORDER_UPDATE:
      return decode_order_update(type, fields);
    case MessageType::DISP_HEARTBEAT:
    case MessageType::INVALID:
      break;
  }
  return Message(type);
}

}  // namespace

// Appends to out without clearing it, so a caller can gather several messages in one string. An
// order without items is refused before anything is written.
void encode(const Message& msg, std::string& out) {
  assert(msg.get_type() != MessageType::INVALID);
  if (carries_order(msg.get_type())) {
    assert(msg.get_order());
    if (msg.get_order()->num_items() == 0) {
      throw InvalidMessage("order must have at least one item");
    }
  }
  const std::string::size_type old_size = out.size();
  try {
    out.append(text_of(msg.get_type()));
    append_fields(msg, out);
  } catch (...) {
    // Only allocation can fail here; keep the caller's text as it was.
    out.resize(old_size);
    throw;
  }
}

void decode(const std::string& in, Message& msg) {
  if (in.empty()) throw InvalidMessage("empty message");
  const std::string_view line(in);
  // The line has one more field than separators; field 0 is the type.
  const std::size_t count = static_cast<std::size_t>(std::count(in.begin(), in.end(), '|')) + 1;
  // Without a '|', find returns npos and substr takes the whole line, as for a heartbeat.
  const std::string_view type_text = line.substr(0, line.find('|'));
  const MessageType type = message_type_from_view(type_text);
  if (type == MessageType::INVALID) {
    throw InvalidMessage(Exception::PeerText{"invalid message type ", std::string(type_text), ""});
  }
  // This check also keeps the loop below within the four places of Fields. "ITEM_UPDATE|7|2|DONE"
  // has three separators and so the four fields required, while "QUIT|a|b" has three fields
  // against two and is refused: a '|' inside a text is not supported.
  if (count != field_count(type)) {
    throw InvalidMessage("incorrect number of fields for " + std::string(type_text) + " message");
  }
  Fields fields;
  std::string_view rest = line;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t next = rest.find('|');
    fields[i] = rest.substr(0, next);
    // The last field has no separator after it, so rest then stays as it is and the loop ends by
    // count.
    if (next != std::string_view::npos) rest.remove_prefix(next + 1);
  }
  // Built aside and moved in, so a failure leaves msg as it was.
  msg = decode_fields(type, fields);
}

}  // namespace Wire
