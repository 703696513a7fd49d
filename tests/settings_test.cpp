/*
 * Checks how settings are read from environment variables: a number must be plain digits within
 * its range, with the default for an unset variable, and a text comes back unchanged. Both tests
 * use the same variable, so each puts it into the state it needs before reading and unsets it at
 * the end.
 */
#include "server/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

constexpr const char* kName = "ORDERBOARD_TEST_SETTING";

struct NumberCase {
  const char* value;  // nullptr: unset
  bool valid;
  long long expected;
};

TEST(Settings, NumbersAreDigitsInRangeOrTheDefaultWhenUnset) {
  // Both bounds, 1 and 100, belong to the range. An empty value is refused, not taken for unset.
  const NumberCase cases[] = {
      {nullptr, true, 7}, {"1", true, 1},      {"60", true, 60},   {"100", true, 100},
      {"0", false, 0},    {"101", false, 0},   {"", false, 0},     {" 5", false, 0},
      {"5 ", false, 0},   {"+5", false, 0},    {"-5", false, 0},   {"5s", false, 0},
      {"1e2", false, 0},  {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv(kName, c.value, 1);
    } else {
      unsetenv(kName);
    }
    const std::string shown = c.value ? c.value : "(unset)";
    if (c.valid) {
      EXPECT_EQ(setting_number(kName, 7, 1, 100), c.expected) << shown;
    } else {
      try {
        setting_number(kName, 7, 1, 100);
        ADD_FAILURE() << shown << " accepted";
      } catch (const SettingError& e) {
        EXPECT_STREQ(e.what(), "ORDERBOARD_TEST_SETTING: must be a whole number from 1 to 100");
      }
    }
  }
  unsetenv(kName);
}

TEST(Settings, TextIsUnsetOrTheValueAsGiven) {
  unsetenv(kName);
  EXPECT_FALSE(setting_text(kName));
  setenv(kName, "", 1);
  EXPECT_EQ(setting_text(kName), "");
  setenv(kName, " a b ", 1);
  EXPECT_EQ(setting_text(kName), " a b ");
  unsetenv(kName);
}

}  // namespace
