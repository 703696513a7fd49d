#pragma once

// Helpers shared by the files of src/wire. They work on string views into
// the caller's line so that decoding copies only what ends up in a Message,
// and give encoders the table texts without a copy.

#include <array>
#include <charconv>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "message.h"
#include "model/order.h"
#include "model/status.h"

// The forward table texts ("<invalid>" outside a table); valid for the run.
const std::string& text_of(MessageType type);
const std::string& text_of(ClientMode mode);
const std::string& text_of(ItemStatus status);
const std::string& text_of(OrderStatus status);

// The reverse table lookups of wire/enum_text.h, on a view.
MessageType message_type_from_view(std::string_view text);
ClientMode client_mode_from_view(std::string_view text);
ItemStatus item_status_from_view(std::string_view text);
OrderStatus order_status_from_view(std::string_view text);

// parse_positive_int of wire/fields.h on a view, with the same exceptions.
int parse_positive_view(std::string_view field);

// decode_order of wire/order_text.h on a view.
std::shared_ptr<Order> decode_order_view(std::string_view text);

// Cuts text at every separator into exactly N fields, as split() would;
// false when split() would give another count (the empty text gives none).
template <std::size_t N>
bool split_exact(std::string_view text, char separator, std::array<std::string_view, N>& fields) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i + 1 < N; ++i) {
    const std::size_t next = text.find(separator);
    if (next == std::string_view::npos) return false;
    fields[i] = text.substr(0, next);
    text.remove_prefix(next + 1);
  }
  if (text.find(separator) != std::string_view::npos) return false;
  fields[N - 1] = text;
  return true;
}

// Appends an int in plain decimal, exactly as std::to_string writes it.
inline void append_int(std::string& out, int value) {
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}
