/*
 * Returns a copy of the text without the whitespace at either end, using a fixed character list
 * and not the locale.
 */
#include "util/trim.h"

#include <cassert>

namespace Util {

namespace {
// Vertical tab is deliberately absent.
const char* const whitespace = " \t\n\r\f";
}  // namespace

std::string trim(const std::string& s) {
  const std::string::size_type first = s.find_first_not_of(whitespace);
  // Covers empty and all-whitespace text, so the search from the end must succeed.
  if (first == std::string::npos) return std::string();
  const std::string::size_type last = s.find_last_not_of(whitespace);
  assert(last < s.size());
  assert(last >= first);
  return s.substr(first, last - first + 1);
}

}  // namespace Util
