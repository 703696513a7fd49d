#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "message.h"
#include "model/order.h"
#include "model/timestamp.h"

// The JSON shapes of the open orders and of their changes, as the web API,
// its event stream and the bridges carry them (docs/api.md). Pure functions
// of their arguments; thread-safe.

// value as compact JSON text. Peer text may hold invalid UTF-8: such bytes
// become U+FFFD instead of failing the whole document.
std::string dump_json(const nlohmann::json& value);
// The same for a document whose objects keep their keys in insertion order.
std::string dump_json(const nlohmann::ordered_json& value);

// at in RFC 3339, UTC, milliseconds: "2026-12-24T09:00:00.123Z".
std::string to_rfc3339(Timestamp at);

// at as a JSON string, or null for kNotReached.
nlohmann::json time_json(Timestamp at);

// {"order_id","status","created_at","updated_at","items":[{"item_id",
// "description","quantity","status","updated_at"}, ...]}
nlohmann::json order_json(const Order& order);

// {"orders":[...]}, in the given order (callers pass the oldest first).
nlohmann::json orders_json(const std::vector<std::shared_ptr<const Order>>& orders);

// The event of a display message that happened at `at`:
//   DISP_ORDER        -> "order",        the order object
//   DISP_ITEM_UPDATE  -> "item",         {"order_id","item_id","status","at"}
//   DISP_ORDER_UPDATE -> "order_status", {"order_id","status","at"}
// Returns false, leaving name and data alone, for any other message type.
bool change_event_json(const Message& message, Timestamp at, std::string& name,
                       nlohmann::json& data);
