#include "util/utf8.h"

namespace Util {

namespace {

// The code point of the sequence at text[at], advancing at past it; false
// for a sequence that is not well-formed UTF-8 (RFC 3629).
bool next_code_point(std::string_view text, std::size_t& at, char32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    code = lead;
    ++at;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    least = 0x10000;
  } else {
    return false;  // a continuation byte, or a lead that only overlong forms use
  }
  if (text.size() - at < length) return false;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char continuation = byte(at + i);
    if ((continuation & 0xC0) != 0x80) return false;
    code = (code << 6) | (continuation & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  at += length;
  return true;
}

bool is_control(char32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029;
}

}  // namespace

TextCheck check_text(std::string_view text) {
  TextCheck check;
  for (std::size_t at = 0; at < text.size();) {
    char32_t code = 0;
    if (!next_code_point(text, at, code)) return TextCheck{TextFault::INVALID_UTF8, 0};
    if (is_control(code)) return TextCheck{TextFault::CONTROL, 0};
    ++check.characters;
  }
  return check;
}

}  // namespace Util
