#include "util/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct EscapeCase {
  std::string text;
  std::string expected;
};

class EscapeTable : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTable, WritesControlBytesAsHexAndDoublesBackslashes) {
  EXPECT_EQ(Util::escape(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeTable,
    ::testing::Values(EscapeCase{"", ""},
                      EscapeCase{"invalid message type FOO", "invalid message type FOO"},
                      EscapeCase{"a\nb", "a\\x0ab"}, EscapeCase{"\r\n", "\\x0d\\x0a"},
                      EscapeCase{std::string("\0", 1), "\\x00"},
                      EscapeCase{"\x1b[31m", "\\x1b[31m"}, EscapeCase{"\x1f", "\\x1f"},
                      EscapeCase{"\x7f", "\\x7f"}, EscapeCase{"\t", "\\x09"},
                      EscapeCase{"a\\b", "a\\\\b"},
                      // An escaped text can not be mistaken for an escape.
                      EscapeCase{"\\x0a", "\\\\x0a"},
                      // Space, printable ASCII and bytes above 0x7f pass unchanged.
                      EscapeCase{" ~|/:", " ~|/:"}, EscapeCase{"caf\xc3\xa9", "caf\xc3\xa9"},
                      EscapeCase{"\x80\xff", "\x80\xff"}));

}  // namespace
