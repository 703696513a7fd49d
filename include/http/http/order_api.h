#pragma once

#include <memory>
#include <stdexcept>
#include <string>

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
// application/json (parameters allowed), 400 "malformed JSON" for a body
// that does not parse.
nlohmann::json parse_json_body(const std::string& content_type, const std::string& body);

// {"items":[{"item_id":10,"description":"green tea","quantity":2}, ...]} as
// the order of an ORDER_NEW: order id 1, every item and the order NEW.
// Throws ApiRefusal 400 for anything else: not an object, items missing,
// not an array or empty, an item that is not an object, an id or quantity
// that is not a whole number from 1 to 2147483647, a description that is
// not a string or holds '|', ',', ';', ':' (the TCP protocol could not carry
// it to the displays) or a control character. Members it does not know are
// ignored.
std::shared_ptr<Order> new_order_from_json(const nlohmann::json& body);

// The "status" of {"status":"IN_PROGRESS"}: an item status, an order
// status. Throws ApiRefusal 400 for a body without one or with another value.
ItemStatus item_status_from_json(const nlohmann::json& body);
OrderStatus order_status_from_json(const nlohmann::json& body);

// An id of the request's path ("1000"): a whole number from 1 to
// 2147483647, else ApiRefusal 400 naming it ("order_id: ...").
int path_id(const std::string& text, const char* name);

// The HTTP status of a registry operation's result: 201 for a created
// order, 200 for a change made, 404 for no such order or item, 409 for a
// step not allowed, 422 for a new order refused. The one table of the web
// side: a new code gets its row here.
int http_status(ResultCode code);
