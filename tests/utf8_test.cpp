#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Util::TextFault;

struct Case {
  std::string text;
  TextFault fault;
  std::size_t characters;  // 0 for a fault
};

TEST(Utf8, CountsCharactersAndFindsTheFirstFault) {
  const Case cases[] = {
      {"", TextFault::NONE, 0},
      {"green tea", TextFault::NONE, 9},
      {"caf\xc3\xa9", TextFault::NONE, 4},                      // 2 bytes
      {"\xe2\x82\xac 5", TextFault::NONE, 3},                   // 3 bytes: euro sign
      {"\xf0\x9f\x8d\x94", TextFault::NONE, 1},                 // 4 bytes: hamburger
      {"\xef\xbc\x9a", TextFault::NONE, 1},                     // fullwidth colon
      {"a\xe2\x80\x8d" "b", TextFault::NONE, 3},                // zero width joiner is printable
      {"\xf4\x8f\xbf\xbf", TextFault::NONE, 1},                 // U+10FFFF, the last
      {"caf\xe9", TextFault::INVALID_UTF8, 0},                  // Latin-1
      {"\xc3", TextFault::INVALID_UTF8, 0},                     // cut short
      {"\xe2\x82", TextFault::INVALID_UTF8, 0},
      {"\x80", TextFault::INVALID_UTF8, 0},                     // lone continuation
      {"\xc0\xaf", TextFault::INVALID_UTF8, 0},                 // overlong '/'
      {"\xe0\x80\xaf", TextFault::INVALID_UTF8, 0},             // overlong, 3 bytes
      {"\xf0\x80\x80\xaf", TextFault::INVALID_UTF8, 0},         // overlong, 4 bytes
      {"\xed\xa0\x80", TextFault::INVALID_UTF8, 0},             // surrogate U+D800
      {"\xf4\x90\x80\x80", TextFault::INVALID_UTF8, 0},         // above U+10FFFF
      {"\xc3(", TextFault::INVALID_UTF8, 0},                    // bad continuation
      {"tea\n", TextFault::CONTROL, 0},
      {"\t", TextFault::CONTROL, 0},
      {std::string("a\0b", 3), TextFault::CONTROL, 0},
      {"\x7f", TextFault::CONTROL, 0},                          // DEL
      {"\xc2\x85", TextFault::CONTROL, 0},                      // U+0085, a C1 control
      {"\xc2\x9f", TextFault::CONTROL, 0},
      {"\xe2\x80\xa8", TextFault::CONTROL, 0},                  // line separator
      {"\xe2\x80\xa9", TextFault::CONTROL, 0},                  // paragraph separator
      {"\xc2\xa0", TextFault::NONE, 1},                         // no-break space: printable
      {"\n\xff", TextFault::CONTROL, 0},                        // the first fault counts
      {"\xff\n", TextFault::INVALID_UTF8, 0},
  };
  for (const auto& c : cases) {
    const Util::TextCheck check = Util::check_text(c.text);
    EXPECT_EQ(check.fault, c.fault) << c.text;
    EXPECT_EQ(check.characters, c.characters) << c.text;  // 0 with a fault
  }
}

}  // namespace
