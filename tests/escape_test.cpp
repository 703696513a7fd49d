/*
 * Runs Util::escape and Util::escape_cut over two tables of inputs and expected outputs, with one
 * parameterized fixture for each function. The first table fixes the escape form: bytes below 0x20
 * and 0x7f become a backslash, an x and two lowercase hex digits, and a backslash is doubled. The
 * second adds a limit in bytes and the flag that tells whether text was left out.
 */
#include "util/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct EscapeCase {
  // A zero byte needs a string built with its length, as in std::string("\0", 1); the bare literal
  // would give an empty string.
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

namespace {

struct CutCase {
  std::string name;
  std::string text;
  // Limits the escaped output, not the input: "a\nb" is three bytes, but with a limit of 5 the
  // newline's four-byte escape leaves no room for the b.
  std::size_t max_bytes;
  std::string expected;
  bool cut;
};

class EscapeCutTable : public ::testing::TestWithParam<CutCase> {};

TEST_P(EscapeCutTable, KeepsTheLongestWholePrefixThatFits) {
  const CutCase& c = GetParam();
  // Starts as the opposite of the expected value, so a call that never writes the flag fails the
  // test.
  bool cut = !c.cut;
  const std::string out = Util::escape_cut(c.text, c.max_bytes, &cut);
  EXPECT_EQ(out, c.expected);
  EXPECT_EQ(cut, c.cut);
  EXPECT_LE(out.size(), c.max_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeCutTable,
    ::testing::Values(CutCase{"Empty", "", 4, "", false},
                      CutCase{"FitsExactly", "abcd", 4, "abcd", false},
                      CutCase{"OneByteTooMany", "abcde", 4, "abcd", true},
                      CutCase{"EscapesCount", "a\nb", 5, "a\\x0a", true},
                      // "\x0a" does not fit after "ab": no half escape.
                      CutCase{"EscapeNotSplit", "ab\n", 4, "ab", true},
                      CutCase{"BackslashNotSplit", "abc\\", 4, "abc", true},
                      // "é" is two bytes; only its first would fit.
                      CutCase{"Utf8NotSplit", "caf\xc3\xa9", 4, "caf", true},
                      CutCase{"Utf8Whole", "caf\xc3\xa9", 5, "caf\xc3\xa9", false},
                      CutCase{"ZeroRoom", "x", 0, "", true}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
