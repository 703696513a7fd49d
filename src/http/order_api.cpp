#include "http/order_api.h"

#include <climits>

#include "wire/enum_text.h"

namespace {

[[noreturn]] void refuse(const std::string& text) { throw ApiRefusal(400, text); }

int whole_number(const nlohmann::json& value, const std::string& name) {
  if (!value.is_number_integer()) refuse(name + ": must be a whole number from 1 to 2147483647");
  // A number that does not fit in 64 bits is no integer to the parser.
  const bool in_range = value.is_number_unsigned()
                            ? value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= INT_MAX
                            : value.get<std::int64_t>() >= 1 && value.get<std::int64_t>() <= INT_MAX;
  if (!in_range) {
    refuse(name + ": must be a whole number from 1 to 2147483647");
  }
  return value.get<int>();
}

const nlohmann::json& member(const nlohmann::json& object, const char* key, const std::string& name) {
  const auto found = object.find(key);
  if (found == object.end()) refuse(name + ": missing");
  return *found;
}

std::string description_of(const nlohmann::json& value, const std::string& name) {
  if (!value.is_string()) refuse(name + ": must be a string");
  const std::string text = value.get<std::string>();
  for (unsigned char c : text) {
    if (c == '|' || c == ',' || c == ';' || c == ':') {
      refuse(name + ": must not contain '|', ',', ';' or ':'");
    }
    if (c < 0x20 || c == 0x7f) refuse(name + ": must not contain control characters");
  }
  return text;
}

std::string status_text_of(const nlohmann::json& body) {
  if (!body.is_object()) refuse("body: must be a JSON object");
  const nlohmann::json& status = member(body, "status", "status");
  if (!status.is_string()) refuse("status: must be a string");
  return status.get<std::string>();
}

}  // namespace

nlohmann::json parse_json_body(const std::string& content_type, const std::string& body) {
  const std::string type = content_type.substr(0, content_type.find(';'));
  std::string lower;
  for (char c : type) {
    if (c != ' ') lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (lower != "application/json") throw ApiRefusal(415, "Content-Type must be application/json");
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) refuse("malformed JSON");
  return value;
}

std::shared_ptr<Order> new_order_from_json(const nlohmann::json& body) {
  if (!body.is_object()) refuse("body: must be a JSON object");
  const nlohmann::json& items = member(body, "items", "items");
  if (!items.is_array()) refuse("items: must be an array");
  if (items.empty()) refuse("items: must not be empty");
  auto order = std::make_shared<Order>(1, OrderStatus::NEW);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string name = "items[" + std::to_string(i) + "]";
    const nlohmann::json& item = items[i];
    if (!item.is_object()) refuse(name + ": must be an object");
    const int item_id = whole_number(member(item, "item_id", name + ".item_id"), name + ".item_id");
    const std::string description =
        description_of(member(item, "description", name + ".description"), name + ".description");
    const int quantity =
        whole_number(member(item, "quantity", name + ".quantity"), name + ".quantity");
    order->add_item(std::make_shared<Item>(1, item_id, ItemStatus::NEW, description, quantity));
  }
  return order;
}

ItemStatus item_status_from_json(const nlohmann::json& body) {
  const ItemStatus status = item_status_from_string(status_text_of(body));
  if (status == ItemStatus::INVALID) refuse("status: must be NEW, IN_PROGRESS or DONE");
  return status;
}

OrderStatus order_status_from_json(const nlohmann::json& body) {
  const OrderStatus status = order_status_from_string(status_text_of(body));
  if (status == OrderStatus::INVALID) refuse("status: must be NEW, IN_PROGRESS, DONE or DELIVERED");
  return status;
}

int path_id(const std::string& text, const char* name) {
  long long value = 0;
  bool digits = !text.empty() && text.size() <= 10;
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
    if (digits) value = value * 10 + (c - '0');
  }
  if (!digits || value < 1 || value > INT_MAX) {
    refuse(std::string(name) + ": must be a whole number from 1 to 2147483647");
  }
  return static_cast<int>(value);
}

int http_status(ResultCode code) {
  switch (code) {
    case ResultCode::CREATED:
      return 201;
    case ResultCode::OK:
      return 200;
    case ResultCode::UNKNOWN_ORDER:
    case ResultCode::UNKNOWN_ITEM:
      return 404;
    case ResultCode::STEP_NOT_ALLOWED:
      return 409;
    case ResultCode::REFUSED:
    case ResultCode::ORDER_TOO_LARGE:
    case ResultCode::NO_IDS_LEFT:
      return 422;
  }
  return 500;  // not reached: every code is listed above
}
