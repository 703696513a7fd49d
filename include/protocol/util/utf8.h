#pragma once

#include <cstddef>
#include <string_view>

namespace Util {

// What is wrong with a text meant for people, if anything.
enum class TextFault {
  NONE,
  INVALID_UTF8,  // not well-formed UTF-8 (overlong forms, surrogates and
                 // values above U+10FFFF included)
  CONTROL,       // a control character: U+0000-U+001F, U+007F-U+009F, or
                 // the line and paragraph separators U+2028, U+2029
};

struct TextCheck {
  TextFault fault = TextFault::NONE;
  // The number of characters (code points) when fault is NONE.
  std::size_t characters = 0;
};

// Checks text as one line of printable UTF-8: the first fault found, or
// NONE with its length in characters. Pure; thread-safe.
TextCheck check_text(std::string_view text);

}  // namespace Util
