/*
 * Runs split and parse_positive_int over tables of inputs and compares each result, or the
 * exception thrown, with the expected one. The cases share no state, so their order is free. The
 * input is added to the trace of a failure, and a failed EXPECT does not stop the cases after it.
 */
#include "wire/fields.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct SplitCase {
  std::string text;
  std::vector<std::string> fields;
};

TEST(Split, KeepsEmptyFieldsAndYieldsNothingForEmptyText) {
  // Non-empty text gives one field more than it has separators: "||" has two and gives three empty
  // fields. Empty text gives no field at all, not one empty field.
  const std::vector<SplitCase> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a|b", {"a", "b"}},
      {"a||b", {"a", "", "b"}},
      {"a|", {"a", ""}},
      {"|a", {"", "a"}},
      {"|", {"", ""}},
      {"||", {"", "", ""}},
      {" a | b ", {" a ", " b "}},
      {"a:b", {"a:b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    EXPECT_EQ(split(c.text, '|'), c.fields);
  }
}

struct AcceptedCase {
  std::string field;
  int value;
};

TEST(ParsePositiveInt, AcceptsLeadingBlanksAndSign) {
  // The last case is the largest 32-bit int; one more is out of range in the refusal test.
  const std::vector<AcceptedCase> cases = {
      {"1", 1},
      {"7", 7},
      {" 7", 7},
      {"\t\n7", 7},
      {"+7", 7},
      {"007", 7},
      {"2147483647", 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("field: \"" + c.field + "\"");
    EXPECT_EQ(parse_positive_int(c.field), c.value);
  }
}

enum class Thrown { INVALID_ARGUMENT, OUT_OF_RANGE };

struct RefusedCase {
  std::string field;
  Thrown thrown;
  std::string text;  // empty: the standard conversion's own text, not checked
};

// The positivity test runs before the trailing-character test.
TEST(ParsePositiveInt, RefusesWithTheTextOfTheFirstFailedCheck) {
  // "0x1A" converts in decimal to 0, stopping at the x, so it fails as not positive; "5x" converts
  // to 5 and fails on its tail. The message quotes the whole field, not the converted number.
  const std::vector<RefusedCase> cases = {
      {"", Thrown::INVALID_ARGUMENT, ""},
      {" ", Thrown::INVALID_ARGUMENT, ""},
      {"x", Thrown::INVALID_ARGUMENT, ""},
      {"+", Thrown::INVALID_ARGUMENT, ""},
      {"0", Thrown::INVALID_ARGUMENT, "integer 0 is not positive"},
      {"-3", Thrown::INVALID_ARGUMENT, "integer -3 is not positive"},
      {"0x", Thrown::INVALID_ARGUMENT, "integer 0x is not positive"},
      {"-1x", Thrown::INVALID_ARGUMENT, "integer -1x is not positive"},
      {"5x", Thrown::INVALID_ARGUMENT, "trailing non-digit characters"},
      {"7 ", Thrown::INVALID_ARGUMENT, "trailing non-digit characters"},
      {"1.5", Thrown::INVALID_ARGUMENT, "trailing non-digit characters"},
      {"0x1A", Thrown::INVALID_ARGUMENT, "integer 0x1A is not positive"},
      {"2147483648", Thrown::OUT_OF_RANGE, ""},
      {"-2147483649", Thrown::OUT_OF_RANGE, ""},
      {"99999999999999999999", Thrown::OUT_OF_RANGE, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("field: \"" + c.field + "\"");
    // Neither caught type derives from the other, so the handlers' order is free; another
    // exception type would leave the loop and fail the test.
    try {
      parse_positive_int(c.field);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.thrown, Thrown::INVALID_ARGUMENT);
      if (!c.text.empty()) {
        // The std::string operand makes this compare characters, not pointers.
        EXPECT_EQ(e.what(), c.text);
      }
    } catch (const std::out_of_range&) {
      EXPECT_EQ(c.thrown, Thrown::OUT_OF_RANGE);
    }
  }
}

}  // namespace
