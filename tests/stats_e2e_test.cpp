// GET /api/stats and /stats of the real server, on a database of known
// times that the server opens as its order store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "history.h"
#include "http_client.h"
#include "report/speed_report.h"
#include "files.h"
#include "network.h"
#include "processes.h"
#include "server_process.h"
#include "waiting.h"

namespace {

using TestSupport::ServerOptions;
using TestSupport::ServerProcess;
using TestSupport::TempDir;

// Each row is an order id with its created, done and delivered times, read as local time in the
// report's zone; an empty string marks a step not reached. The four cover the cases the figures
// must tell apart: delivered, done but not delivered, neither, and an order of the day before. The
// expected numbers in the tests below are worked out from these rows, so a changed time changes
// them too.
const std::vector<TestSupport::HistoryRow> kHistory = {
    {1000, "2026-12-24 11:10:00", "2026-12-24 11:25:00", "2026-12-24 11:30:00"},
    {1001, "2026-12-24 11:40:00", "2026-12-24 12:45:30.500", ""},
    {1002, "2026-12-24 18:00:00", "", ""},
    {1003, "2026-12-23 12:00:00", "2026-12-23 12:05:00", "2026-12-23 12:06:00"},
};

// The real server in the report's time zone with HTTP on a free loopback
// port and, when given, this database as its store.
class StatsServer {
 public:
  explicit StatsServer(const std::string& database)
      : http_port_(TestSupport::free_port()), server_(options(http_port_, database)) {}
  bool ready() const { return server_.ready(); }
  std::string stderr_text() const { return server_.stderr_text(); }

  std::optional<TestSupport::HttpResponse> get(const std::string& target) {
    return TestSupport::http_get(http_port_, target);
  }
  // Does not throw on a bad answer: a missing response becomes a JSON string and an unparsable
  // body a discarded value, since parse is told not to throw. Neither is an object, so contains()
  // is false on both.
  nlohmann::json json(const std::string& target) {
    const auto response = get(target);
    if (!response) return "no response";
    return nlohmann::json::parse(response->body, nullptr, false);
  }

 private:
  static ServerOptions options(int http_port, const std::string& database) {
    ServerOptions o;
    o.env = {{"TZ", TestSupport::kReportZone},
             {"ORDERBOARD_HTTP", "127.0.0.1:" + std::to_string(http_port)}};
    // Without a database the variable is left out, not set to an empty value, which the server
    // refuses at start.
    if (!database.empty()) o.env.emplace_back("ORDERBOARD_DATABASE", database);
    return o;
  }
  // Must stay declared before server_: members are initialized in this order, and the server's
  // options are built from the port.
  int http_port_;
  ServerProcess server_;
};

TEST(StatsEndToEnd, FiguresOfTheDaysAsked) {
  TempDir dir;
  TestSupport::write_history(dir.file("orders.db"), kHistory);
  StatsServer web(dir.file("orders.db"));
  ASSERT_TRUE(web.ready()) << web.stderr_text();

  const auto response = web.get("/api/stats?from=2026-12-24&to=2026-12-24");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(response->header("content-security-policy"), "default-src 'self'");
  const auto day = nlohmann::json::parse(response->body, nullptr, false);
  EXPECT_EQ(day["from"], "2026-12-24");
  // Midnight of the 24th in a zone one hour ahead of UTC is 23:00 UTC on the 23rd.
  EXPECT_EQ(day["start"], "2026-12-23T23:00:00.000Z");  // the server's local midnight
  EXPECT_EQ(day["total"]["created"], 3);
  EXPECT_EQ(day["total"]["delivered"], 1);
  // Orders count in the hour of their creation: 1000 (11:10) and 1001 (11:40).
  EXPECT_EQ(day["hours"][11]["created"], 2);
  // The two times to done are 15 min = 900000 ms for order 1000 and 65 min 30.5 s = 3930500 ms for
  // 1001. With two values the median is the lower one, not their mean, and the 90th percentile the
  // upper. Order 1001 belongs to hour 11 although it was done in hour 12.
  EXPECT_EQ(day["hours"][11]["to_done"]["median_ms"], 900000);
  EXPECT_EQ(day["hours"][11]["to_done"]["p90_ms"], 3930500);
  EXPECT_EQ(day["hours"][18]["created"], 1);
  EXPECT_EQ(day["hours"][18]["to_done"]["count"], 0);
  // Order 1002 was never done, so it has no duration to rank; the other two come longest first.
  // The size is asserted because the indexing below needs both entries.
  ASSERT_EQ(day["slowest"].size(), 2u);
  EXPECT_EQ(day["slowest"][0]["order_id"], 1001);
  EXPECT_EQ(day["slowest"][0]["delivered_at"], nullptr);
  EXPECT_EQ(day["slowest"][1]["order_id"], 1000);

  // Both end days are included: three orders of the 24th and one of the 23rd.
  const auto both = web.json("/api/stats?from=2026-12-23&to=2026-12-24");
  EXPECT_EQ(both["total"]["created"], 4);
  // The hours add up over all days of the range: this delivery is order 1003's, at 12:06 on the
  // 23rd.
  EXPECT_EQ(both["hours"][12]["delivered"], 1);
  // Without from, the range is the to day alone.
  const auto only_to = web.json("/api/stats?to=2026-12-23");
  EXPECT_EQ(only_to["from"], "2026-12-23");
  EXPECT_EQ(only_to["total"]["created"], 1);
}

TEST(StatsEndToEnd, AStationLimitsTheReportToItsOrders) {
  TempDir dir;
  TestSupport::write_history(dir.file("orders.db"), kHistory);
  // Gives order 1000 alone an item at the station, with the order's creation time as the item's
  // time.
  TestSupport::add_station_items(dir.file("orders.db"), {{kHistory[0].id, "grill", kHistory[0].created}});
  StatsServer web(dir.file("orders.db"));
  ASSERT_TRUE(web.ready()) << web.stderr_text();
  const auto all = web.json("/api/stats?from=2026-12-01&to=2026-12-31");
  const auto grill = web.json("/api/stats?from=2026-12-01&to=2026-12-31&station=grill");
  // Shows that the same range holds more without the station, so the 1 below comes from the
  // filter.
  EXPECT_GT(all["total"]["created"].get<int>(), 1);
  EXPECT_EQ(grill["total"]["created"], 1);
  EXPECT_EQ(grill["station"], "grill");
  ASSERT_EQ(grill["stations"].size(), 1u);
  EXPECT_EQ(grill["stations"][0]["station"], "grill");
  EXPECT_EQ(grill["stations"][0]["preparation"]["median_ms"], 0);  // done as it was created
}

TEST(StatsEndToEnd, TodayByDefaultInTheServersTimeZone) {
  TempDir dir;
  TestSupport::write_history(dir.file("orders.db"), kHistory);
  StatsServer web(dir.file("orders.db"));
  ASSERT_TRUE(web.ready()) << web.stderr_text();
  ::setenv("TZ", TestSupport::kReportZone, 1);
  ::tzset();
  // The day is taken before and after the request because midnight may pass in between; either one
  // is right. This process needs the server's TZ, set above, to reckon the same local day, and
  // keeps it after the test.
  const std::string before = Report::day_text(Report::local_day(now_timestamp()));
  const auto json = web.json("/api/stats");
  const std::string after = Report::day_text(Report::local_day(now_timestamp()));
  ASSERT_TRUE(json.contains("from")) << json;
  EXPECT_TRUE(json["from"] == before || json["from"] == after) << json["from"];
  EXPECT_EQ(json["from"], json["to"]);
}

TEST(StatsEndToEnd, RefusesBadDatesAndBackwardRanges) {
  TempDir dir;
  TestSupport::write_history(dir.file("orders.db"), kHistory);
  StatsServer web(dir.file("orders.db"));
  ASSERT_TRUE(web.ready()) << web.stderr_text();
  // Each target goes with its exact error. The dates cover a well-formed day that is not in the
  // calendar (February 30) and an empty value, which is refused and not taken as absent; the same
  // holds for an empty station. The script case shows that the message does not repeat the input.
  const std::pair<const char*, const char*> cases[] = {
      {"/api/stats?from=2026-12-25&to=2026-12-24", "from is after to"},
      {"/api/stats?from=9999-12-31", "from is after to"},  // to: today
      {"/api/stats?from=2026-02-30&to=2026-12-24", "from: not a date (YYYY-MM-DD)"},
      {"/api/stats?to=yesterday", "to: not a date (YYYY-MM-DD)"},
      {"/api/stats?from=", "from: not a date (YYYY-MM-DD)"},
      {"/api/stats?from=%3Cscript%3Ealert(1)%3C/script%3E", "from: not a date (YYYY-MM-DD)"},
      {"/api/stats?station=Grill", "station: must be 1 to 32 of a-z, 0-9, '_' and '-'"},
      {"/api/stats?station=", "station: must be 1 to 32 of a-z, 0-9, '_' and '-'"},
  };
  for (const auto& [target, error] : cases) {
    SCOPED_TRACE(target);
    const auto response = web.get(target);
    // A failed assertion leaves the whole test, so the targets after it are not tried.
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(response->body, nlohmann::json({{"error", error}}).dump() + "\n");
    EXPECT_EQ(response->header("x-content-type-options"), "nosniff");
  }
}

TEST(StatsEndToEnd, WithoutADatabaseThereIsNoHistory) {
  StatsServer web("");
  ASSERT_TRUE(web.ready()) << web.stderr_text();
  // Without to the range ends today, so run before 2026-12-24 it would also be backward; the
  // missing history is expected to decide the answer either way.
  const auto response = web.get("/api/stats?from=2026-12-24");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "{\"error\":\"no history\"}\n");
  EXPECT_EQ(response->header("content-type"), "application/json; charset=utf-8");
}

TEST(StatsEndToEnd, PageAndItsFilesCarryTheSecurityHeaders) {
  StatsServer web("");
  ASSERT_TRUE(web.ready()) << web.stderr_text();
  // The second string is a part the body must contain, which tells the right file from any other
  // 200 answer: the page names its script, and the script names the API it calls.
  const std::pair<const char*, const char*> cases[] = {
      {"/stats", "/assets/stats.js"},
      {"/assets/stats.js", "/api/stats"},
      {"/assets/stats.css", ".chart"},
  };
  for (const auto& [target, part] : cases) {
    SCOPED_TRACE(target);
    const auto response = web.get(target);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_NE(response->body.find(part), std::string::npos);
    EXPECT_EQ(response->header("content-security-policy"), "default-src 'self'");
    // No inline script for the policy to refuse: every script is a file.
    EXPECT_EQ(response->body.find("<script>"), std::string::npos);
  }
}

// A server that serves its history over HTTP and then cannot have its TCP
// port stops with its error line, its web side and store ended with it.
TEST(StatsEndToEnd, ServerWhosePortIsTakenStillStops) {
  TempDir dir;
  TestSupport::write_history(dir.file("orders.db"), kHistory);
  // Holds its port until the test ends, so the server's bind to it must fail.
  TestSupport::LoopbackListener taken;
  TestSupport::ChildOptions options;
  // Started as a plain child process, since this server is expected to exit and not to become
  // ready. Its credentials, database and HTTP port are all usable, which leaves the TCP port as
  // the reason to stop.
  options.argv = {TestSupport::binary_path("server"), taken.port_text()};
  options.env = {
      {"ORDERBOARD_CREDENTIALS", TestSupport::write_credentials(dir, {{"alice", "secret"}})},
      {"ORDERBOARD_DATABASE", dir.file("orders.db")},
      {"ORDERBOARD_HTTP", "127.0.0.1:" + std::to_string(TestSupport::free_port())}};
  TestSupport::ChildProcess server(options);
  // The time limit is part of the check: a server kept alive by its web side or store would not
  // exit with 1 within it.
  EXPECT_EQ(server.wait_exit(TestSupport::Seconds(30)), 1);
  EXPECT_NE(server.stderr_text().find("Address already in use"), std::string::npos)
      << server.stderr_text();
}

}  // namespace
