/*
 * Compares order details and turns order types and priorities into text and back. Both directions
 * search the same table, so they cannot drift apart. Station names have no table and are checked
 * by their characters.
 */
#include "model/order_details.h"

#include <array>
#include <utility>

namespace {

constexpr std::array<std::pair<OrderType, std::string_view>, 4> kTypes = {{
    {OrderType::DINE_IN, "dine_in"},
    {OrderType::TAKEOUT, "takeout"},
    {OrderType::DELIVERY, "delivery"},
    {OrderType::DRIVE_THRU, "drive_thru"},
}};

constexpr std::array<std::pair<Priority, std::string_view>, 2> kPriorities = {{
    {Priority::NORMAL, "normal"},
    {Priority::RUSH, "rush"},
}};

// A value without a row gives an empty view, so a new enumerator needs a row too. The views point
// at string literals and stay valid for the whole run.
template <typename Enum, std::size_t N>
std::string_view text_in(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value) {
  for (const auto& entry : table) {
    if (entry.first == value) return entry.second;
  }
  return {};
}

template <typename Enum, std::size_t N>
std::optional<Enum> value_in(const std::array<std::pair<Enum, std::string_view>, N>& table,
                             std::string_view text) {
  for (const auto& entry : table) {
    // The match is exact: "Rush" finds no row.
    if (entry.second == text) return entry.first;
  }
  return std::nullopt;
}

}  // namespace

bool OrderDetails::empty() const {
  // Relies on operator==, so a field left out there would not count here either.
  return *this == OrderDetails();
}

bool OrderDetails::operator==(const OrderDetails& other) const {
  return customer == other.customer && table == other.table && type == other.type &&
         source == other.source && note == other.note && priority == other.priority;
}

std::string_view name_of(OrderType type) { return text_in(kTypes, type); }
std::string_view name_of(Priority priority) { return text_in(kPriorities, priority); }

std::optional<OrderType> order_type_from_text(std::string_view text) {
  return value_in(kTypes, text);
}

std::optional<Priority> priority_from_text(std::string_view text) {
  return value_in(kPriorities, text);
}

bool is_station_name(std::string_view text) {
  if (text.empty() || text.size() > kMaxStationName) return false;
  for (char c : text) {
    // Compares ASCII ranges directly, so the locale plays no part and "Grill" fails at its
    // capital.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}
