/*
 * Turns board changes and connection events into lines of plain text or compact JSON, and formats
 * the local time that goes with them. For a change, both forms choose by kind: an added or
 * replaced order is read whole from the board, while the other kinds shown carry their own values.
 * So the board passed in must already have the change applied. A kind with nothing to show gives
 * an empty string, which callers must not take for a line. JSON events are built without a time,
 * and json_line puts it in front.
 */
#include "display/event_text.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "util/escape.h"
#include "wire/enum_text.h"
#include "json/order_json.h"

namespace Display {

std::string order_text(const BoardOrder& order) {
  std::string text = "order " + std::to_string(order.order_id) + " " + to_string(order.status);
  // The first item follows a colon, later ones a semicolon; an order without items ends after its
  // status.
  const char* separator = ": ";
  for (const auto& item : order.items) {
    text += separator;
    // A description is peer text: escaped, it cannot forge a second line
    // or send the terminal an escape sequence.
    text += std::to_string(item.item_id) + " " + Util::escape(item.description) + " x" +
            std::to_string(item.quantity) + " " + to_string(item.status);
    separator = "; ";
  }
  return text;
}

std::string change_text(const Change& change, const Board& board) {
  switch (change.kind) {
    case ChangeKind::ORDER_ADDED:
    case ChangeKind::ORDER_REPLACED:
      return order_text(*board.find(change.order_id));
    case ChangeKind::ITEM_CHANGED:
      return "item " + std::to_string(change.order_id) + "/" + std::to_string(change.item_id) +
             " " + to_string(change.item_status);
    case ChangeKind::ORDER_CHANGED:
    case ChangeKind::ORDER_REMOVED:
    case ChangeKind::ORDER_LEFT:
      return "order " + std::to_string(change.order_id) + " " + to_string(change.order_status);
    default:
      return "";
  }
}

namespace {

nlohmann::ordered_json order_event(const BoardOrder& order) {
  // Made an array at once: a default value is null, and an order without items must give [].
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& item : order.items) {
    items.push_back({{"item_id", item.item_id},
                     {"description", item.description},
                     {"quantity", item.quantity},
                     {"status", to_string(item.status)}});
  }
  return {{"event", "order"},
          {"order_id", order.order_id},
          {"status", to_string(order.status)},
          {"items", std::move(items)}};
}

// An object of "time" and then event's fields in their order, compact.
std::string json_line(const std::string& time, const nlohmann::ordered_json& event) {
  nlohmann::ordered_json line = {{"time", time}};
  // ordered_json keeps insertion order and update appends new keys, so the time stays first.
  line.update(event);
  return dump_json(line);
}

nlohmann::ordered_json change_event(const Change& change, const Board& board) {
  switch (change.kind) {
    case ChangeKind::ORDER_ADDED:
    case ChangeKind::ORDER_REPLACED:
      return order_event(*board.find(change.order_id));
    case ChangeKind::ITEM_CHANGED:
      return {{"event", "item"},
              {"order_id", change.order_id},
              {"item_id", change.item_id},
              {"status", to_string(change.item_status)}};
    case ChangeKind::ORDER_CHANGED:
    case ChangeKind::ORDER_REMOVED:
    case ChangeKind::ORDER_LEFT:
      return {{"event", "order_status"},
              {"order_id", change.order_id},
              {"status", to_string(change.order_status)}};
    default:
      // Becomes a JSON null, which change_json tests for and turns into an empty string.
      return nullptr;
  }
}

}  // namespace

std::string change_json(const Change& change, const Board& board, const std::string& time) {
  const nlohmann::ordered_json event = change_event(change, board);
  return event.is_null() ? "" : json_line(time, event);
}

std::string connected_json(const std::string& time, const std::string& server,
                           const std::string& station) {
  nlohmann::ordered_json event = {{"event", "connected"}, {"server", server}};
  if (!station.empty()) event["station"] = station;
  return json_line(time, event);
}

std::string lost_json(const std::string& time, bool dead, const std::string& reason,
                      bool reconnecting) {
  return json_line(time, {{"event", dead ? "connection_dead" : "connection_lost"},
                          {"reason", reason},
                          {"reconnecting", reconnecting}});
}

std::string waiting_json(const std::string& time, const std::string& reason) {
  return json_line(time, {{"event", "waiting"}, {"reason", reason}});
}

namespace {

std::string local_text(std::time_t when, const char* format) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[64];
  // strftime returns 0 when the text does not fit, which gives an empty string.
  std::size_t size = std::strftime(text, sizeof text, format, &local);
  return std::string(text, size);
}

// "+05:30" from strftime's "+0530".
std::string utc_offset(std::time_t when) {
  std::string offset = local_text(when, "%z");
  // Any other length, such as the empty text of an unknown zone, is passed on unchanged.
  if (offset.size() == 5) offset.insert(3, ":");
  return offset;
}

}  // namespace

std::string clock_text(std::time_t when) {
  return local_text(when, "%H:%M:%S");
}

std::string rfc3339_local(std::time_t when) {
  return local_text(when, "%Y-%m-%dT%H:%M:%S") + utc_offset(when);
}

std::vector<std::string> DatedLines::lines(std::time_t when, const std::string& text) {
  std::vector<std::string> result;
  std::string clock = clock_text(when);
  std::string date = local_text(when, "%Y-%m-%d") + " UTC" + utc_offset(when);
  // The UTC offset is part of the compared text, so a daylight saving change also brings a date
  // line, even within one day. last_date lasts between calls, so one object has to serve a whole
  // log: at 00:00:03 on a new day the result is a date line and then the text, both stamped
  // 00:00:03, and the next call that day gives the text alone.
  if (date != last_date) {
    result.push_back(clock + " date " + date);
    last_date = date;
  }
  result.push_back(clock + " " + text);
  return result;
}

}  // namespace Display
