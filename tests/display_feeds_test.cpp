// The display's feeds end to end. display --http: the real server's event
// stream on its web side read by the real display, beside a TCP display of
// the same server; its reconnects, refusals and HTTPS. And the ages the
// board shows from each feed (TCP, HTTP, NATS) after a restart, in a real
// terminal (tmux); and a station's board from the feeds that carry stations.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "certificate.h"
#include "files.h"
#include "history.h"
#include "http_client.h"
#include "nats_process.h"
#include "network.h"
#include "processes.h"
#include "server_process.h"
#include "tmux.h"
#include "waiting.h"

using namespace TestSupport;

namespace {

std::string web_url(int port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

// The display with these arguments, its output in a pipe (the log face).
std::unique_ptr<ChildProcess> start_display(const std::vector<std::string>& args,
                                            const std::string& input = "",
                                            std::vector<std::pair<std::string, std::string>> env = {}) {
  ChildOptions child;
  child.argv.push_back(binary_path("display"));
  child.argv.insert(child.argv.end(), args.begin(), args.end());
  child.stdin_text = input;
  child.env = std::move(env);
  return std::make_unique<ChildProcess>(child);
}

// The events of a display's --json output without their times; the
// connection events are left out unless asked for.
std::vector<nlohmann::json> events_of(const std::string& output, bool connection_events = false) {
  std::vector<nlohmann::json> events;
  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    auto event = nlohmann::json::parse(output.substr(start, end - start), nullptr, false);
    if (event.is_discarded()) {
      events.push_back("not JSON: " + output.substr(start, end - start));
      continue;
    }
    event.erase("time");
    const std::string name = event.value("event", "");
    const bool connection = name == "connected" || name == "connection_lost" ||
                            name == "connection_dead" || name == "waiting";
    if (connection && !connection_events) continue;
    events.push_back(std::move(event));
  }
  return events;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void expect_ok(Connection& updater, const std::string& request) {
  const auto reply = updater.request(request);
  EXPECT_EQ(reply.value_or("<none>").rfind("OK|", 0), 0u) << request << ": " << reply.value_or("");
}

TEST(DisplayHttpEndToEnd, ShowsWhatATcpDisplayShowsEventForEvent) {
  WebServer server;
  ASSERT_TRUE(server.ready());
  auto updater = server.tcp("UPDATER");
  expect_ok(*updater, "ORDER_NEW|1,NEW,1:10:NEW:green tea:2;1:11:NEW:rice ball:3");
  expect_ok(*updater, "ORDER_NEW|1,NEW,1:7:NEW:fries:1");
  expect_ok(*updater, "ITEM_UPDATE|1000|10|IN_PROGRESS");

  auto tcp = start_display({"--json", "127.0.0.1", server.process().port_text()}, "alice\nsecret\n");
  auto http = start_display({"--json", "--http", web_url(server.http_port())});
  ASSERT_TRUE(eventually([&] {
    return events_of(tcp->stdout_text()).size() == 2 && events_of(http->stdout_text()).size() == 2;
  })) << http->stdout_text() << http->stderr_text();

  // Live changes, over TCP and over HTTP.
  expect_ok(*updater, "ITEM_UPDATE|1001|7|IN_PROGRESS");
  expect_ok(*updater, "ITEM_UPDATE|1001|7|DONE");
  ASSERT_EQ(server.post("/api/orders",
                        R"({"items":[{"item_id":1,"description":"soup","quantity":4}]})")
                ->status,
            201);
  expect_ok(*updater, "ORDER_UPDATE|1001|DELIVERED");
  const std::size_t total = 2 + 6;
  ASSERT_TRUE(eventually([&] {
    return events_of(tcp->stdout_text()).size() == total &&
           events_of(http->stdout_text()).size() == total;
  })) << http->stdout_text() << http->stderr_text();
  EXPECT_EQ(events_of(http->stdout_text()), events_of(tcp->stdout_text()));

  // A correction, a recall and a void: over HTTP events of their own, over
  // TCP the usual messages; the same board either way.
  EXPECT_EQ(server.post("/api/orders/1000/items/10/status",
                        R"({"status":"NEW","correction":true})")
                ->status,
            200);
  EXPECT_EQ(server.post("/api/orders/1001/recall", "")->status, 200);
  EXPECT_EQ(server.post("/api/orders/1002/void", R"({"reason":"rung in twice"})")->status, 200);
  const nlohmann::json voided = {{"event", "order_status"}, {"order_id", 1002}, {"status", "DELIVERED"}};
  ASSERT_TRUE(eventually([&] {
    const auto events = events_of(tcp->stdout_text());
    return !events.empty() && events.back() == voided;
  })) << tcp->stdout_text();
  ASSERT_TRUE(eventually([&] {
    return events_of(http->stdout_text()).size() == events_of(tcp->stdout_text()).size();
  })) << http->stdout_text() << http->stderr_text();
  EXPECT_EQ(events_of(http->stdout_text()), events_of(tcp->stdout_text()));
  EXPECT_EQ(events_of(http->stdout_text(), true).front(),
            (nlohmann::json{{"event", "connected"}, {"server", web_url(server.http_port())}}));

  http->kill(SIGTERM);
  EXPECT_EQ(http->wait_exit(), 0);
  EXPECT_EQ(http->stderr_text(), "");
  // Nothing was asked for: the stream needs no login.
  EXPECT_EQ(count_of(http->stdout_text(), "name:"), 0u);
}

TEST(DisplayHttpEndToEnd, StartsOverFromTheSnapshotOfARestartedServer) {
  TempDir dir;
  const std::string credentials = write_credentials(dir, {{"alice", "secret"}});
  const int port = free_port();
  const int http_port = free_port();
  auto start_server = [&] {
    ChildOptions options;
    options.argv = {binary_path("server"), std::to_string(port)};
    options.env = {{"ORDERBOARD_CREDENTIALS", credentials},
                   {"ORDERBOARD_HTTP", "127.0.0.1:" + std::to_string(http_port)}};
    auto server = std::make_unique<ChildProcess>(options);
    EXPECT_TRUE(eventually([&] { return port_accepts(http_port); })) << server->stderr_text();
    return server;
  };
  auto first = start_server();
  {
    Connection updater(port);
    ASSERT_EQ(updater.login("UPDATER", "alice", "secret"), "OK|successful login");
    expect_ok(updater, "ORDER_NEW|1,NEW,1:10:NEW:green tea:2");
  }
  auto display = start_display({"--json", "--http", web_url(http_port)});
  ASSERT_TRUE(display->wait_for_stdout("\"order_id\":1000")) << display->stderr_text();

  const auto lost_at = std::chrono::steady_clock::now();
  first->kill(SIGTERM);
  EXPECT_EQ(first->wait_exit(), 0);
  ASSERT_TRUE(display->wait_for_stdout("\"event\":\"connection_lost\"")) << display->stdout_text();
  EXPECT_TRUE(display->wait_for_stderr("Error: ")) << display->stderr_text();
  // Nobody there yet: it says why once, and keeps trying.
  ASSERT_TRUE(display->wait_for_stdout("\"event\":\"waiting\"")) << display->stdout_text();
  EXPECT_NE(display->stdout_text().find("Could not connect to server at 127.0.0.1:" +
                                        std::to_string(http_port)),
            std::string::npos)
      << display->stdout_text();

  auto second = start_server();
  ASSERT_TRUE(eventually([&] { return count_of(display->stdout_text(), "\"connected\"") == 2; }))
      << display->stdout_text() << display->stderr_text();
  EXPECT_GE(std::chrono::steady_clock::now() - lost_at, std::chrono::milliseconds(1500));
  {
    Connection updater(port);
    ASSERT_EQ(updater.login("UPDATER", "alice", "secret"), "OK|successful login");
    expect_ok(updater, "ORDER_NEW|1,NEW,1:3:NEW:soup:1");
  }
  ASSERT_TRUE(display->wait_for_stdout("\"description\":\"soup\"")) << display->stdout_text();
  // The new server's table alone: the order of the first one is gone with
  // the first connection, and the same id now names the soup.
  const auto events = events_of(display->stdout_text(), true);
  std::vector<std::string> names;
  for (const auto& event : events) names.push_back(event["event"]);
  EXPECT_EQ(names, (std::vector<std::string>{"connected", "order", "connection_lost", "waiting",
                                             "connected", "order"}))
      << display->stdout_text();
  display->kill(SIGTERM);
  EXPECT_EQ(display->wait_exit(), 0);
}

TEST(DisplayHttpEndToEnd, WaitsOutAServerWithNoRoomForAnotherStream) {
  WebServer server(WebServer::Pairs{{"ORDERBOARD_HTTP_STREAMS", "1"}});
  ASSERT_TRUE(server.ready());
  auto page = server.stream();
  auto display = start_display({"--json", "--http", web_url(server.http_port())});
  ASSERT_TRUE(display->wait_for_stdout("server answered 503: too many event streams"))
      << display->stdout_text() << display->stderr_text();
  EXPECT_TRUE(display->running());
  page->close();
  ASSERT_TRUE(display->wait_for_stdout("\"event\":\"connected\"")) << display->stdout_text();
  auto updater = server.tcp("UPDATER");
  expect_ok(*updater, "ORDER_NEW|1,NEW,1:7:NEW:fries:1");
  EXPECT_TRUE(display->wait_for_stdout("\"order_id\":1000")) << display->stdout_text();
  // One waiting line for one reason, however many tries it took.
  EXPECT_EQ(count_of(display->stdout_text(), "\"waiting\""), 1u) << display->stdout_text();
  display->kill(SIGTERM);
  EXPECT_EQ(display->wait_exit(), 0);
}

struct EndCase {
  const char* name;
  std::vector<std::string> args;  // "URL" stands for the server's web address
  std::string error;
};

void PrintTo(const EndCase& c, std::ostream* out) {
  *out << c.name;
}

class DisplayHttpEnd : public testing::TestWithParam<EndCase> {};

TEST_P(DisplayHttpEnd, EndsWithStatusOneAndSaysWhy) {
  WebServer server;
  ASSERT_TRUE(server.ready());
  std::vector<std::string> args;
  for (std::string arg : GetParam().args) {
    if (arg.rfind("URL", 0) == 0) arg.replace(0, 3, web_url(server.http_port()));
    if (arg == "NOWHERE") arg = web_url(free_port());
    args.push_back(arg);
  }
  auto display = start_display(args);
  EXPECT_EQ(display->wait_exit(Seconds(15)), 1);
  EXPECT_NE(display->stderr_text().find("Error: " + GetParam().error), std::string::npos)
      << display->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    Display, DisplayHttpEnd,
    testing::Values(
        // A first refusal is a wrong URL: no point in trying again.
        EndCase{"NoStreamThere", {"--http", "URL/elsewhere"}, "server answered 404: not found"},
        EndCase{"NoServerWithOnce", {"--once", "--http", "NOWHERE"},
                "Could not connect to server at 127.0.0.1:"},
        EndCase{"PasswordInTheUrl", {"--http", "http://alice:secret@127.0.0.1:1"},
                "--http: the URL must not hold a user or password"},
        EndCase{"StationOverTcp", {"--station", "grill", "127.0.0.1", "1"},
                "--station needs --nats or --http: the TCP protocol carries no stations"}),
    [](const testing::TestParamInfo<EndCase>& param) { return std::string(param.param.name); });

TEST(DisplayHttpEnd, OnceEndsWhenTheStreamIsLost) {
  WebServer server;
  ASSERT_TRUE(server.ready());
  auto display = start_display({"--json", "--once", "--http", web_url(server.http_port())});
  ASSERT_TRUE(display->wait_for_stdout("\"event\":\"connected\"")) << display->stderr_text();
  server.process().stop();
  EXPECT_EQ(display->wait_exit(), 1);
  const auto events = events_of(display->stdout_text(), true);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "connection_lost") << display->stdout_text();
  EXPECT_EQ(events.back()["reconnecting"], false);
}

TEST(DisplayHttpEndToEnd, HttpsWithTheTrustedCertificateAndRefusedWithout) {
  TempDir dir;
  const SelfSignedCertificate certificate(dir);
  WebServer server(WebServer::Pairs{{"ORDERBOARD_HTTPS_CERT", certificate.cert},
                    {"ORDERBOARD_HTTPS_KEY", certificate.key}});
  ASSERT_TRUE(server.ready());
  auto updater = server.tcp("UPDATER");
  expect_ok(*updater, "ORDER_NEW|1,NEW,1:7:NEW:fries:1");
  const std::string url = "https://127.0.0.1:" + std::to_string(server.http_port());

  auto trusted =
      start_display({"--json", "--http", url}, "", {{"ORDERBOARD_HTTPS_CA", certificate.cert}});
  ASSERT_TRUE(trusted->wait_for_stdout("\"order_id\":1000")) << trusted->stderr_text();
  expect_ok(*updater, "ITEM_UPDATE|1000|7|IN_PROGRESS");
  EXPECT_TRUE(trusted->wait_for_stdout("\"event\":\"order_status\"")) << trusted->stdout_text();
  trusted->kill(SIGTERM);
  EXPECT_EQ(trusted->wait_exit(), 0);

  // The system's certificates do not vouch for the test's own.
  auto untrusted = start_display({"--json", "--http", url});
  EXPECT_EQ(untrusted->wait_exit(), 1);
  EXPECT_NE(untrusted->stderr_text().find("Error: certificate of 127.0.0.1:" +
                                          std::to_string(server.http_port()) + " not trusted: "),
            std::string::npos)
      << untrusted->stderr_text();
  // Nor does a plain http:// URL reach a server that speaks TLS only.
  auto plain = start_display({"--json", "--once", "--http", web_url(server.http_port())});
  EXPECT_EQ(plain->wait_exit(), 1);
  EXPECT_NE(plain->stderr_text().find("Error: "), std::string::npos) << plain->stderr_text();

  const std::string missing = dir.file("none.pem");
  auto unloadable =
      start_display({"--json", "--http", url}, "", {{"ORDERBOARD_HTTPS_CA", missing}});
  EXPECT_EQ(unloadable->wait_exit(), 1);
  EXPECT_EQ(unloadable->stderr_text(),
            "Error: ORDERBOARD_HTTPS_CA: cannot load " + missing + ": No such file or directory\n");
  EXPECT_EQ(unloadable->stdout_text(), "");
}

enum class Feed { TCP, HTTP, NATS };

struct AgeCase {
  const char* name;
  Feed feed;
  // The marks on the title of the card made seven minutes ago, of one made
  // while the display watched, and of that one once the display has
  // restarted; "!TEXT" for a mark that must not be there.
  std::vector<std::string> old_card;
  std::vector<std::string> new_card;
  std::vector<std::string> new_card_after_restart;
};

void PrintTo(const AgeCase& c, std::ostream* out) {
  *out << c.name;
}

// A site whose one open order was made seven minutes ago: a server on a
// database whose times were moved back, with HTTP and the NATS bridge.
class DisplayAges : public testing::TestWithParam<AgeCase> {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(nats.start());
    {
      ServerOptions options;
      options.env = {{"ORDERBOARD_DATABASE", database}};
      ServerProcess first(options);
      ASSERT_TRUE(first.ready());
      Connection updater(first.port());
      ASSERT_EQ(updater.login("UPDATER", "alice", "secret"), "OK|successful login");
      expect_ok(updater, "ORDER_NEW|1,NEW,1:1:NEW:soup:1");
      EXPECT_EQ(first.stop(), 0);
    }
    move_history_back(database, 7 * 60 * 1000);
    ServerOptions options;
    options.env = {{"ORDERBOARD_DATABASE", database},
                   {"ORDERBOARD_HTTP", "127.0.0.1:" + std::to_string(http_port)},
                   {"ORDERBOARD_NATS_URL", nats.url()}};
    server.emplace(options);
    ASSERT_TRUE(server->ready());
  }

  // Starts the board of the feed in the terminal (marked from 3 minutes,
  // late from 5), logging in where the feed needs it.
  void start_board() {
    std::string command = "env LC_ALL=C.UTF-8 " + binary_path("display") + " --warn 3 --late 5 ";
    switch (GetParam().feed) {
      case Feed::TCP:
        command += "127.0.0.1 " + server->port_text();
        break;
      case Feed::HTTP:
        command += "--http " + web_url(http_port);
        break;
      case Feed::NATS:
        command += "--nats " + nats.url();
        break;
    }
    // The shell stays a while after the display: tmux may drop what a pane
    // wrote just before it died.
    terminal.start(command + "; echo display exited $?; sleep 30");
    if (GetParam().feed == Feed::TCP) {
      ASSERT_TRUE(terminal.wait_for_screen("username:")) << terminal.screen();
      terminal.run({"send-keys", "-t", "board", "alice", "Enter"});
      ASSERT_TRUE(terminal.wait_for_screen("password:")) << terminal.screen();
      terminal.run({"send-keys", "-t", "board", "-l", "secret"});
      terminal.run({"send-keys", "-t", "board", "Enter"});
    }
    ASSERT_TRUE(terminal.wait_for_screen(" connected ")) << terminal.screen();
  }

  void quit_board() {
    terminal.run({"send-keys", "-t", "board", "q"});
    ASSERT_TRUE(terminal.wait_for_screen("display exited 0")) << terminal.screen();
    terminal.stop();
  }

  // The top border of the card of that order, once the screen shows it.
  std::string title_of(const std::string& order) {
    std::string title;
    EXPECT_TRUE(eventually([&] {
      const std::string screen = terminal.screen();
      const std::size_t at = screen.find("#" + order + " ");
      const std::size_t start = screen.rfind("┌", at);
      const std::size_t end = screen.find("┐", at);
      if (at == std::string::npos || start == std::string::npos || end == std::string::npos) {
        return false;
      }
      title = screen.substr(start, end - start);
      return true;
    })) << terminal.screen();
    return title;
  }

  static void expect_card(const std::string& title, const std::vector<std::string>& marks) {
    for (const auto& mark : marks) {
      if (mark[0] == '!') {
        EXPECT_EQ(title.find(mark.substr(1)), std::string::npos) << mark << " in " << title;
      } else {
        EXPECT_NE(title.find(mark), std::string::npos) << mark << " not in " << title;
      }
    }
  }

  TempDir dir;
  const std::string database = dir.file("orders.db");
  NatsServerProcess nats{dir.file("nats")};
  const int http_port = free_port();
  std::optional<ServerProcess> server;
  TmuxSession terminal;
};

TEST_P(DisplayAges, ShowWhatTheFeedCanTellAfterARestart) {
  const AgeCase& c = GetParam();
  start_board();
  expect_card(title_of("1000"), c.old_card);
  Connection updater(server->port());
  ASSERT_EQ(updater.login("UPDATER", "alice", "secret"), "OK|successful login");
  // A change after the snapshot, so that the next order cannot be taken for
  // part of it.
  expect_ok(updater, "ITEM_UPDATE|1000|1|IN_PROGRESS");
  ASSERT_TRUE(terminal.wait_for_screen("#1000 IN_PROGRESS")) << terminal.screen();
  expect_ok(updater, "ORDER_NEW|1,NEW,1:1:NEW:tea:1");
  expect_card(title_of("1001"), c.new_card);
  quit_board();

  start_board();
  expect_card(title_of("1000"), c.old_card);
  expect_card(title_of("1001"), c.new_card_after_restart);
  quit_board();
}

INSTANTIATE_TEST_SUITE_P(
    Display, DisplayAges,
    testing::Values(
        // The server's creation times: seven minutes, late, whenever the
        // display started.
        AgeCase{"Http", Feed::HTTP, {" 07:0", "LATE", "!~"}, {" 00:0", "!~", "!LATE"},
                {" 00:0", "!~", "!LATE"}},
        AgeCase{"Nats", Feed::NATS, {" 07:0", "LATE", "!~"}, {" 00:0", "!~", "!LATE"},
                {" 00:0", "!~", "!LATE"}},
        // No times over TCP: what was there before the display is at least
        // as old as the display has watched it; what it saw made is known.
        AgeCase{"Tcp", Feed::TCP, {" ~00:0", "!LATE"}, {" 00:0", "!~", "!LATE"},
                {" ~00:0", "!LATE"}}),
    [](const testing::TestParamInfo<AgeCase>& param) { return std::string(param.param.name); });

struct StationCase {
  const char* name;
  Feed feed;
};

void PrintTo(const StationCase& c, std::ostream* out) {
  *out << c.name;
}

// A server with HTTP and the NATS bridge, whose orders go to stations.
class DisplayStation : public testing::TestWithParam<StationCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nats.start());
    ServerOptions options;
    options.env = {{"ORDERBOARD_HTTP", "127.0.0.1:" + std::to_string(http_port)},
                   {"ORDERBOARD_NATS_URL", nats.url()}};
    server.emplace(options);
    ASSERT_TRUE(server->ready());
    updater = std::make_unique<Connection>(server->port());
    ASSERT_EQ(updater->login("UPDATER", "alice", "secret"), "OK|successful login");
  }

  // A new order from the point-of-sale: each item "description@station".
  void post(const std::vector<std::string>& items) {
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::size_t at = items[i].find('@');
      list.push_back({{"item_id", i + 1},
                      {"description", items[i].substr(0, at)},
                      {"quantity", 1},
                      {"station", items[i].substr(at + 1)}});
    }
    auto answer = http_request(http_port, "POST", "/api/orders",
                               {{"Authorization", basic_authorization("alice", "secret")},
                                {"Content-Type", "application/json"}},
                               nlohmann::json{{"items", list}}.dump());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 201) << answer->body;
  }

  std::unique_ptr<ChildProcess> start_station_display(const std::string& station) {
    std::vector<std::string> args = {"--json", "--station", station};
    if (GetParam().feed == Feed::HTTP) {
      args.insert(args.end(), {"--http", web_url(http_port)});
    } else {
      args.insert(args.end(), {"--nats", nats.url()});
    }
    return start_display(args);
  }

  TempDir dir;
  NatsServerProcess nats{dir.file("nats")};
  const int http_port = free_port();
  std::optional<ServerProcess> server;
  std::unique_ptr<Connection> updater;
};

TEST_P(DisplayStation, ShowsEachOrderWithItsItemsOnlyUntilTheyAreDone) {
  post({"burger@grill", "cola@drinks"});
  post({"lemonade@drinks"});
  // The bridge has put the orders in the bucket once another station sees them.
  auto all = start_station_display("drinks");
  ASSERT_TRUE(all->wait_for_stdout("\"order_id\":1001")) << all->stderr_text();

  auto grill = start_station_display("grill");
  std::size_t seen = 0;
  // Each step once the display has shown the one before, so that the
  // bucket's watch, which keeps only an order's latest state, misses none.
  auto shows = [&](std::size_t more) {
    seen += more;
    return eventually([&] { return events_of(grill->stdout_text()).size() >= seen; });
  };
  ASSERT_TRUE(shows(1)) << grill->stdout_text() << grill->stderr_text();
  post({"steak@grill", "salad@cold", "fries@grill"});
  ASSERT_TRUE(shows(1)) << grill->stdout_text();
  // Made over TCP: the server's default station, not the grill.
  expect_ok(*updater, "ORDER_NEW|1,NEW,1:1:NEW:soup:1");
  for (const char* request : {"ITEM_UPDATE|1000|2|IN_PROGRESS", "ITEM_UPDATE|1000|2|DONE",
                              "ITEM_UPDATE|1003|1|IN_PROGRESS"}) {
    expect_ok(*updater, request);
  }
  expect_ok(*updater, "ITEM_UPDATE|1000|1|IN_PROGRESS");
  ASSERT_TRUE(shows(2)) << grill->stdout_text();
  expect_ok(*updater, "ITEM_UPDATE|1000|1|DONE");
  ASSERT_TRUE(shows(2)) << grill->stdout_text();
  expect_ok(*updater, "ITEM_UPDATE|1002|2|IN_PROGRESS");
  expect_ok(*updater, "ITEM_UPDATE|1002|3|IN_PROGRESS");
  ASSERT_TRUE(shows(2)) << grill->stdout_text();
  expect_ok(*updater, "ORDER_UPDATE|1000|DELIVERED");
  expect_ok(*updater, "ITEM_UPDATE|1002|1|IN_PROGRESS");
  ASSERT_TRUE(shows(1)) << grill->stdout_text();

  const std::vector<nlohmann::json> expected = {
      R"({"event":"order","order_id":1000,"status":"NEW","items":[
           {"item_id":1,"description":"burger","quantity":1,"status":"NEW"}]})"_json,
      R"({"event":"order","order_id":1002,"status":"NEW","items":[
           {"item_id":1,"description":"steak","quantity":1,"status":"NEW"},
           {"item_id":3,"description":"fries","quantity":1,"status":"NEW"}]})"_json,
      R"({"event":"item","order_id":1000,"item_id":1,"status":"IN_PROGRESS"})"_json,
      R"({"event":"order_status","order_id":1000,"status":"IN_PROGRESS"})"_json,
      R"({"event":"item","order_id":1000,"item_id":1,"status":"DONE"})"_json,
      // The grill's part is made: the order leaves its board.
      R"({"event":"order_status","order_id":1000,"status":"DONE"})"_json,
      R"({"event":"item","order_id":1002,"item_id":3,"status":"IN_PROGRESS"})"_json,
      R"({"event":"order_status","order_id":1002,"status":"IN_PROGRESS"})"_json,
      R"({"event":"item","order_id":1002,"item_id":1,"status":"IN_PROGRESS"})"_json,
  };
  EXPECT_EQ(events_of(grill->stdout_text()), expected) << grill->stdout_text();
  const auto connected = events_of(grill->stdout_text(), true).front();
  EXPECT_EQ(connected["station"], "grill") << connected;
  grill->kill(SIGTERM);
  EXPECT_EQ(grill->wait_exit(), 0);
  EXPECT_EQ(grill->stderr_text(), "");

  // A display started now finds only what is left to make at the grill.
  auto later = start_station_display("grill");
  ASSERT_TRUE(later->wait_for_stdout("\"event\":\"order\"")) << later->stderr_text();
  EXPECT_EQ(events_of(later->stdout_text()),
            std::vector<nlohmann::json>{
                R"({"event":"order","order_id":1002,"status":"IN_PROGRESS","items":[
                     {"item_id":1,"description":"steak","quantity":1,"status":"IN_PROGRESS"},
                     {"item_id":3,"description":"fries","quantity":1,"status":"IN_PROGRESS"}]})"_json});
}

INSTANTIATE_TEST_SUITE_P(Display, DisplayStation,
                         testing::Values(StationCase{"Http", Feed::HTTP},
                                         StationCase{"Nats", Feed::NATS}),
                         [](const testing::TestParamInfo<StationCase>& param) {
                           return std::string(param.param.name);
                         });

// A stand-in web server: accepts one display, answers its GET with an
// event stream of the given body, then holds the connection, silent,
// until the test ends.
class ScriptedStream {
 public:
  explicit ScriptedStream(std::string body)
      : thread([this, body] {
          UniqueFd peer = listener.accept();
          if (!peer.valid()) return;
          std::string request;
          char buffer[4096];
          while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(peer.get(), buffer, sizeof buffer);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
          }
          const std::string answer =
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + body;
          if (::send(peer.get(), answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
          while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }) {}
  ~ScriptedStream() {
    done = true;
    thread.join();
  }
  int port() const { return listener.port(); }

 private:
  LoopbackListener listener;
  std::atomic<bool> done{false};
  std::thread thread;
};

TEST(DisplayHttpEnd, ASilentStreamIsDeadAfterFiveSeconds) {
  ScriptedStream server(": 2026-12-24T09:00:00.000Z\n\nevent: snapshot\ndata: {\"orders\":[]}\n\n");
  auto display = start_display({"--json", "--once", "--http", web_url(server.port())});
  ASSERT_TRUE(display->wait_for_stdout("\"event\":\"connected\"")) << display->stderr_text();
  const auto connected = std::chrono::steady_clock::now();
  EXPECT_EQ(display->wait_exit(Seconds(15)), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::milliseconds(4500));
  EXPECT_NE(display->stderr_text().find("Error: no message from server for 5 seconds"),
            std::string::npos)
      << display->stderr_text();
  const auto events = events_of(display->stdout_text(), true);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "connection_dead") << display->stdout_text();
}

// The board counts against the server's clock, which its heartbeats give,
// not against this machine's: a stand-in whose clock is years behind.
TEST(DisplayAgesOnTheServersClock, AnOrderOfSevenMinutesIsSevenMinutesOld) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  ScriptedStream server(
      ": 2020-03-01T12:07:00.000Z\n\nevent: snapshot\ndata: {\"orders\":[{\"order_id\":1000,"
      "\"status\":\"NEW\",\"created_at\":\"2020-03-01T12:00:00.000Z\",\"updated_at\":null,"
      "\"items\":[{\"item_id\":1,\"description\":\"soup\",\"quantity\":1,\"status\":\"NEW\","
      "\"updated_at\":null}]}]}\n\n");
  TmuxSession terminal;
  terminal.start("env LC_ALL=C.UTF-8 " + binary_path("display") + " --warn 3 --late 5 --http " +
                 web_url(server.port()) + "; sleep 30");
  ASSERT_TRUE(terminal.wait_for_screen("#1000")) << terminal.screen();
  const std::string screen = terminal.screen();
  EXPECT_NE(screen.find("#1000 NEW LATE"), std::string::npos) << screen;
  EXPECT_NE(screen.find(" 07:0"), std::string::npos) << screen;
}

TEST(DisplayHttpBoard, ShowsNotesUnderTheirItemAndRushOrdersFirst) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  WebServer server;
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(server.post("/api/orders", R"({"items":[{"item_id":1,"description":"burger",)"
                                       R"("quantity":1,"notes":["no onions","extra cheese"]},)"
                                       R"({"item_id":2,"description":"cola","quantity":1}]})")
                ->status,
            201);
  ASSERT_EQ(server.post("/api/orders", R"({"priority":"rush","items":[{"item_id":1,)"
                                       R"("description":"fries","quantity":2}]})")
                ->status,
            201);
  TmuxSession terminal;
  terminal.start("env LC_ALL=C.UTF-8 " + binary_path("display") + " --http " +
                 web_url(server.http_port()) + "; sleep 30");
  ASSERT_TRUE(terminal.wait_for_screen("#1000")) << terminal.screen();
  const std::string screen = terminal.screen();
  std::vector<std::string> rows;
  std::istringstream lines(screen);
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  // The rush order, though the newer, comes first, and says so.
  EXPECT_NE(screen.find("#1001 RUSH NEW"), std::string::npos) << screen;
  EXPECT_LT(screen.find("#1001"), screen.find("#1000")) << screen;
  // Each note on a row of its own under its item, before the next item.
  std::size_t burger = rows.size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].find("1× burger") != std::string::npos) burger = i;
  }
  ASSERT_LT(burger + 3, rows.size()) << screen;
  EXPECT_NE(rows[burger + 1].find("· no onions"), std::string::npos) << screen;
  EXPECT_NE(rows[burger + 2].find("· extra cheese"), std::string::npos) << screen;
  EXPECT_NE(rows[burger + 3].find("1× cola"), std::string::npos) << screen;
  // The notes are not part of what the all-day count groups by.
  EXPECT_NE(screen.find("all day:  2 fries  1 burger  1 cola"), std::string::npos) << screen;
}

}  // namespace
