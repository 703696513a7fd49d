/*
 * Keeps a copy of the server's open orders, as the event stream tells of them, and turns each
 * event into the messages that bring the board in line. A snapshot replaces the copy; later events
 * change one order in it and show that order again. Whole orders are kept even under a station,
 * because item and status events carry only ids and a status, too little to work out a station's
 * view. Malformed input throws InvalidMessage before the copy is touched.
 */
#include "display/stream_changes.h"

#include <climits>
#include <utility>
#include <nlohmann/json.hpp>

#include "display/bucket_changes.h"
#include "exceptions.h"
#include "wire/enum_text.h"
#include "json/order_json.h"

namespace Display {

namespace {

// Being noreturn, it lets the helpers below end in a call to it without a return value.
[[noreturn]] void bad_event(const std::string& name, const std::string& what) {
  throw InvalidMessage("invalid " + name + " event: " + what);
}

nlohmann::json parsed(const std::string& name, const std::string& data) {
  try {
    nlohmann::json value = nlohmann::json::parse(data);
    // This throws InvalidMessage, which the handler for JSON exceptions lets through, so the
    // reason given here is not replaced by "malformed JSON".
    if (!value.is_object()) bad_event(name, "not an object");
    return value;
  } catch (const nlohmann::json::exception&) {
    bad_event(name, "malformed JSON");
  }
}

int id_member(const std::string& name, const nlohmann::json& value, const char* member) {
  const auto found = value.find(member);
  // The range is checked as long long, before narrowing: 2147483648 is refused rather than wrapped
  // to a negative id. A number written as 3.0 is refused too, since it parses as floating point.
  if (found == value.end() || !found->is_number_integer() || found->get<long long>() < 1 ||
      found->get<long long>() > INT_MAX) {
    bad_event(name, std::string(member) + " must be a whole number from 1 to 2147483647");
  }
  return static_cast<int>(found->get<long long>());
}

std::string status_member(const std::string& name, const nlohmann::json& value) {
  const auto found = value.find("status");
  if (found == value.end() || !found->is_string()) bad_event(name, "status must be a string");
  return found->get<std::string>();
}

std::shared_ptr<Order> order_of(const std::string& name, const nlohmann::json& value) {
  try {
    // An error from the order parser is thrown again with the event's name in front, so the
    // message tells which event was bad.
    return order_from_json(value);
  } catch (const InvalidMessage& e) {
    bad_event(name, e.what());
  }
}

}  // namespace

StreamMirror::StreamMirror(std::string station_) : station(std::move(station_)) {}

std::vector<Message> StreamMirror::snapshot(const std::string& data) {
  const nlohmann::json value = parsed("snapshot", data);
  const auto list = value.find("orders");
  if (list == value.end() || !list->is_array()) bad_event("snapshot", "orders must be a list");
  std::vector<std::shared_ptr<Order>> taken;
  for (const auto& entry : *list) taken.push_back(order_of("snapshot", entry));
  // Cleared only once every entry has parsed: a bad one throws above and leaves the former orders
  // in place.
  orders.clear();
  std::vector<Message> messages;
  for (const auto& order : taken) {
    orders[order->get_order_id()] = order;
    const auto shown = station.empty() ? order : station_view(*order, station);
    // station_view can give null, when there is nothing for the station to show. Without a station
    // a DONE order is still shown; with one, DONE means its work is over. Either way the order
    // stays in the copy, so that a later event can bring it back.
    if (shown && (station.empty() || shown->get_status() != OrderStatus::DONE)) {
      messages.emplace_back(MessageType::DISP_ORDER, shown);
    }
  }
  return messages;
}

std::vector<Message> StreamMirror::event(const std::string& name, const std::string& data,
                                         const Board& board) {
  if (name == "order" || name == "recall") {
    auto order = order_of(name, parsed(name, data));
    orders[order->get_order_id()] = order;
    return show(order, board);
  }
  if (name == "item") return item_event(data, board);
  if (name == "order_status") return status_event(data, board);
  if (name == "void") return removal(id_member(name, parsed(name, data), "order_id"), board);
  // Events of other names give no messages and are not an error.
  return {};
}

std::vector<Message> StreamMirror::removal(int order_id, const Board& board) {
  // An order missing from the copy is passed on as a plain DELIVERED update. A known one is erased
  // first, then its removal is worked out from what the board shows.
  if (orders.erase(order_id) == 0) {
    return {Message(MessageType::DISP_ORDER_UPDATE, order_id, OrderStatus::DELIVERED)};
  }
  return messages_for_removal(board, order_id);
}

std::vector<Message> StreamMirror::item_event(const std::string& data, const Board& board) {
  const nlohmann::json value = parsed("item", data);
  const int order_id = id_member("item", value, "order_id");
  const int item_id = id_member("item", value, "item_id");
  const std::string text = status_member("item", value);
  const ItemStatus status = item_status_from_string(text);
  if (status == ItemStatus::INVALID) bad_event("item", "item status '" + text + "'");
  const auto found = orders.find(order_id);
  const auto item = found == orders.end() ? nullptr : found->second->find_item(item_id);
  // With the order or the item unknown there is nothing to redraw from, so the bare update goes to
  // the board. Otherwise the item changes inside the kept order and the whole order is shown
  // again.
  if (!item) return {Message(MessageType::DISP_ITEM_UPDATE, order_id, item_id, status)};
  item->set_status(status);
  return show(found->second, board);
}

std::vector<Message> StreamMirror::status_event(const std::string& data, const Board& board) {
  const nlohmann::json value = parsed("order_status", data);
  const int order_id = id_member("order_status", value, "order_id");
  const std::string text = status_member("order_status", value);
  const OrderStatus status = order_status_from_string(text);
  if (status == OrderStatus::INVALID) bad_event("order_status", "order status '" + text + "'");
  // Delivered orders are no longer open, so this takes the same path as a void instead of storing
  // the status.
  if (status == OrderStatus::DELIVERED) return removal(order_id, board);
  const auto found = orders.find(order_id);
  if (found == orders.end()) return {Message(MessageType::DISP_ORDER_UPDATE, order_id, status)};
  found->second->set_status(status);
  return show(found->second, board);
}

std::vector<Message> StreamMirror::show(const std::shared_ptr<Order>& order,
                                        const Board& board) const {
  return messages_for_station(board, order, station);
}

}  // namespace Display
