/*
 * Checks how rule text becomes a table of routes and how an item description then finds its
 * station. Text enters through Routes::parse, or from disk through Routes::load, and station_for
 * answers with the station of the first matching rule, else with the default. Text and paths that
 * are refused must raise a RouteError whose whole message is compared, so changed wording fails
 * here too. The files needed are made in a temporary directory.
 */
#include "routing/routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "files.h"

namespace {

using TestSupport::TempDir;

// Ten lines but eight rules, since the comment and the empty line do not count. The second fryer
// line carries blanks, a tab and a carriage return that must be stripped for onion rings to match.
const char* const kRules =
    "# where the kitchen makes what\n"
    "\n"
    "grill: burger\n"
    "fryer: fries\n"
    "  fryer :\tonion rings  \r\n"
    "bar: *soda*\n"
    "bar: ?? cola\n"
    "cold_2: ice cream\n"
    "grill: *\xc3\xa9*\n"
    "dessert: *cake\n";

TEST(Routes, FirstMatchingRuleWinsElseTheDefault) {
  const Routes routes = Routes::parse(kRules, "routes", "kitchen");
  EXPECT_EQ(routes.size(), 8u);
  struct Case {
    const char* description;
    const char* station;
  };
  const Case cases[] = {
      {"Burger, no onions", "grill"},
      {"CHEESEBURGER", "kitchen"},         // a word stands on its own
      {"burger fries", "grill"},           // the first rule that matches
      {"Large fries, salted", "fryer"},
      {"Friesland cheese", "kitchen"},
      {"fries", "fryer"},
      {"Onion  rings", "kitchen"},         // the words as written, one blank
      {"onion rings (6)", "fryer"},
      {"Orange soda", "bar"},              // a glob over the whole description
      {"SODA", "bar"},
      {"XL cola", "bar"},                  // '?' one character each
      {"\xc3\xa9\xc3\xa9 cola", "bar"},    // a character, not a byte
      {"X cola", "kitchen"},
      {"XXL cola", "kitchen"},
      {"ice cream sundae", "cold_2"},
      {"caf\xc3\xa9 latte", "grill"},
      {"Cheesecake", "dessert"},
      {"cake pops", "kitchen"},            // the glob must reach the end
      {"", "kitchen"},
      {"tea", "kitchen"},
  };
  for (const auto& c : cases) EXPECT_EQ(routes.station_for(c.description), c.station) << c.description;
}

TEST(Routes, WithoutRulesEverythingGoesToTheDefault) {
  EXPECT_EQ(Routes("expo").station_for("Burger"), "expo");
  EXPECT_EQ(Routes::parse("# nothing yet\n\n", "routes", "kitchen").station_for("Burger"), "kitchen");
}

TEST(Routes, ALineThatIsNoRuleIsNamedWithItsNumber) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Blank lines are counted, hence the 3 in the third row. The control character's literal is
  // split because a hex escape would otherwise take the following b as one more digit.
  const Case cases[] = {
      {"grill: burger\nfryer fries\n", "routes:2: expected 'station: pattern'"},
      {"Grill: burger\n", "routes:1: 'Grill' is not a station name (1 to 32 of a-z, 0-9, '_' and '-')"},
      {"\n\n: burger\n", "routes:3: '' is not a station name (1 to 32 of a-z, 0-9, '_' and '-')"},
      {"hot line: burger\n", "routes:1: 'hot line' is not a station name (1 to 32 of a-z, 0-9, '_' and '-')"},
      {"grill:   \n", "routes:1: no pattern after the station"},
      {"grill: caf\xe9\n", "routes:1: not UTF-8"},
      {"grill: a\x01" "b\n", "routes:1: a control character"},
      {"grill: " + std::string(201, 'x') + "\n", "routes:1: pattern longer than 200 characters"},
  };
  for (const auto& c : cases) {
    try {
      Routes::parse(c.text, "routes", "kitchen");
      // Without this, a text that parses would pass the test silently.
      ADD_FAILURE() << c.text << ": loaded";
    } catch (const RouteError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // Exactly 200 characters are still accepted, even with no newline at the end.
  EXPECT_EQ(Routes::parse("grill: " + std::string(200, 'x'), "routes", "kitchen").size(), 1u);
}

TEST(Routes, AFileThatCannotBeReadIsRefusedByItsPath) {
  TempDir dir;
  const std::string path = dir.file("routes");
  {
    std::ofstream(path) << "grill: burger\nbar: cola";  // no newline at the end
  }
  const Routes routes = Routes::load(path, "kitchen");
  EXPECT_EQ(routes.station_for("cola"), "bar");
  const auto error_of = [](const std::string& file) {
    try {
      Routes::load(file, "kitchen");
    } catch (const RouteError& e) {
      return std::string(e.what());
    }
    return std::string("loaded");
  };
  EXPECT_EQ(error_of(dir.file("missing")), dir.file("missing") + ": cannot open: No such file or directory");
  EXPECT_EQ(error_of(dir.path()), dir.path() + ": not a regular file");
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_of(fifo), fifo + ": not a regular file");  // and it did not wait for a writer
  const std::string big = dir.file("big");
  {
    std::ofstream out(big);
    // At 17 bytes a line, 65537 lines make 1114129 bytes, past the limit of 1048576. They are
    // valid rules, so size is the one ground for refusing them.
    for (std::size_t i = 0; i <= Routes::kMaxFileBytes / 16; ++i) out << "grill: burger 12\n";
  }
  EXPECT_EQ(error_of(big), big + ": larger than 1048576 bytes");
}

}  // namespace
