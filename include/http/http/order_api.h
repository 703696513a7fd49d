#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/order.h"
#include "model/status.h"
#include "server/operation_result.h"

// The writing half of the JSON API (docs/api.md): request bodies into the
// registry requests a TCP updater would send, and the registry's results
// into HTTP statuses. Pure functions; thread-safe.

// A request the API refuses before it reaches the registry: the HTTP status
// and the text of its {"error": ...} body, which names the field and what
// is wrong with it, never repeating what the request sent.
class ApiRefusal : public std::runtime_error {
 public:
  ApiRefusal(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// The most a request body may hold; a longer one gets 413.
constexpr std::size_t kMaxRequestBodyBytes = 64 * 1024;

// body as JSON. Throws ApiRefusal 415 unless content_type is
// application/json (parameters allowed), 400 for a body that does not
// parse: "PATH: must be valid UTF-8" or "PATH: must not contain control
// characters" for a string whose characters the JSON grammar refuses
// (PATH as "items[0].description", or "body"), else "malformed JSON".
nlohmann::json parse_json_body(const std::string& content_type, const std::string& body);

// A new order as a request body asked for it.
struct NewOrder {
  // Order id 1, every item and the order NEW, as an ORDER_NEW carries it.
  std::shared_ptr<Order> order;
  // The members the body held that no order has ("tabel",
  // "items[0].price"), the order's own by name, then each item's by name:
  // a misspelt field is seen instead of silently lost.
  std::vector<std::string> ignored;
};

// {"items":[{"item_id":10,"description":"green tea","quantity":2,
// "notes":["no ice"],"station":"bar"}, ...],"customer":"Ann","table":"5",
// "type":"dine_in","source":"pos-1","note":"...","priority":"rush"}, all
// but items and the first three members of an item optional (a missing
// member and null are the same; an empty customer, table, source or note
// is no such field). Throws ApiRefusal 400 naming the field: not an object,
// items missing, not an array or empty, an item that is not an object, an
// id or quantity that is not a whole number from 1 to 2147483647, a text
// that is not a string, not valid UTF-8, holds a control character or is
// longer than its limit (description and each note 1 to 80 characters, at
// most 10 notes, customer 64, table 16, note 200, source 32), a station
// that is not a station name, a type or priority not of its list. Any
// character of the TCP protocol's separators is allowed: a display gets a
// look-alike in its place.
NewOrder new_order_from_json(const nlohmann::json& body);

// The 201 answer to a new order: order_json of the order as the registry
// holds it, with "ignored": [...] when the request had such members.
nlohmann::json created_order_json(const Order& order, const std::vector<std::string>& ignored);

// The "status" of {"status":"IN_PROGRESS"}: an item status, an order
// status. Throws ApiRefusal 400 for a body without one or with another value.
ItemStatus item_status_from_json(const nlohmann::json& body);
OrderStatus order_status_from_json(const nlohmann::json& body);

// The "correction" of an item's status body: true asks for a step back
// (Server::correct_item), false or missing for the forward step. Throws
// ApiRefusal 400 for a value that is not true or false.
bool correction_from_json(const nlohmann::json& body);

// The most characters (code points) a void's reason may hold.
constexpr std::size_t kVoidReasonCharacters = 100;

// The "reason" of a void's body {"reason":"rung in twice"}: one line of
// valid UTF-8 without control characters, 1 to kVoidReasonCharacters
// characters, not only spaces. Throws ApiRefusal 400 naming what is wrong.
std::string void_reason_from_json(const nlohmann::json& body);

// An id of the request's path ("1000"): a whole number from 1 to
// 2147483647, else ApiRefusal 400 naming it ("order_id: ...").
int path_id(const std::string& text, const char* name);

// The HTTP status of a registry operation's result: 201 for a created
// order, 200 for a change made, 404 for no such order or item, 409 for a
// step not allowed, an order not recallable or voided already, 422 for a
// new order refused. The one table of the web
// side: a new code gets its row here.
int http_status(ResultCode code);
