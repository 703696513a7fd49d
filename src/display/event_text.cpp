#include "display/event_text.h"

#include <cstdio>
#include <ctime>

#include "util/escape.h"
#include "wire/enum_text.h"

namespace Display {

std::string order_text(const BoardOrder& order) {
  std::string text = "order " + std::to_string(order.order_id) + " " + to_string(order.status);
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
      return "order " + std::to_string(change.order_id) + " " + to_string(change.order_status);
    default:
      return "";
  }
}

namespace {

std::string json_item(const BoardItem& item) {
  return "{\"item_id\":" + std::to_string(item.item_id) +
         ",\"description\":" + json_string(item.description) +
         ",\"quantity\":" + std::to_string(item.quantity) + ",\"status\":\"" +
         to_string(item.status) + "\"}";
}

std::string json_order(const BoardOrder& order) {
  std::string text = "\"event\":\"order\",\"order_id\":" + std::to_string(order.order_id) +
                     ",\"status\":\"" + to_string(order.status) + "\",\"items\":[";
  const char* separator = "";
  for (const auto& item : order.items) {
    text += separator + json_item(item);
    separator = ",";
  }
  return text + "]";
}

}  // namespace

std::string change_json(const Change& change, const Board& board, const std::string& time) {
  std::string body;
  switch (change.kind) {
    case ChangeKind::ORDER_ADDED:
    case ChangeKind::ORDER_REPLACED:
      body = json_order(*board.find(change.order_id));
      break;
    case ChangeKind::ITEM_CHANGED:
      body = "\"event\":\"item\",\"order_id\":" + std::to_string(change.order_id) +
             ",\"item_id\":" + std::to_string(change.item_id) + ",\"status\":\"" +
             to_string(change.item_status) + "\"";
      break;
    case ChangeKind::ORDER_CHANGED:
    case ChangeKind::ORDER_REMOVED:
      body = "\"event\":\"order_status\",\"order_id\":" + std::to_string(change.order_id) +
             ",\"status\":\"" + to_string(change.order_status) + "\"";
      break;
    default:
      return "";
  }
  return "{\"time\":" + json_string(time) + "," + body + "}";
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string clock_text(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace Display
