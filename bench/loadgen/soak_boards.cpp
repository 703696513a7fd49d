/*
 * Turns JSON into boards of orders and reports in words the first place where a board and the
 * server's table disagree. parse_table fills the table that the three comparisons read. A
 * StreamBoard gets its orders from one snapshot and is then changed in place by events with
 * consecutive ids, so apply must see them in stream order, snapshot first. Failures come back as
 * text: exceptions thrown while an event is read are caught in apply, and an empty string from a
 * comparison means that no difference was found.
 */
#include "soak_boards.h"

#include <exception>
#include <set>

#include "json/order_json.h"
#include "model/timestamp.h"
#include "wire/enum_text.h"
#include "wire/order_text.h"

namespace {

constexpr std::size_t kShownBytes = 400;

std::string shown(const nlohmann::json& value) {
  std::string text = value.dump();
  // Keeps a failure message readable: a dump of 1000 bytes becomes its first 400 plus "...", while
  // one of exactly 400 is shown whole.
  if (text.size() > kShownBytes) text = text.substr(0, kShownBytes) + "...";
  return text;
}

std::string order_name(int id) { return "order " + std::to_string(id); }

// Times of the stream's order that the stream could not know are left out
// of both objects.
void leave_out_unknown_times(nlohmann::json& board, nlohmann::json& table) {
  // Whether a time is unknown is decided by the board alone, by a null there. A time missing only
  // from the table stays in the board's object and so still shows up as a difference.
  if (board.contains("updated_at") && board["updated_at"].is_null()) {
    board.erase("updated_at");
    table.erase("updated_at");
  }
  nlohmann::json& items = board["items"];
  nlohmann::json& table_items = table["items"];
  // Items are paired by position, which means nothing when the counts differ. Both objects then
  // keep their item times, and the unequal lists make the caller's comparison fail anyway.
  if (!table_items.is_array() || table_items.size() != items.size()) return;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].contains("updated_at") && items[i]["updated_at"].is_null()) {
      items[i].erase("updated_at");
      if (table_items[i].is_object()) table_items[i].erase("updated_at");
    }
  }
}

Timestamp time_of(const nlohmann::json& data) {
  // The starting value never leaves this function: either the parse succeeds or the throw below
  // ends the call, and apply turns that into a failed event.
  Timestamp at = kNotReached;
  if (!from_rfc3339(data.at("at").get<std::string>(), at))
    throw std::invalid_argument("time " + data.at("at").dump());
  return at;
}

bool is_correction(const nlohmann::json& data) {
  // The type is tested before get<bool>, which throws on other types. A missing, null or
  // non-boolean field therefore counts as an ordinary forward step.
  return data.contains("correction") && data["correction"].is_boolean() &&
         data["correction"].get<bool>();
}

// The board's orders whose ids the table lacks: the first one, in words.
std::string extra_on_board(const Display::Board& board, const OrderTable& table) {
  for (const Display::BoardOrder* order : board.oldest_first()) {
    if (!table.count(order->order_id)) return order_name(order->order_id) + " is on the board, not in the table";
  }
  return "";
}

}  // namespace

bool parse_table(const std::string& body, OrderTable& table, std::string& why) {
  // Clearing first means that nothing from an earlier body survives. After a false return the
  // table may hold the orders read before the bad one, so it should be used only on true.
  table.clear();
  // With exceptions switched off, malformed text yields a discarded value, which the check below
  // turns into a false return.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("orders") ||
      !json["orders"].is_array()) {
    why = "not a table of orders: " + body.substr(0, kShownBytes);
    return false;
  }
  for (const auto& order : json["orders"]) {
    if (!order.is_object() || !order.contains("order_id") || !order["order_id"].is_number_integer()) {
      why = "an order without its id: " + shown(order);
      return false;
    }
    // If an id occurs twice in the body, the later object replaces the earlier one.
    table[order["order_id"].get<int>()] = order;
  }
  return true;
}

StreamBoard::StreamBoard(const StreamBoard& other)
    : last_id_(other.last_id_), has_snapshot_(other.has_snapshot_) {
  // Copying the map itself would share the Order objects through their pointers, and apply_change
  // modifies those in place. Cloning each one keeps the copy fixed.
  for (const auto& [id, order] : other.orders_) orders_[id] = std::make_shared<Order>(*order);
}

bool StreamBoard::apply(const std::string& name, std::uint64_t id, const std::string& data,
                        std::string& why) {
  const auto json = nlohmann::json::parse(data, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    why = "event " + name + " " + std::to_string(id) + ": data is not a JSON object";
    return false;
  }
  if (name == "snapshot") {
    if (has_snapshot_) {
      why = "a second snapshot on one stream";
      return false;
    }
    try {
      for (const auto& order : json.at("orders")) {
        auto parsed = order_from_json(order);
        orders_[parsed->get_order_id()] = parsed;
      }
    } catch (const std::exception& e) {
      why = std::string("snapshot: ") + e.what();
      return false;
    }
    // Set only once the whole list has been parsed. A snapshot that throws halfway leaves the flag
    // false, so the changes after it are refused.
    has_snapshot_ = true;
    last_id_ = id;
    return true;
  }
  if (!has_snapshot_) {
    why = "event " + name + " before the snapshot";
    return false;
  }
  // The snapshot's id is the starting point: after a snapshot with id 40 the next event must be
  // 41. If 43 comes instead, last_id_ stays 40 and 44 is refused too, so one gap makes the later
  // events fail as well.
  if (id != last_id_ + 1) {
    why = "event " + name + " " + std::to_string(id) + " after " + std::to_string(last_id_);
    return false;
  }
  // Moved on before the change is tried, so that an event which fails to apply counts as seen and
  // the next one is not also reported as a gap.
  last_id_ = id;
  try {
    return apply_change(name, json, why);
  } catch (const std::exception& e) {
    why = "event " + name + " " + std::to_string(id) + ": " + e.what();
    return false;
  }
}

bool StreamBoard::apply_change(const std::string& name, const nlohmann::json& data,
                               std::string& why) {
  if (name == "order" || name == "recall") {
    auto order = order_from_json(data);
    // emplace leaves an existing order untouched, so a repeated order or recall is reported
    // without overwriting what the board holds. A recall can succeed after a delivery because
    // delivery erased the order.
    if (!orders_.emplace(order->get_order_id(), order).second) {
      why = name + " event for " + order_name(order->get_order_id()) + ", already on the board";
      return false;
    }
    return true;
  }
  if (name != "item" && name != "order_status" && name != "void") return true;
  const int id = data.at("order_id").get<int>();
  auto it = orders_.find(id);
  if (it == orders_.end()) {
    why = name + " event for " + order_name(id) + ", not on the board";
    return false;
  }
  Order& order = *it->second;
  // Handled before status is read, because at() would throw for a void that carries none.
  if (name == "void") {
    orders_.erase(it);
    return true;
  }
  const std::string status = data.at("status").get<std::string>();
  if (name == "item") {
    const int item_id = data.at("item_id").get<int>();
    auto item = order.find_item(item_id);
    if (!item) {
      why = "item event for " + order_name(id) + " item " + std::to_string(item_id) + ", not on the board";
      return false;
    }
    const ItemStatus to = item_status_from_string(status);
    if (is_correction(data)) {
      // A correction needs no "at" field, since no new time is recorded. A forward step without a
      // readable one throws from time_of.
      item->take_back_to(to);
    } else {
      item->set_status(to);
      item->set_reached_at(to, time_of(data));
    }
    return true;
  }
  const OrderStatus to = order_status_from_string(status);
  // Tested before the correction flag and without reading a time: a delivered order leaves the
  // board, so there is nothing left to stamp.
  if (to == OrderStatus::DELIVERED) {
    orders_.erase(it);
  } else if (is_correction(data)) {
    order.take_back_to(to);
  } else {
    order.set_status(to);
    order.set_reached_at(to, time_of(data));
  }
  return true;
}

std::string display_differs(const Display::Board& board, const OrderTable& table) {
  for (const auto& [id, object] : table) {
    const Display::BoardOrder* got = board.find(id);
    if (got == nullptr) return order_name(id) + " is in the table, not on the board";
    std::shared_ptr<Order> want;
    try {
      // The table's object goes through the same parser as stream orders. One that cannot be
      // parsed is reported as a difference instead of ending the run.
      want = order_from_json(object);
    } catch (const std::exception& e) {
      return order_name(id) + " of the table: " + e.what();
    }
    if (got->status != want->get_status()) {
      return order_name(id) + ": board " + to_string(got->status) + ", table " +
             to_string(want->get_status());
    }
    if (got->items.size() != want->get_items().size()) return order_name(id) + ": another number of items";
    // Items are compared position by position, so the same items in another order count as a
    // difference.
    for (std::size_t i = 0; i < got->items.size(); ++i) {
      const Item& item = *want->get_items()[i];
      Display::BoardItem expected;
      expected.item_id = item.get_item_id();
      // Builds the text from the table's item in the form a display shows, so that both sides can
      // be compared as plain strings.
      append_display_description(item, expected.description);
      expected.quantity = item.get_quantity();
      expected.status = item.get_status();
      const Display::BoardItem& seen = got->items[i];
      if (!(seen == expected)) {
        return order_name(id) + " item " + std::to_string(expected.item_id) + ": board " +
               std::to_string(seen.item_id) + " '" + seen.description + "' x" +
               std::to_string(seen.quantity) + " " + to_string(seen.status) + ", table '" +
               expected.description + "' x" + std::to_string(expected.quantity) + " " +
               to_string(expected.status);
      }
    }
  }
  // The loop has found every table id on the board, so unequal sizes can only mean that the board
  // holds more.
  if (static_cast<std::size_t>(board.size()) != table.size()) return extra_on_board(board, table);
  return "";
}

std::string stream_differs(const StreamBoard& board, const OrderTable& table) {
  for (const auto& [id, object] : table) {
    auto it = board.orders().find(id);
    if (it == board.orders().end()) return order_name(id) + " is in the table, not on the stream's board";
    nlohmann::json seen = order_json(*it->second);
    // Copied because the next call erases fields, and the table must stay intact for other
    // comparisons.
    nlohmann::json want = object;
    leave_out_unknown_times(seen, want);
    if (seen != want) return order_name(id) + ": stream " + shown(seen) + ", table " + shown(want);
  }
  for (const auto& [id, order] : board.orders()) {
    if (!table.count(id)) return order_name(id) + " is on the stream's board, not in the table";
  }
  return "";
}

std::string bucket_differs(const std::map<std::string, std::string>& bucket,
                           const OrderTable& table) {
  for (const auto& [id, object] : table) {
    auto it = bucket.find(std::to_string(id));
    if (it == bucket.end()) return order_name(id) + " is in the table, not in the bucket";
    const auto seen = nlohmann::json::parse(it->second, nullptr, false);
    if (seen != object) return order_name(id) + ": bucket " + it->second.substr(0, kShownBytes) + ", table " + shown(object);
  }
  // Every table id has a key by now, so equal sizes rule out extras. With order 7 in the table and
  // keys "7" and "07" in the bucket, the sizes are 1 and 2, and the search below names "07".
  if (bucket.size() == table.size()) return "";
  std::set<std::string> keys;
  for (const auto& entry : table) keys.insert(std::to_string(entry.first));
  for (const auto& entry : bucket) {
    if (!keys.count(entry.first)) return "key " + entry.first + " is in the bucket, not in the table";
  }
  return "";
}
