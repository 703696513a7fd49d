#pragma once

#include <cstddef>
#include <string>

namespace Util {

// text made safe for one line of a diagnostic: every byte below 0x20 and
// 0x7f becomes "\x" and two lower-case hex digits, a backslash becomes two
// backslashes, every other byte stays as it is. Peer text written through
// it can neither break a log line nor send terminal escapes.
std::string escape(const std::string& text);

// The escaped form of the longest prefix of text whose escaped form fits
// max_bytes, cut neither inside an escape nor inside a UTF-8 sequence.
// *cut (if given) tells whether some of text was left out.
std::string escape_cut(const std::string& text, std::size_t max_bytes, bool* cut = nullptr);

}  // namespace Util
