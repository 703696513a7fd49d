#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// What a point-of-sale tells about an order besides its items. Every field
// is optional: NONE and the empty text mean "not given", and an order
// created over TCP has none of them. A plain value; not thread-safe.

// How the order reaches its customer.
enum class OrderType { NONE = 0, DINE_IN, TAKEOUT, DELIVERY, DRIVE_THRU };

// A rush order goes before the others on the kitchen's screens.
enum class Priority { NONE = 0, NORMAL, RUSH };

struct OrderDetails {
  std::string customer;  // a name to call out
  std::string table;     // where a dine-in order goes
  OrderType type = OrderType::NONE;
  std::string source;  // which till or channel sent it ("pos-1", "web")
  std::string note;    // for the whole order
  Priority priority = Priority::NONE;

  // True when no field is given.
  bool empty() const;
  bool operator==(const OrderDetails& other) const;
  bool operator!=(const OrderDetails& other) const { return !(*this == other); }
};

// The texts the JSON forms and the store use: "dine_in", "takeout",
// "delivery", "drive_thru"; "normal", "rush". NONE gives "". The lookups
// take exactly those texts (case-sensitive) and give nullopt for any other,
// "" included.
std::string_view name_of(OrderType type);
std::string_view name_of(Priority priority);
std::optional<OrderType> order_type_from_text(std::string_view text);
std::optional<Priority> priority_from_text(std::string_view text);

// A kitchen station's name: 1 to kMaxStationName of a-z, 0-9, '_' and '-'
// ("grill", "cold-2"), so it can stand in a URL, a file and a screen's
// header as it is.
constexpr std::size_t kMaxStationName = 32;
bool is_station_name(std::string_view text);
