#pragma once

#include <string>

namespace Util {

// text made safe for one line of a diagnostic: every byte below 0x20 and
// 0x7f becomes "\x" and two lower-case hex digits, a backslash becomes two
// backslashes, every other byte stays as it is. Peer text written through
// it can neither break a log line nor send terminal escapes.
std::string escape(const std::string& text);

}  // namespace Util
