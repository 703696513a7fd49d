/*
 * Reads an HTTP Range header against a body size and picks one of three answers: the whole body,
 * one stretch of bytes with both ends included, or unsatisfiable. A header it cannot read as
 * exactly one range, such as a list or another unit, gets the whole body instead of an error. Only
 * a well-formed range that selects no byte is unsatisfiable.
 */
#include "http/byte_range.h"

namespace {

// A run of digits as a number; false for none or for one too large.
bool parse_number(const std::string& text, std::size_t& value) {
  // Eighteen digits are at most 999999999999999999, which a 64-bit size_t holds, so the loop below
  // cannot overflow.
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return true;
}

}  // namespace

RangeChoice choose_range(const std::string& range, std::size_t size) {
  RangeChoice whole;
  const std::string unit = "bytes=";
  if (range.compare(0, unit.size(), unit) != 0) return whole;
  std::string wanted = range.substr(unit.size());
  while (!wanted.empty() && (wanted.back() == ' ' || wanted.back() == '\t')) wanted.pop_back();
  if (wanted.find(',') != std::string::npos) return whole;
  const std::size_t dash = wanted.find('-');
  if (dash == std::string::npos) return whole;
  const std::string from = wanted.substr(0, dash);
  const std::string to = wanted.substr(dash + 1);
  RangeChoice part;
  part.answer = RangeChoice::Answer::kPart;
  RangeChoice unsatisfiable;
  unsatisfiable.answer = RangeChoice::Answer::kUnsatisfiable;
  if (from.empty()) {
    // The last n bytes.
    std::size_t n = 0;
    if (!parse_number(to, n)) return whole;
    if (n == 0 || size == 0) return unsatisfiable;
    // With size 1000, "-200" gives 800 to 999, and "-5000" is cut to 0 to 999.
    part.first = n >= size ? 0 : size - n;
    part.last = size - 1;
    return part;
  }
  std::size_t first = 0;
  if (!parse_number(from, first)) return whole;
  // The end for an open range: "500-" of 1000 bytes is 500 to 999. For size 0 the 0 is never used,
  // since every first is then refused below.
  std::size_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    if (!parse_number(to, last) || last < first) return whole;
    if (size > 0 && last >= size) last = size - 1;
  }
  if (first >= size) return unsatisfiable;
  part.first = first;
  part.last = last;
  return part;
}
