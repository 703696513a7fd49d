// The display's command line: which argument vectors give which options,
// and which are refused.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "display/options.h"

namespace {

// All fields in one line, so that a mismatch shows every difference at once.
std::string describe(const DisplayOptions& o) {
  // The expected strings rely on the stream's default formatting, which prints the switches as 0
  // and 1. The optional parts below are appended only when set, so a plain host and port case ends
  // at "help=0".
  std::ostringstream out;
  // Host and port are printed even when empty, so a NATS, HTTP or help case has to expect "host=
  // port=".
  out << "host=" << o.host << " port=" << o.port << " log=" << o.log << " json=" << o.json
      << " once=" << o.once << " warn=" << o.warn_minutes << " late=" << o.late_minutes
      << " help=" << o.help;
  if (!o.nats_url.empty()) out << " nats=" << o.nats_url << " prefix=" << o.prefix;
  if (o.http) out << " http=" << o.http->text();
  if (!o.station.empty()) out << " station=" << o.station;
  return out.str();
}

// The options of "display ARGS...", described, or "refused" (with the
// problem after ": " when one is given).
std::string parse(std::vector<std::string> args) {
  // The program name goes in before any pointer is taken, because inserting moves the strings and
  // would leave earlier pointers dangling.
  args.insert(args.begin(), "display");
  std::vector<char*> argv;
  // The loop takes references because the pointers must lead into the strings of args, which stay
  // alive and unchanged until the parser returns.
  for (std::string& arg : args) argv.push_back(arg.data());
  // As for main, a null pointer ends the vector but is not counted: {"h", "9"} gives a count of 3
  // and four entries.
  argv.push_back(nullptr);
  // Starting with text shows whether the parser clears it. Left untouched, it would turn up in the
  // result as "problem left: not cleared" or "refused: not cleared", which no case expects.
  std::string problem = "not cleared";
  auto options = parse_display_options(static_cast<int>(args.size()), argv.data(), &problem);
  if (options) return problem.empty() ? describe(*options) : "problem left: " + problem;
  return problem.empty() ? "refused" : "refused: " + problem;
}

struct Case {
  std::vector<std::string> args;
  // Compared with the whole result of parse(), so it can be a description or a refusal with its
  // reason.
  std::string expected;
};

// The cases pin that options may stand before, between or after host and port, that a value may
// follow a space or "=", and that --json switches log on too. Minutes are accepted from 0 to 1440,
// and late may equal warn.
TEST(DisplayOptions, ArgumentVectorsGiveTheirOptions) {
  const std::vector<Case> cases = {
      {{"h", "9"}, "host=h port=9 log=0 json=0 once=0 warn=10 late=20 help=0"},
      {{"--log", "h", "9"}, "host=h port=9 log=1 json=0 once=0 warn=10 late=20 help=0"},
      {{"h", "9", "--log"}, "host=h port=9 log=1 json=0 once=0 warn=10 late=20 help=0"},
      {{"--json", "h", "9"}, "host=h port=9 log=1 json=1 once=0 warn=10 late=20 help=0"},
      {{"h", "--once", "9"}, "host=h port=9 log=0 json=0 once=1 warn=10 late=20 help=0"},
      {{"--warn", "5", "--late", "30", "h", "9"},
       "host=h port=9 log=0 json=0 once=0 warn=5 late=30 help=0"},
      {{"h", "9", "--late", "30", "--warn", "5"},
       "host=h port=9 log=0 json=0 once=0 warn=5 late=30 help=0"},
      {{"h", "--warn", "0", "9", "--late=1440"},
       "host=h port=9 log=0 json=0 once=0 warn=0 late=1440 help=0"},
      {{"--warn=7", "h", "9"}, "host=h port=9 log=0 json=0 once=0 warn=7 late=20 help=0"},
      {{"--warn", "15", "--late", "15", "h", "9"},
       "host=h port=9 log=0 json=0 once=0 warn=15 late=15 help=0"},
      {{"--late", "0", "--warn", "0", "h", "9"},
       "host=h port=9 log=0 json=0 once=0 warn=0 late=0 help=0"},
      {{"--help"}, "host= port= log=0 json=0 once=0 warn=10 late=20 help=1"},
      {{"--nats", "nats://n:4222"},
       "host= port= log=0 json=0 once=0 warn=10 late=20 help=0 nats=nats://n:4222 prefix=orderboard"},
      {{"--json", "--prefix", "site-2_a", "--nats=nats://n"},
       "host= port= log=1 json=1 once=0 warn=10 late=20 help=0 nats=nats://n prefix=site-2_a"},
      {{"--http", "http://k:8080"},
       "host= port= log=0 json=0 once=0 warn=10 late=20 help=0 http=http://k:8080"},
      {{"--once", "--http=https://k/x/"},
       "host= port= log=0 json=0 once=1 warn=10 late=20 help=0 http=https://k:443/x"},
      {{"--http", "http://k", "--station", "grill"},
       "host= port= log=0 json=0 once=0 warn=10 late=20 help=0 http=http://k:80 station=grill"},
      {{"--station=cold-2_a", "--nats", "nats://n"},
       "host= port= log=0 json=0 once=0 warn=10 late=20 help=0 nats=nats://n prefix=orderboard "
       "station=cold-2_a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A mismatch does not end the loop, so one run reports every failing vector, each named by the
    // trace.
    EXPECT_EQ(parse(c.args), c.expected);
  }
}

// 1441 is one past the accepted limit. "--late 5" fails without any --warn, since the comparison
// also covers the default of 10.
TEST(DisplayOptions, UnusableVectorsAreRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"h"},
      {"h", "9", "extra"},
      {"--log", "h"},
      {"--warn", "-1", "h", "9"},
      {"--warn", "1441", "h", "9"},
      {"--late", "99999999999999999999", "h", "9"},
      {"--late", "soon", "h", "9"},
      {"--warn", "5x", "h", "9"},
      {"--warn", "", "h", "9"},
      {"--warn", "2.5", "h", "9"},
      {"h", "9", "--warn"},
      {"--fast", "h", "9"},
      {"-l", "h", "9"},
      {"--warn", "30", "--late", "20", "h", "9"},
      {"--late", "5", "h", "9"},  // below the default warning of 10
      {"--nats", "nats://n", "h", "9"},      // one source only
      {"--nats", "nats://n", "extra"},
      {"--nats", ""},
      {"--prefix", "p", "h", "9"},           // a prefix without NATS
      {"--nats", "nats://n", "--prefix", "a.b"},  // not one subject token
      {"--nats", "nats://n", "--prefix", ""},
      {"--nats", "nats://n", "--prefix", "a b"},
      {"--nats"},
      {"--http", "http://k", "h", "9"},
      {"--http", "http://k", "--prefix", "p"},
      {"--http"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    // The bare word also requires an empty problem text: a refusal that gave a reason would read
    // "refused: ..." and fail here.
    EXPECT_EQ(parse(args), "refused");
  }
}

TEST(DisplayOptions, RefusalsTheUsageLineCannotExplainSayWhy) {
  // Names of 32 and 33 letters sit on either side of the length limit, so the 32-letter case
  // expects options among the refusals. "--station grill" alone also lacks a source, yet must get
  // the station's reason rather than a bare refusal.
  const std::vector<Case> cases = {
      {{"--station", "grill", "h", "9"},
       "refused: --station needs --nats or --http: the TCP protocol carries no stations"},
      {{"--station", "grill"},
       "refused: --station needs --nats or --http: the TCP protocol carries no stations"},
      {{"--http", "http://k", "--station", "Grill"},
       "refused: --station: a station's name is 1 to 32 of a-z, 0-9, '_' and '-'"},
      {{"--http", "http://k", "--station", ""},
       "refused: --station: a station's name is 1 to 32 of a-z, 0-9, '_' and '-'"},
      {{"--http", "http://k", "--station", std::string(33, 'a')},
       "refused: --station: a station's name is 1 to 32 of a-z, 0-9, '_' and '-'"},
      {{"--http", "http://k", "--station", std::string(32, 'a')},
       "host= port= log=0 json=0 once=0 warn=10 late=20 help=0 http=http://k:80 station=" +
           std::string(32, 'a')},
      {{"--http", "kitchen:8080"}, "refused: --http: the URL must start with http:// or https://"},
      {{"--http", "http://alice:pw@k"},
       "refused: --http: the URL must not hold a user or password"},
      {{"--http", "http://k", "--nats", "nats://n"}, "refused: --nats and --http: one feed at a time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(parse(c.args), c.expected);
  }
}

}  // namespace
