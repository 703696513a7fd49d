/*
 * Writes orders and their items as text and reads them back. An order is id, status and items
 * parted by ',', the items parted by ';' and an item's five fields by ':', as in
 * "7,NEW,7:1:NEW:tea:2". Two encoders share this layout: the plain one copies descriptions as they
 * are, the display one replaces reserved characters and adds the notes. Decoding works from the
 * outer separator inwards on views of the input and throws InvalidMessage for malformed text.
 */
#include "wire/order_text.h"

#include <array>
#include <exception>
#include <string_view>

#include "exceptions.h"
#include "wire_internal.h"

namespace {

std::shared_ptr<Item> decode_item_view(std::string_view text) {
  std::array<std::string_view, 5> fields;
  if (!split_exact(text, ':', fields)) {
    throw InvalidMessage("wrong number of fields in encoded Item");
  }
  int order_id = 0;
  int item_id = 0;
  int quantity = 0;
  try {
    order_id = parse_positive_view(fields[0]);
    item_id = parse_positive_view(fields[1]);
    quantity = parse_positive_view(fields[4]);
  } catch (const std::exception&) {
    throw InvalidMessage("invalid int value in encoded Item");
  }
  const ItemStatus status = item_status_from_view(fields[2]);
  if (status == ItemStatus::INVALID) throw InvalidMessage("invalid item status");
  // The description is copied here, as the views last only as long as the caller's text.
  return std::make_shared<Item>(order_id, item_id, status, std::string(fields[3]), quantity);
}

// The look-alike of a character the wire reserves (UTF-8), or nullptr for
// any other character.
const char* look_alike(char c) {
  switch (c) {
    case '|':
      return "\xEF\xBD\x9C";  // U+FF5C FULLWIDTH VERTICAL LINE
    case ',':
      return "\xEF\xBC\x8C";  // U+FF0C FULLWIDTH COMMA
    case ';':
      return "\xEF\xBC\x9B";  // U+FF1B FULLWIDTH SEMICOLON
    case ':':
      return "\xEF\xBC\x9A";  // U+FF1A FULLWIDTH COLON
    default:
      return nullptr;
  }
}

// The length in bytes of each replacement in look_alike. Both the copying and the size count rely
// on it, so a replacement of another length would break them.
constexpr std::size_t kLookAlikeSize = 3;
constexpr std::string_view kNotesOpen = " (";
constexpr std::string_view kNotesBetween = " / ";
constexpr std::string_view kNotesClose = ")";

void append_mapped(std::string_view text, std::string& out) {
  // Going byte by byte is sound for UTF-8: the reserved characters are ASCII, and the bytes of
  // longer sequences all have the top bit set.
  for (char c : text) {
    if (const char* replacement = look_alike(c)) {
      out.append(replacement, kLookAlikeSize);
    } else {
      out.push_back(c);
    }
  }
}

std::size_t mapped_size(std::string_view text) {
  std::size_t size = text.size();
  for (char c : text) {
    // One byte becomes three, a gain of two: "a:b" takes 3 + 2 = 5 bytes.
    if (look_alike(c) != nullptr) size += kLookAlikeSize - 1;
  }
  return size;
}

// The item text of encode_item, with the display's description.
void encode_display_item(const Item& item, std::string& out) {
  // Must keep the field order of encode_item, since both forms share one layout.
  append_int(out, item.get_order_id());
  out.push_back(':');
  append_int(out, item.get_item_id());
  out.push_back(':');
  out.append(text_of(item.get_status()));
  out.push_back(':');
  append_display_description(item, out);
  out.push_back(':');
  append_int(out, item.get_quantity());
}

}  // namespace

// The description "tea" with the notes "hot" and "no milk" becomes "tea (hot / no milk)". Brackets
// and slashes within a note are not escaped, so the result is for reading and not for splitting up
// again.
void append_display_description(const Item& item, std::string& out) {
  append_mapped(item.get_description_ref(), out);
  const auto& notes = item.get_notes();
  for (std::size_t i = 0; i < notes.size(); ++i) {
    out.append(i == 0 ? kNotesOpen : kNotesBetween);
    append_mapped(notes[i], out);
  }
  if (!notes.empty()) out.append(kNotesClose);
}

// Has to equal the number of bytes that append_display_description adds, so any change there is
// needed here too.
std::size_t display_description_size(const Item& item) {
  std::size_t size = mapped_size(item.get_description_ref());
  const auto& notes = item.get_notes();
  // Charges each note for a separator and corrects for the first afterwards. For "tea (hot / no
  // milk)" that is 3 + 6 + 10 = 19, then 2 - 3 + 1 = 0 more; the unsigned 2 - 3 wraps round, and
  // adding 1 brings it back to 0.
  for (const auto& note : notes) size += kNotesBetween.size() + mapped_size(note);
  // The first note has the opening in place of a separator.
  if (!notes.empty()) size += kNotesOpen.size() - kNotesBetween.size() + kNotesClose.size();
  return size;
}

void encode_display_order(const std::shared_ptr<Order>& order, std::string& out) {
  append_int(out, order->get_order_id());
  out.push_back(',');
  out.append(text_of(order->get_status()));
  out.push_back(',');
  bool first = true;
  for (const auto& item : order->get_items()) {
    // Put before each item but the first, so no ';' trails; the decoder would take an empty item
    // after it and refuse the order.
    if (!first) out.push_back(';');
    first = false;
    encode_display_item(*item, out);
  }
}

void encode_item(const std::shared_ptr<Item>& item, std::string& out) {
  append_int(out, item->get_order_id());
  out.push_back(':');
  append_int(out, item->get_item_id());
  out.push_back(':');
  out.append(text_of(item->get_status()));
  out.push_back(':');
  // Copied unchanged, so the description must already be free of the separators, or the text will
  // not decode to the same item.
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
  return decode_item_view(text);
}

std::shared_ptr<Order> decode_order(const std::string& text) {
  return decode_order_view(text);
}

std::shared_ptr<Order> decode_order_view(std::string_view text) {
  std::array<std::string_view, 3> fields;
  if (!split_exact(text, ',', fields)) {
    throw InvalidMessage("wrong number of fields in encoded Order");
  }
  int order_id = 0;
  try {
    order_id = parse_positive_view(fields[0]);
  } catch (const std::exception&) {
    throw InvalidMessage("invalid order id");
  }
  const OrderStatus status = order_status_from_view(fields[1]);
  if (status == OrderStatus::INVALID) {
    throw InvalidMessage(Exception::PeerText{"invalid order status '", std::string(fields[1]), "'"});
  }
  std::string_view items = fields[2];
  // Checked before the loop, which decodes at least one item and would report a malformed item
  // instead.
  if (items.empty()) throw InvalidMessage("order must have at least one item");
  auto order = std::make_shared<Order>(order_id, status);
  // Item texts between ';', in order; n separators give n + 1 texts.
  for (;;) {
    const std::size_t next = items.find(';');
    // Once no ';' is left, next is npos and substr takes the rest. Empty text between two
    // separators still goes to the item decoder, which refuses it.
    order->add_item(decode_item_view(items.substr(0, next)));
    if (next == std::string_view::npos) break;
    items.remove_prefix(next + 1);
  }
  return order;
}
