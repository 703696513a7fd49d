/*
 * Makes control bytes visible as \x and two hex digits and doubles each backslash, so an escape
 * can be told from literal text. Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable.
 */
#include "util/escape.h"

namespace Util {
namespace {

void append_escaped(char c, std::string& out) {
  static const char hex_digits[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte == 0x7f) {
    out += "\\x";
    out += hex_digits[byte >> 4];
    out += hex_digits[byte & 0x0f];
  } else if (c == '\\') {
    out += "\\\\";
  } else {
    out += c;
  }
}

bool utf8_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

}  // namespace

std::string escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_escaped(c, out);
  return out;
}

std::string escape_cut(const std::string& text, std::size_t max_bytes, bool* cut) {
  std::string out;
  std::size_t taken = 0;
  std::size_t kept_out = 0;  // out's size at the last place a cut may fall
  for (; taken < text.size(); ++taken) {
    // With a limit of 2, "a" followed by a two-byte character first fills out with half of it; the
    // cut then falls back to this mark and leaves "a".
    if (!utf8_continuation(text[taken])) kept_out = out.size();
    std::string piece;
    append_escaped(text[taken], piece);
    // Measures the escaped piece as a whole, so a cut never splits an escape.
    if (out.size() + piece.size() > max_bytes) break;
    out += piece;
  }
  const bool whole = taken == text.size();
  if (!whole) out.resize(kept_out);
  if (cut != nullptr) *cut = !whole;
  return out;
}

}  // namespace Util
