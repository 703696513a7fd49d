/*
 * Splits text at a separator and reads positive decimal ints. Bad numbers leave as standard
 * exceptions, which the message decoders translate into their own.
 */
#include "wire/fields.h"

#include <algorithm>
#include <stdexcept>

#include "wire_internal.h"

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> fields;
  // Empty text gives no fields at all, whereas "a," gives two, "a" and an empty one.
  if (text.empty()) return fields;
  fields.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), separator)) + 1);
  std::string::size_type pos = 0;
  for (;;) {
    const std::string::size_type next = text.find(separator, pos);
    if (next == std::string::npos) {
      fields.emplace_back(text, pos);
      return fields;
    }
    fields.emplace_back(text, pos, next - pos);
    pos = next + 1;
  }
}

int parse_positive_int(const std::string& field) {
  std::size_t used = 0;
  const int value = std::stoi(field, &used, 10);
  if (value <= 0) throw std::invalid_argument("integer " + field + " is not positive");
  // std::stoi stops at the first non-digit: "12x" gives 12 with used at 2 of 3 characters, and is
  // refused here.
  if (used != field.size()) throw std::invalid_argument("trailing non-digit characters");
  return value;
}

int parse_positive_view(std::string_view field) {
  return parse_positive_int(std::string(field));
}
