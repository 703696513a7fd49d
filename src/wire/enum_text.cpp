/*
 * Maps four enumerations to their texts and back. Each has one table, held as a static inside an
 * accessor function, and the free functions below only choose the table and the direction. Neither
 * direction throws for an unknown input: a value outside the table gives a fixed placeholder text,
 * and an unknown text gives INVALID, which callers have to test for. Texts must match exactly,
 * case included.
 */
#include "wire/enum_text.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "wire_internal.h"

namespace {

// Stands for values outside a table; the enumerator INVALID itself reads "INVALID".
const std::string invalid_text = "<invalid>";

// One enumeration's forward table (value -> text, indexed by value, INVALID
// included) and its reverse table (text -> value), built by walking the
// forward one so that the two always agree. The reverse keys view the
// forward texts, so a table is never copied or moved. Read-only once built.
template <typename Enum, std::size_t N>
class EnumTable {
 public:
  // Fills the forward strings completely before making keys, because a key points into its string
  // and would dangle if that string were assigned again.
  explicit EnumTable(const std::array<const char*, N>& names) {
    for (std::size_t i = 0; i < N; ++i) forward[i] = names[i];
    for (std::size_t i = 0; i < N; ++i) {
      reverse.emplace(std::string_view(forward[i]), static_cast<Enum>(i));
    }
  }
  EnumTable(const EnumTable&) = delete;
  EnumTable& operator=(const EnumTable&) = delete;

  const std::string& text(Enum value) const {
    const auto index = static_cast<std::underlying_type_t<Enum>>(value);
    // An enum variable can hold a number with no enumerator, for instance after a cast, so the
    // index is checked before the array is read.
    if (index < 0 || static_cast<std::size_t>(index) >= N) return invalid_text;
    return forward[static_cast<std::size_t>(index)];
  }

  Enum lookup(std::string_view text) const {
    // A result of INVALID means either an unknown text or the text "INVALID" itself; the two
    // cannot be told apart.
    const auto found = reverse.find(text);
    return found == reverse.end() ? Enum::INVALID : found->second;
  }

 private:
  std::array<std::string, N> forward;
  std::unordered_map<std::string_view, Enum> reverse;
};

// Built on first use, which the references below force before main, so even
// another file's static initialisation may already use the tables.
const EnumTable<ClientMode, 3>& client_modes() {
  // A name's position is its enumerator's value, here "UPDATER" at 1, so names must stand in the
  // order of the enum. Too few names would still compile but leave null pointers, from which no
  // std::string can be built; N has to follow the enum.
  static const EnumTable<ClientMode, 3> table({"INVALID", "UPDATER", "DISPLAY"});
  return table;
}

const EnumTable<MessageType, 12>& message_types() {
  static const EnumTable<MessageType, 12> table(
      {"INVALID", "LOGIN", "QUIT", "ORDER_NEW", "ITEM_UPDATE", "ORDER_UPDATE", "OK", "ERROR",
       "DISP_ORDER", "DISP_ITEM_UPDATE", "DISP_ORDER_UPDATE", "DISP_HEARTBEAT"});
  return table;
}

const EnumTable<ItemStatus, 4>& item_statuses() {
  static const EnumTable<ItemStatus, 4> table({"INVALID", "NEW", "IN_PROGRESS", "DONE"});
  return table;
}

const EnumTable<OrderStatus, 5>& order_statuses() {
  static const EnumTable<OrderStatus, 5> table(
      {"INVALID", "NEW", "IN_PROGRESS", "DONE", "DELIVERED"});
  return table;
}

// Nothing reads these references; their initialisers are there to run the accessors.
[[maybe_unused]] const auto& client_modes_ready = client_modes();
[[maybe_unused]] const auto& message_types_ready = message_types();
[[maybe_unused]] const auto& item_statuses_ready = item_statuses();
[[maybe_unused]] const auto& order_statuses_ready = order_statuses();

}  // namespace

const std::string& text_of(MessageType type) {
  return message_types().text(type);
}
const std::string& text_of(ClientMode mode) {
  return client_modes().text(mode);
}
const std::string& text_of(ItemStatus status) {
  return item_statuses().text(status);
}
const std::string& text_of(OrderStatus status) {
  return order_statuses().text(status);
}

// Returns a copy the caller owns, where text_of gives a reference into the table.
std::string to_string(MessageType type) {
  return text_of(type);
}
std::string to_string(ClientMode mode) {
  return text_of(mode);
}
std::string to_string(ItemStatus status) {
  return text_of(status);
}
std::string to_string(OrderStatus status) {
  return text_of(status);
}

MessageType message_type_from_view(std::string_view text) {
  return message_types().lookup(text);
}
ClientMode client_mode_from_view(std::string_view text) {
  return client_modes().lookup(text);
}
ItemStatus item_status_from_view(std::string_view text) {
  return item_statuses().lookup(text);
}
OrderStatus order_status_from_view(std::string_view text) {
  return order_statuses().lookup(text);
}

// The string converts to a view for the search only; the table keeps nothing of it.
MessageType message_type_from_string(const std::string& text) {
  return message_types().lookup(text);
}

ClientMode client_mode_from_string(const std::string& text) {
  return client_modes().lookup(text);
}

ItemStatus item_status_from_string(const std::string& text) {
  return item_statuses().lookup(text);
}

OrderStatus order_status_from_string(const std::string& text) {
  return order_statuses().lookup(text);
}
