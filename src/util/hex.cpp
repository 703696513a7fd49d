/*
 * Converts bytes to lowercase hex and back, two digits a byte with the high half first. Decoding
 * takes only the form that encoding writes: uppercase digits and odd lengths give false.
 */
#include "util/hex.h"

namespace {

const char kDigits[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

namespace Util {

std::string hex_encode(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool hex_decode(const std::string& text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit_value(text[i]);
    const int low = digit_value(text[i + 1]);
    if (high < 0 || low < 0) return false;
    // For example, "2f" gives 2 * 16 + 15 = 47.
    out += static_cast<char>(high * 16 + low);
  }
  return true;
}

}  // namespace Util
