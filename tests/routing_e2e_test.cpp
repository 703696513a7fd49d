// Routing items to kitchen stations on the real server: the point-of-sale's
// station first, then the routing file (ORDERBOARD_ROUTES), then the
// default station; SIGHUP reloads the file; a file or setting that does not
// load stops the server with one error line.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "files.h"
#include "http_client.h"
#include "network.h"
#include "processes.h"
#include "server_process.h"

namespace {

using nlohmann::json;
using TestSupport::json_of;
using TestSupport::TempDir;
using TestSupport::WebServer;

// Replaces whatever the file held. The temporary stream is destroyed at the end of the statement,
// so the text is written out before the caller starts a server or sends SIGHUP.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// The stations of an open order's items, in item order.
std::vector<std::string> stations_of(WebServer& web, int order_id) {
  const json order = json_of(TestSupport::http_get(web.http_port(), "/api/orders/" + std::to_string(order_id)));
  std::vector<std::string> stations;
  // An item without a station becomes "(none)", so it shows up in the comparison instead of
  // throwing and keeps its place in the list.
  for (const auto& item : order["items"]) stations.push_back(item.value("station", "(none)"));
  return stations;
}

using Stations = std::vector<std::string>;

TEST(RoutingEndToEnd, ThePosStationElseTheFirstMatchingRuleElseTheDefault) {
  TempDir dir;
  const std::string routes = dir.file("routes");
  write_file(routes, "# the line\ngrill: burger\nfryer: *fries*\n");
  // The default is set to expo because the built-in one is kitchen, as the reload test's message
  // shows; a server that ignored the setting would be noticed.
  WebServer web({{"ORDERBOARD_ROUTES", routes}, {"ORDERBOARD_DEFAULT_STATION", "expo"}});
  ASSERT_TRUE(web.ready());
  EXPECT_NE(web.process().stderr_text().find("Routes " + routes + ": 2 rules, default station expo\n"),
            std::string::npos);
  // One item for each way to a station: burger by rule, burger with its own station bar despite
  // the rule, curly fries by the glob, and tea by no rule at all.
  const auto created = web.post("/api/orders", R"({"items":[
      {"item_id":1,"description":"Burger, no onions","quantity":1},
      {"item_id":2,"description":"Burger","quantity":1,"station":"bar"},
      {"item_id":3,"description":"Curly fries","quantity":1},
      {"item_id":4,"description":"Tea","quantity":1}]})");
  ASSERT_TRUE(created && created->status == 201);
  EXPECT_EQ(stations_of(web, 1000), (Stations{"grill", "bar", "fryer", "expo"}));
  // An updater's order is routed the same way; its TCP text stays as it was.
  auto updater = web.tcp("UPDATER");
  // The 1 before NEW and at the head of each item stands in for the order id, which the server
  // assigns. Cheeseburger does not contain burger as a word of its own, so it falls to expo.
  ASSERT_EQ(updater->request("ORDER_NEW|1,NEW,1:1:NEW:fries:1;1:2:NEW:cheeseburger:1"),
            "OK|Created order id 1001");
  EXPECT_EQ(stations_of(web, 1001), (Stations{"fryer", "expo"}));
  // The feed carries no station. The comma in the first description arrives as a full-width comma,
  // since a plain one separates the fields of an order.
  EXPECT_EQ(web.tcp("DISPLAY")->receive(), "DISP_ORDER|1000,NEW,1000:1:NEW:Burger\xef\xbc\x8c no onions:1;"
                                           "1000:2:NEW:Burger:1;1000:3:NEW:Curly fries:1;1000:4:NEW:Tea:1");
}

TEST(RoutingEndToEnd, SighupReloadsTheFileAndABrokenOneChangesNothing) {
  TempDir dir;
  const std::string routes = dir.file("routes");
  write_file(routes, "grill: burger\n");
  WebServer web({{"ORDERBOARD_ROUTES", routes}});
  ASSERT_TRUE(web.ready());
  const std::string burger = R"({"items":[{"item_id":1,"description":"Burger","quantity":1}]})";
  ASSERT_EQ(web.post("/api/orders", burger)->status, 201);
  EXPECT_EQ(stations_of(web, 1000), Stations{"grill"});

  write_file(routes, "# moved\nbroiler: burger\n");
  web.process().process().kill(SIGHUP);
  // The signal is handled at some later moment, so the test waits for the message before it posts.
  // Otherwise the next order could still be routed by the old rules.
  ASSERT_TRUE(web.process().wait_for_stderr("Reloaded routes " + routes +
                                            ": 1 rule, default station kitchen\n"))
      << web.process().stderr_text();
  ASSERT_EQ(web.post("/api/orders", burger)->status, 201);
  EXPECT_EQ(stations_of(web, 1001), Stations{"broiler"});
  EXPECT_EQ(stations_of(web, 1000), Stations{"grill"});  // a routed item keeps its station

  // The first line is a valid rule that would send burgers back to grill. The order after the
  // refused reload still goes to broiler, so a reload must take the whole file or none of it.
  write_file(routes, "grill: burger\nfryer fries\n");
  web.process().process().kill(SIGHUP);
  ASSERT_TRUE(web.process().wait_for_stderr("Error: reload refused, the routes stay as they were: " +
                                            routes + ":2: expected 'station: pattern'\n"))
      << web.process().stderr_text();
  ASSERT_EQ(web.post("/api/orders", burger)->status, 201);
  EXPECT_EQ(stations_of(web, 1002), Stations{"broiler"});
}

TEST(RoutingEndToEnd, ARoutingFileOrSettingThatDoesNotLoadStopsTheServer) {
  TempDir dir;
  // A valid credential file leaves the routing settings as the one reason for the server to stop.
  const std::string credentials = TestSupport::write_credentials(dir, {{"alice", "secret"}});
  const std::string broken = dir.file("broken");
  write_file(broken, "grill: burger\n\nGrill: fries\n");
  const std::string station_error =
      "Error: ORDERBOARD_DEFAULT_STATION: must be 1 to 32 of a-z, 0-9, '_' and '-'\n";
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string error;
  };
  // A variable set to the empty string is an error, unlike one left out: the last two rows leave
  // ORDERBOARD_ROUTES out and fail on the default station alone.
  const Case cases[] = {
      {{{"ORDERBOARD_ROUTES", broken}},
       "Error: " + broken + ":3: 'Grill' is not a station name (1 to 32 of a-z, 0-9, '_' and '-')\n"},
      {{{"ORDERBOARD_ROUTES", dir.file("missing")}},
       "Error: " + dir.file("missing") + ": cannot open: No such file or directory\n"},
      {{{"ORDERBOARD_ROUTES", ""}}, "Error: ORDERBOARD_ROUTES: must not be empty\n"},
      {{{"ORDERBOARD_DEFAULT_STATION", "Main Kitchen"}}, station_error},
      {{{"ORDERBOARD_DEFAULT_STATION", ""}}, station_error},
  };
  for (const auto& c : cases) {
    TestSupport::ChildOptions options;
    options.argv = {TestSupport::binary_path("server"), std::to_string(TestSupport::free_port())};
    options.env = c.env;
    options.env.emplace_back("ORDERBOARD_CREDENTIALS", credentials);
    TestSupport::ChildProcess server(options);
    EXPECT_EQ(server.wait_exit(), 1) << c.error;
    // The text is compared whole, with no start-up notes taken out, so the server must refuse
    // these settings before it writes anything else.
    EXPECT_EQ(server.stderr_text(), c.error);
  }
}

}  // namespace
