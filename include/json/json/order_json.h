#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "message.h"
#include "model/amendment.h"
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
// "description","quantity","status","updated_at"}, ...]}, and of the
// optional fields only those given: "customer", "table", "type", "source",
// "note", "priority" of the order, "notes" (a list of strings) and
// "station" of each item. The true texts: TCP's character rules do not
// apply here.
nlohmann::json order_json(const Order& order);

// Adds the given fields of details ("customer", "table", "type", "source",
// "note", "priority") to an order object, as order_json and POST
// /api/orders have them; none is added when it is not given.
void add_details(const OrderDetails& details, nlohmann::json& order);

// The at of a to_rfc3339 text ("2026-12-24T09:00:00.123Z" exactly:
// UTC, milliseconds); false, leaving at alone, for any other text.
bool from_rfc3339(const std::string& text, Timestamp& at);

// The order of an order_json object, as a new shared order: created_at is
// the time its NEW status was reached and updated_at that of its current
// status, and likewise for each item (null: not known). Members it does not
// know are ignored; the optional ones of order_json may be missing. Throws
// InvalidMessage "invalid order JSON: WHAT" for a value that is not such an
// object: a member missing or of another type, an id or quantity that is
// not a whole number from 1 to 2147483647, a status, type or priority that
// is not a valid one, no items, or a time in another form.
std::shared_ptr<Order> order_from_json(const nlohmann::json& value);

// {"orders":[...]}, in the given order (callers pass the oldest first).
nlohmann::json orders_json(const std::vector<std::shared_ptr<const Order>>& orders);

// The event of a display message that happened at `at`:
//   DISP_ORDER        -> "order",        the order object
//   DISP_ITEM_UPDATE  -> "item",         {"order_id","item_id","status","at"}
//   DISP_ORDER_UPDATE -> "order_status", {"order_id","status","at"}
// Returns false, leaving name and data alone, for any other message type.
bool change_event_json(const Message& message, Timestamp at, std::string& name,
                       nlohmann::json& data);

// The same for a change that carries amendment (nullptr: an ordinary one,
// as above). Of a correction, "item" and "order_status" as above with
// "correction": true; of a recall "recall", the order object with
// "recalled_at"; of a void "void", {"order_id","reason","at"}. The
// account stays out: events go to every viewer of the board.
bool change_event_json(const Message& message, Timestamp at, const Amendment* amendment,
                       std::string& name, nlohmann::json& data);

// {"orders":[...]}: each order object with its "delivered_at", in the
// given order (callers pass the newest first), as GET /api/orders/recent
// answers.
nlohmann::json delivered_orders_json(
    const std::vector<std::pair<std::shared_ptr<const Order>, Timestamp>>& deliveries);
