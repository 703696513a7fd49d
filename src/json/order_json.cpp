/*
 * Converts orders, items and change events to JSON, and order JSON back into objects.
 * order_from_json() reads through small member readers that end in bad_order(), so faulty input
 * throws InvalidMessage instead of giving a partial order; order_json() writes the members it
 * reads. Times are milliseconds since 1970 inside and 24-character UTC text outside, with null for
 * kNotReached. change_event_json() picks an event's name and data from the message type, and an
 * amendment can alter both.
 */
#include "json/order_json.h"

#include <time.h>

#include <climits>
#include <cstdio>
#include <string_view>
#include <vector>

#include "exceptions.h"
#include "wire/enum_text.h"

std::string dump_json(const nlohmann::json& value) {
  // Compact output on one line, with non-ASCII characters left as they are. Invalid UTF-8 becomes
  // the replacement character; the default handler would throw on it.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_rfc3339(Timestamp at) {
  // Floor division, so times before 1970 still get a millisecond in 0..999.
  Timestamp seconds = at / 1000;
  // The remainder takes the sign of the dividend: for -1 it is -1, which becomes 999 with seconds
  // at -1, giving 1969-12-31T23:59:59.999Z.
  int millis = static_cast<int>(at % 1000);
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  const time_t whole = static_cast<time_t>(seconds);
  struct tm utc {};
  gmtime_r(&whole, &utc);
  char text[80];
  // %04d sets a least width, so a year beyond 9999 makes the text longer than 24 characters, and
  // from_rfc3339() will not read it back.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

nlohmann::json time_json(Timestamp at) {
  // time_member() turns this null back into kNotReached.
  if (at == kNotReached) return nullptr;
  return to_rfc3339(at);
}

bool from_rfc3339(const std::string& text, Timestamp& at) {
  // Exactly the form to_rfc3339 writes: 24 characters.
  static const char kPattern[] = "dddd-dd-ddTdd:dd:dd.dddZ";
  // sizeof counts the closing zero byte of the pattern, hence the 1.
  if (text.size() != sizeof kPattern - 1) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // After this loop the number fields hold digits only, so the stoi calls below cannot throw or
    // meet a sign or a space.
    if (kPattern[i] == 'd' ? !digit : text[i] != kPattern[i]) return false;
  }
  const auto number = [&](std::size_t from, std::size_t length) {
    return std::stoi(text.substr(from, length));
  };
  struct tm utc {};
  // struct tm counts years from 1900 and months from 0.
  utc.tm_year = number(0, 4) - 1900;
  utc.tm_mon = number(5, 2) - 1;
  utc.tm_mday = number(8, 2);
  utc.tm_hour = number(11, 2);
  utc.tm_min = number(14, 2);
  utc.tm_sec = number(17, 2);
  // A leap second written as 60 is refused too; timegm would carry it into the next minute.
  if (utc.tm_mon > 11 || utc.tm_mday < 1 || utc.tm_hour > 23 || utc.tm_min > 59 ||
      utc.tm_sec > 59) {
    return false;
  }
  // timegm rewrites its argument, so it gets a copy to compare with. 2026-02-30 comes back as 2
  // March, and month 00, which is -1 here, comes back as December, so both are refused.
  struct tm check = utc;
  const time_t seconds = timegm(&check);
  // timegm normalises a day past the month's end; such a date is not valid.
  if (check.tm_mday != utc.tm_mday || check.tm_mon != utc.tm_mon) return false;
  // The caller's value is written only here; after a false result it is unchanged. The
  // milliseconds are added even before 1970: second -1 with .999 gives -1, the reverse of
  // to_rfc3339().
  at = static_cast<Timestamp>(seconds) * 1000 + number(20, 3);
  return true;
}

namespace {

// Because this does not return, callers may go on to use the value right after their check.
[[noreturn]] void bad_order(const std::string& what) {
  throw InvalidMessage("invalid order JSON: " + what);
}

const nlohmann::json& member(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end()) bad_order(std::string("no ") + name);
  return *found;
}

int positive_member(const nlohmann::json& object, const char* name) {
  const nlohmann::json& value = member(object, name);
  // The type is tested first, since get() on a string would throw the library's own exception. 1.0
  // is refused as a floating-point number, and an unsigned value too large for long long turns
  // negative and fails the lower bound.
  if (!value.is_number_integer() || value.get<long long>() < 1 ||
      value.get<long long>() > INT_MAX) {
    bad_order(std::string(name) + " must be a whole number from 1 to 2147483647");
  }
  return static_cast<int>(value.get<long long>());
}

// The result refers to the string inside the JSON, which must outlive it.
const std::string& text_member(const nlohmann::json& object, const char* name) {
  const nlohmann::json& value = member(object, name);
  if (!value.is_string()) bad_order(std::string(name) + " must be a string");
  return value.get_ref<const std::string&>();
}

Timestamp time_member(const nlohmann::json& object, const char* name) {
  const nlohmann::json& value = member(object, name);
  // Null is a valid time, but a missing member is an error, thrown by member().
  if (value.is_null()) return kNotReached;
  Timestamp at = kNotReached;
  if (!value.is_string() || !from_rfc3339(value.get_ref<const std::string&>(), at)) {
    bad_order(std::string(name) + " must be null or a time like 2026-12-24T09:00:00.123Z");
  }
  return at;
}

// The text of an optional member: "" when it is missing.
std::string optional_text(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end()) return {};
  // A member that is present but null is no string and is refused; only leaving it out counts as
  // missing.
  if (!found->is_string()) bad_order(std::string(name) + " must be a string");
  return found->get<std::string>();
}

std::vector<std::string> notes_member(const nlohmann::json& item) {
  const auto found = item.find("notes");
  if (found == item.end()) return {};
  if (!found->is_array()) bad_order("notes must be a list of strings");
  std::vector<std::string> notes;
  for (const auto& note : *found) {
    // One entry that is not a string rejects the whole order.
    if (!note.is_string()) bad_order("notes must be a list of strings");
    notes.push_back(note.get<std::string>());
  }
  return notes;
}

OrderDetails details_from_json(const nlohmann::json& order) {
  OrderDetails details;
  details.customer = optional_text(order, "customer");
  details.table = optional_text(order, "table");
  details.source = optional_text(order, "source");
  details.note = optional_text(order, "note");
  const std::string type = optional_text(order, "type");
  // Without a type the default of OrderDetails stays, while an unknown one is an error. Priority
  // below works the same way.
  if (!type.empty()) {
    const auto known = order_type_from_text(type);
    if (!known) bad_order("order type '" + type + "'");
    details.type = *known;
  }
  const std::string priority = optional_text(order, "priority");
  if (!priority.empty()) {
    const auto known = priority_from_text(priority);
    if (!known) bad_order("priority '" + priority + "'");
    details.priority = *known;
  }
  return details;
}

std::shared_ptr<Item> item_from_json(const nlohmann::json& value, int order_id) {
  if (!value.is_object()) bad_order("an item must be an object");
  const int item_id = positive_member(value, "item_id");
  const std::string& description = text_member(value, "description");
  const int quantity = positive_member(value, "quantity");
  const std::string& status_text = text_member(value, "status");
  const ItemStatus status = item_status_from_string(status_text);
  if (status == ItemStatus::INVALID) bad_order("item status '" + status_text + "'");
  auto item = std::make_shared<Item>(order_id, item_id, status, description, quantity);
  item->set_notes(notes_member(value));
  item->set_station(optional_text(value, "station"));
  // The JSON has one time per item, so only the current status receives one; when earlier statuses
  // were reached is not restored.
  item->set_reached_at(status, time_member(value, "updated_at"));
  return item;
}

}  // namespace

void add_details(const OrderDetails& details, nlohmann::json& order) {
  const auto add = [&](const char* name, std::string_view text) {
    // Empty texts are left out, and optional_text() reads a missing member as empty, so they
    // survive the round trip.
    if (!text.empty()) order[name] = std::string(text);
  };
  add("customer", details.customer);
  add("table", details.table);
  add("type", name_of(details.type));
  add("source", details.source);
  add("note", details.note);
  add("priority", name_of(details.priority));
}

std::shared_ptr<Order> order_from_json(const nlohmann::json& value) {
  if (!value.is_object()) bad_order("not an object");
  const int order_id = positive_member(value, "order_id");
  const std::string& status_text = text_member(value, "status");
  const OrderStatus status = order_status_from_string(status_text);
  if (status == OrderStatus::INVALID) bad_order("order status '" + status_text + "'");
  const nlohmann::json& items = member(value, "items");
  // The order itself is built only after this, so an order from JSON has at least one item.
  if (!items.is_array() || items.empty()) bad_order("items must be a list of at least one item");
  auto order = std::make_shared<Order>(order_id, status);
  order->set_details(details_from_json(value));
  order->set_reached_at(OrderStatus::NEW, time_member(value, "created_at"));
  const Timestamp updated = time_member(value, "updated_at");
  // For a NEW order both times share one slot. With created_at set and updated_at null, writing
  // the null would wipe the creation time just stored, so that case is skipped.
  if (status != OrderStatus::NEW || updated != kNotReached) order->set_reached_at(status, updated);
  // If an item is invalid the exception leaves here, and the shared pointer frees the order built
  // so far.
  for (const auto& item : items) order->add_item(item_from_json(item, order_id));
  return order;
}

nlohmann::json order_json(const Order& order) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& item : order.get_items()) {
    nlohmann::json entry = {{"item_id", item->get_item_id()},
                            {"description", item->get_description_ref()},
                            {"quantity", item->get_quantity()},
                            {"status", to_string(item->get_status())},
                            {"updated_at", time_json(item->get_updated_at())}};
    // Notes and station appear only when there are some, as their readers accept a missing member.
    if (!item->get_notes().empty()) entry["notes"] = item->get_notes();
    if (!item->get_station().empty()) entry["station"] = item->get_station();
    items.push_back(std::move(entry));
  }
  nlohmann::json object = {{"order_id", order.get_order_id()},
                           {"status", to_string(order.get_status())},
                           {"created_at", time_json(order.get_created_at())},
                           {"updated_at", time_json(order.get_updated_at())},
                           {"items", std::move(items)}};
  add_details(order.get_details(), object);
  return object;
}

nlohmann::json orders_json(const std::vector<std::shared_ptr<const Order>>& orders) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& order : orders) list.push_back(order_json(*order));
  // The double braces make an object with one key; single braces would make an array of two
  // elements.
  return {{"orders", std::move(list)}};
}

// Returns false for message types that have no event, and leaves name and data untouched then.
bool change_event_json(const Message& message, Timestamp at, std::string& name,
                       nlohmann::json& data) {
  switch (message.get_type()) {
    case MessageType::DISP_ORDER:
      name = "order";
      data = order_json(*message.get_order());
      return true;
    case MessageType::DISP_ITEM_UPDATE:
      name = "item";
      data = {{"order_id", message.get_order_id()},
              {"item_id", message.get_item_id()},
              {"status", to_string(message.get_item_status())},
              {"at", time_json(at)}};
      return true;
    case MessageType::DISP_ORDER_UPDATE:
      name = "order_status";
      data = {{"order_id", message.get_order_id()},
              {"status", to_string(message.get_order_status())},
              {"at", time_json(at)}};
      return true;
    default:
      return false;
  }
}

// A correction keeps the plain event and adds a flag, while recall and void replace name and data.
// A recall needs a DISP_ORDER message because it sends the whole order again; a void needs
// DISP_ORDER_UPDATE and reports the reason in place of a status. With the wrong message type the
// result is false.
bool change_event_json(const Message& message, Timestamp at, const Amendment* amendment,
                       std::string& name, nlohmann::json& data) {
  if (amendment == nullptr) return change_event_json(message, at, name, data);
  switch (amendment->kind) {
    case Amendment::Kind::CORRECTION:
      if (!change_event_json(message, at, name, data)) return false;
      data["correction"] = true;
      return true;
    case Amendment::Kind::RECALL:
      if (message.get_type() != MessageType::DISP_ORDER) return false;
      name = "recall";
      data = order_json(*message.get_order());
      data["recalled_at"] = time_json(at);
      return true;
    case Amendment::Kind::VOID:
      if (message.get_type() != MessageType::DISP_ORDER_UPDATE) return false;
      name = "void";
      data = {{"order_id", message.get_order_id()}, {"reason", amendment->reason}, {"at", time_json(at)}};
      return true;
  }
  return false;  // not reached: every kind is listed above
}

nlohmann::json delivered_orders_json(
    const std::vector<std::pair<std::shared_ptr<const Order>, Timestamp>>& deliveries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [order, delivered_at] : deliveries) {
    nlohmann::json entry = order_json(*order);
    // The delivery time comes from the pair, not from the order, so it is added to the finished
    // entry.
    entry["delivered_at"] = time_json(delivered_at);
    list.push_back(std::move(entry));
  }
  return {{"orders", std::move(list)}};
}
