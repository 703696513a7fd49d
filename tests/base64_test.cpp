#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Base64Case {
  std::string bytes;
  std::string text;
};

// Each padding length, bytes above 0x7f and a NUL: what an encoder that
// drops the tail or sign-extends a char gets wrong.
TEST(Base64, EncodesAndDecodesTheStandardForm) {
  const std::vector<Base64Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {"alice:pa:ss/word", "YWxpY2U6cGE6c3Mvd29yZA=="},
      {std::string("\xff\xfe\0", 3), "//4A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Util::base64_encode(c.bytes), c.text) << c.text;
    std::string decoded;
    EXPECT_TRUE(Util::base64_decode(c.text, decoded)) << c.text;
    EXPECT_EQ(decoded, c.bytes) << c.text;
  }
}

TEST(Base64, RefusesWhatIsNotPaddedBase64) {
  for (const std::string text : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "Zm=v", "Zg= ="}) {
    std::string decoded;
    EXPECT_FALSE(Util::base64_decode(text, decoded)) << text;
  }
}

}  // namespace
