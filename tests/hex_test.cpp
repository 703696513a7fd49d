#include "util/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Bytes above 0x7f and a NUL: what an encoder that sign-extends a char or
// stops at a NUL gets wrong.
TEST(Hex, EncodesAndDecodesEveryByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {std::string("\0", 1), "00"},
      {"\x0f\xf0", "0ff0"},
      {"\xff\xfe\x80\x7f", "fffe807f"},
      {"Az", "417a"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Util::hex_encode(bytes), text);
    std::string decoded;
    EXPECT_TRUE(Util::hex_decode(text, decoded)) << text;
    EXPECT_EQ(decoded, bytes) << text;
  }
}

// Digests are stored lower-case: anything else in a file is not one of ours.
TEST(Hex, RefusesWhatIsNotLowerCaseHexPairs) {
  for (const std::string text : {"0", "abc", "0G", "AB", "0x", " 0", "zz"}) {
    std::string decoded;
    EXPECT_FALSE(Util::hex_decode(text, decoded)) << text;
  }
}

}  // namespace
