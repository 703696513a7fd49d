#pragma once

#include <string>

namespace Util {

// s without the white space at both ends: space, tab, newline, carriage
// return and form feed (vertical tab is kept).
std::string trim(const std::string& s);

}  // namespace Util
