/*
 * Checks by a table that trimming takes blanks from both ends and leaves those inside.
 */
#include "util/trim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TrimCase {
  std::string input;
  std::string expected;
};

TEST(Trim, RemovesExactlyTheFiveBlanksFromBothEnds) {
  // The vertical tab is not among the blanks and stays. The last row gives its lengths because a
  // literal would otherwise end at the zero byte.
  const std::vector<TrimCase> cases = {
      {"", ""},
      {" \t\n\r\f", ""},
      {"quit", "quit"},
      {"  quit  ", "quit"},
      {"\r\nquit\r\n", "quit"},
      {"\fquit\t", "quit"},
      {" order new ", "order new"},
      {"x", "x"},
      {" x", "x"},
      {"x ", "x"},
      {"\vquit\v", "\vquit\v"},
      {" \v ", "\v"},
      {std::string(" a\0b ", 5), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: \"" + c.input + "\"");
    EXPECT_EQ(Util::trim(c.input), c.expected);
  }
}

}  // namespace
