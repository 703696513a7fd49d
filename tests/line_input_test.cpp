/*
 * Checks line input in two parts: text turned into an int, and lines read from standard input. The
 * parsing tests run tables through parse_int_line, one for accepted values and one for the
 * exception type with its exact text. The console test points std::cin and std::cout at strings
 * and reads to the end in a fixed order, since each read starts where the one before stopped.
 */
#include "client/line_input.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct IntLine {
  std::string line;
  int value;
};

TEST(ParseIntLine, AcceptsWholeLineDecimals) {
  // Leading blanks, a sign and leading zeros pass. The lowest int is written as -2147483647 - 1
  // because 2147483648 alone does not fit a 32-bit int.
  const std::vector<IntLine> cases = {{"42", 42},
                                      {" 42", 42},
                                      {"\t7", 7},
                                      {"+5", 5},
                                      {"-3", -3},
                                      {"0", 0},
                                      {"007", 7},
                                      {"2147483647", 2147483647},
                                      {"-2147483648", -2147483647 - 1}};
  for (const IntLine& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ClientSide::parse_int_line(c.line), c.value);
  }
}

struct BadLine {
  std::string line;
  bool out_of_range;
  std::string text;
};

TEST(ParseIntLine, RefusesWithFixedTexts) {
  const std::string trailing = "trailing characters after integer value";
  // Text with no number at its start, or a number past an int, gives "stoi", which is libstdc++'s
  // what() for std::stoi. Once a number was read, the leftover is the fault: "0x10" stops after
  // the 0.
  const std::vector<BadLine> cases = {
      {"", false, "stoi"},           {"five", false, "stoi"},       {" ", false, "stoi"},
      {"-", false, "stoi"},          {"x5", false, "stoi"},         {"2147483648", true, "stoi"},
      {"99999999999", true, "stoi"}, {"-2147483649", true, "stoi"}, {"42 ", false, trailing},
      {"42\r", false, trailing},     {"4 2", false, trailing},      {"5x", false, trailing},
      {"0x10", false, trailing},     {"1.5", false, trailing},
  };
  for (const BadLine& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      ClientSide::parse_int_line(c.line);
      ADD_FAILURE() << "accepted";
    } catch (const std::out_of_range& e) {
      EXPECT_TRUE(c.out_of_range);
      EXPECT_EQ(e.what(), c.text);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.out_of_range);
      EXPECT_EQ(e.what(), c.text);
    }
  }
}

// Standard input and output redirected to strings for one test.
class RedirectedConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    old_in = std::cin.rdbuf(input.rdbuf());
    old_out = std::cout.rdbuf(output.rdbuf());
  }
  // The string buffers die with the fixture, so the global streams must get their own buffers back
  // first.
  void TearDown() override {
    std::cin.rdbuf(old_in);
    std::cout.rdbuf(old_out);
  }

  std::istringstream input{" blanks kept \r\n\nlast without newline"};
  std::ostringstream output;
  std::streambuf* old_in = nullptr;
  std::streambuf* old_out = nullptr;
};

// One test only: the end of input is sticky for the whole process.
TEST_F(RedirectedConsole, LinesComeAsTypedUntilTheEndThenEmpty) {
  EXPECT_EQ(ClientSide::prompt_line("> "), " blanks kept \r");
  EXPECT_EQ(output.str(), "> ");
  EXPECT_EQ(ClientSide::read_line(), "");
  EXPECT_FALSE(ClientSide::input_ended());
  EXPECT_EQ(ClientSide::read_line(), "last without newline");
  EXPECT_FALSE(ClientSide::input_ended());
  // An empty line and the end of input both read as "". input_ended() tells them apart, and it
  // turns true on this read, not on the unterminated line before it.
  EXPECT_EQ(ClientSide::read_line(), "");
  EXPECT_TRUE(ClientSide::input_ended());
  EXPECT_EQ(ClientSide::read_line(), "");
  EXPECT_TRUE(ClientSide::input_ended());
}

}  // namespace
