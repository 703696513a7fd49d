#pragma once

// Appends an int in plain decimal, exactly as std::to_string writes it,
// without building a temporary string.

#include <charconv>
#include <string>

inline void append_int(std::string& out, int value) {
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}
