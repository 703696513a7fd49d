/*
 * Builds the JSON for orders and for changes to them, with times as UTC text in RFC 3339 form. A
 * whole order has the same shape in a list and in a change event, because both go through
 * order_json. Turning the values into text is a separate last step, dump_json.
 */
#include "wire/order_json.h"

#include <time.h>

#include <cstdio>

#include "wire/enum_text.h"

std::string dump_json(const nlohmann::json& value) {
  // An indent of -1 keeps the output on one line. The replace handler puts U+FFFD in place of
  // invalid UTF-8, where the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_rfc3339(Timestamp at) {
  // Floor division, so times before 1970 still get a millisecond in 0..999.
  Timestamp seconds = at / 1000;
  int millis = static_cast<int>(at % 1000);
  // The remainder takes the sign of at: -1 gives second 0 and -1 ms, corrected to second -1 and
  // 999 ms, which prints as 1969-12-31T23:59:59.999Z.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  const time_t whole = static_cast<time_t>(seconds);
  struct tm utc {};
  // Fills the local struct, unlike gmtime, whose shared buffer another thread could overwrite.
  gmtime_r(&whole, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

nlohmann::json time_json(Timestamp at) {
  // A time not reached becomes JSON null, so it can't be mistaken for a date.
  if (at == kNotReached) return nullptr;
  return to_rfc3339(at);
}

nlohmann::json order_json(const Order& order) {
  // Made an array from the start, so that an order without items shows [] and not null.
  nlohmann::json items = nlohmann::json::array();
  for (const auto& item : order.get_items()) {
    items.push_back({{"item_id", item->get_item_id()},
                     {"description", item->get_description_ref()},
                     {"quantity", item->get_quantity()},
                     {"status", to_string(item->get_status())},
                     {"updated_at", time_json(item->get_updated_at())}});
  }
  return {{"order_id", order.get_order_id()},
          {"status", to_string(order.get_status())},
          {"created_at", time_json(order.get_created_at())},
          {"updated_at", time_json(order.get_updated_at())},
          {"items", std::move(items)}};
}

nlohmann::json orders_json(const std::vector<std::shared_ptr<const Order>>& orders) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& order : orders) list.push_back(order_json(*order));
  return {{"orders", std::move(list)}};
}

// Sets name and data only when it returns true; for a type that is no change event both stay as
// they were.
bool change_event_json(const Message& message, Timestamp at, std::string& name,
                       nlohmann::json& data) {
  switch (message.get_type()) {
    case MessageType::DISP_ORDER:
      name = "order";
      // The order carries its own times, so at goes unused here. The message must hold an order,
      // as the pointer is dereferenced unchecked.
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
