// The web side of the real server (ORDERBOARD_HTTP on a free loopback
// port), driven over HTTP by hand-parsed requests and over TCP by updaters
// and displays.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "files.h"
#include "network.h"
#include "privileged_port.h"
#include "processes.h"
#include "server_process.h"
#include "waiting.h"

namespace {

using TestSupport::ChildProcess;
using TestSupport::Connection;
using TestSupport::display_change;
using TestSupport::event_change;
using TestSupport::HttpConnection;
using TestSupport::HttpResponse;
using TestSupport::json_of;
using TestSupport::Seconds;
using TestSupport::ServerOptions;
using TestSupport::ServerProcess;
using TestSupport::WebServer;
using TestSupport::ServerSentEvent;

using Env = std::vector<std::pair<std::string, std::string>>;

// The next display message that is not a heartbeat.
std::optional<std::string> next_display_change(Connection& display) {
  // The wait of 10 seconds starts anew after a heartbeat, so the call can last longer than that
  // while heartbeats keep coming. When no line arrives, the empty optional goes back to the
  // caller, which asserts on it.
  for (;;) {
    auto line = display.receive(Seconds(10));
    if (!line || *line != "DISP_HEARTBEAT") return line;
  }
}

// RFC 3339 in UTC with milliseconds: "2026-12-24T09:00:00.123Z".
bool is_utc_millis(const std::string& text) {
  // A 'd' stands for one digit and the other characters must match as they are, which works
  // because none of the literal ones is a 'd'. Only the shape is checked:
  // "2026-99-99T99:99:99.999Z" passes too.
  const std::string pattern = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast matters because std::isdigit is undefined for a negative char, which a byte above
    // 127 is where char is signed.
    if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) {
      return false;
    }
  }
  return true;
}

// Walks a table of GET targets, good and missing, then sends one method the API refuses, and
// checks status, type, body and headers of the replies.
TEST(HttpEndToEnd, PagesHealthAndErrorsCarryTheSecurityHeaders) {
  WebServer web;
  ASSERT_TRUE(web.ready());
  struct Case {
    const char* target;
    int status;
    const char* type;
    const char* body_part;
  };
  // The two 404 texts tell the cases apart: a name missing below /assets/ gives "no such file",
  // while the target with ".." gets the same "not found" as an unknown route.
  const Case cases[] = {
      {"/healthz", 200, "text/plain; charset=utf-8", "ok"},
      {"/", 200, "text/html; charset=utf-8", "board.js"},
      {"/counter", 200, "text/html; charset=utf-8", "counter.js"},
      {"/assets/style.css", 200, "text/css; charset=utf-8", ":root {"},
      {"/assets/feed.js", 200, "text/javascript; charset=utf-8", "EventFeed"},
      {"/assets/missing.js", 404, "application/json; charset=utf-8", R"({"error":"no such file"})"},
      {"/assets/../board.html", 404, "application/json; charset=utf-8", R"({"error":"not found"})"},
      {"/api/nothing", 404, "application/json; charset=utf-8", R"({"error":"not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto response = TestSupport::http_get(web.http_port(), c.target);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->header("content-type"), c.type);
    // A search for a part, not equality, so a page can change around the script name it must
    // mention.
    EXPECT_NE(response->body.find(c.body_part), std::string::npos) << response->body;
    EXPECT_EQ(response->header("content-security-policy"), "default-src 'self'");
    EXPECT_EQ(response->header("x-content-type-options"), "nosniff");
  }
  // A refused method carries the same headers.
  HttpConnection c(web.http_port());
  ASSERT_TRUE(c.send_request("DELETE", "/api/orders", {{"Connection", "close"}}));
  const auto refused = c.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 405);
  EXPECT_EQ(refused->header("allow"), "GET, POST");
  EXPECT_EQ(json_of(refused), nlohmann::json::parse(R"({"error":"method not allowed"})")) << refused->body;
  EXPECT_EQ(refused->header("content-security-policy"), "default-src 'self'");
}

// An updater waits for the OK to a command before the next step, so the following GET must already
// show the change. The ids 1000 and 1001 rely on a freshly started server.
TEST(HttpEndToEnd, OrdersFollowTheChangesMadeOverTcp) {
  WebServer web;
  ASSERT_TRUE(web.ready());
  EXPECT_EQ(json_of(TestSupport::http_get(web.http_port(), "/api/orders")),
            nlohmann::json::parse(R"({"orders":[]})"));
  auto updater = web.tcp("UPDATER");
  // The second description holds markup and quotes. It must come back from the JSON as the same
  // characters, neither HTML-escaped nor cut at a quote.
  ASSERT_EQ(updater->request("ORDER_NEW|1,NEW,1:10:NEW:green tea:2;1:11:NEW:<b>rice</b> \"x\":3"),
            "OK|Created order id 1000");
  ASSERT_EQ(updater->request("ORDER_NEW|1,NEW,1:5:NEW:miso:1"), "OK|Created order id 1001");
  // Only items are updated here, yet the orders are expected to follow: one of two items started
  // makes order 1000 IN_PROGRESS, and the single item of 1001 finished makes that order DONE.
  ASSERT_EQ(updater->request("ITEM_UPDATE|1000|10|IN_PROGRESS"), "OK|successful item update");
  ASSERT_EQ(updater->request("ITEM_UPDATE|1001|5|IN_PROGRESS"), "OK|successful item update");
  ASSERT_EQ(updater->request("ITEM_UPDATE|1001|5|DONE"), "OK|successful item update");

  auto orders = json_of(TestSupport::http_get(web.http_port(), "/api/orders"));
  ASSERT_EQ(orders["orders"].size(), 2u) << orders;
  // This refers into orders, so it must not be used after orders is assigned again further down.
  const auto& first = orders["orders"][0];
  EXPECT_EQ(first["order_id"], 1000);
  EXPECT_EQ(first["status"], "IN_PROGRESS");
  ASSERT_EQ(first["items"].size(), 2u);
  EXPECT_EQ(first["items"][0]["status"], "IN_PROGRESS");
  EXPECT_EQ(first["items"][1]["description"], "<b>rice</b> \"x\"");
  EXPECT_EQ(first["items"][1]["quantity"], 3);
  for (const char* field : {"created_at", "updated_at"}) {
    EXPECT_TRUE(is_utc_millis(first[field].get<std::string>())) << first[field];
  }
  // Comparing as text gives the order in time, because both strings have just been checked to have
  // the same fixed-width UTC form. Equal is allowed, since both times may fall in one millisecond.
  EXPECT_LE(first["created_at"].get<std::string>(), first["updated_at"].get<std::string>());
  EXPECT_EQ(orders["orders"][1]["order_id"], 1001);
  EXPECT_EQ(orders["orders"][1]["status"], "DONE");

  // A delivered order leaves the list, so only order 1000 remains in the next reply.
  ASSERT_EQ(updater->request("ORDER_UPDATE|1001|DELIVERED"), "OK|Order 1001 delivered");
  orders = json_of(TestSupport::http_get(web.http_port(), "/api/orders"));
  ASSERT_EQ(orders["orders"].size(), 1u) << orders;
  EXPECT_EQ(orders["orders"][0]["order_id"], 1000);
}

// Changes from two updaters at once reach a TCP display and two event
// streams in one and the same order, numbered without gap.
TEST(HttpEndToEnd, EventsComeInTheOrderATcpDisplaySees) {
  WebServer web;
  ASSERT_TRUE(web.ready());
  auto display = web.tcp("DISPLAY");
  std::vector<std::unique_ptr<HttpConnection>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(web.stream());
    // The snapshot is read before any updater starts. That pins its id to 0 and makes sure that
    // later changes arrive as events rather than inside the snapshot.
    const auto snapshot = streams.back()->next_event();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->name, "snapshot");
    EXPECT_EQ(snapshot->id, "0");
    EXPECT_EQ(nlohmann::json::parse(snapshot->data), nlohmann::json::parse(R"({"orders":[]})"));
  }
  constexpr int kOrdersEach = 20;
  // Runs on two threads, each with its own connection and item id. A failing ASSERT here leaves
  // only this lambda, so the other thread carries on and the missing changes show up in the reads
  // below.
  auto work = [&web](int item_id) {
    auto updater = web.tcp("UPDATER");
    const std::string item = std::to_string(item_id);
    for (int i = 0; i < kOrdersEach; ++i) {
      const auto reply = updater->request("ORDER_NEW|1,NEW,1:" + item + ":NEW:dish " + item + ":1");
      ASSERT_TRUE(reply && reply->rfind("OK|Created order id ", 0) == 0) << reply.value_or("none");
      // The id has to come from the reply, since the two threads' orders interleave: "OK|Created
      // order id 1003" gives "1003" after its last space.
      const std::string id = reply->substr(reply->rfind(' ') + 1);
      EXPECT_EQ(updater->request("ITEM_UPDATE|" + id + "|" + item + "|IN_PROGRESS"),
                "OK|successful item update");
      EXPECT_EQ(updater->request("ITEM_UPDATE|" + id + "|" + item + "|DONE"),
                "OK|successful item update");
      EXPECT_EQ(updater->request("ORDER_UPDATE|" + id + "|DELIVERED"),
                "OK|Order " + id + " delivered");
    }
  };
  std::thread a(work, 1), b(work, 2);
  a.join();
  b.join();
  // Each order: its creation, two item steps, three status changes.
  constexpr int kChanges = 2 * kOrdersEach * 6;
  std::vector<std::string> seen_by_display;
  for (int i = 0; i < kChanges; ++i) {
    const auto line = next_display_change(*display);
    ASSERT_TRUE(line) << i;
    // display_change and event_change bring the two wire formats to one common text, so the lists
    // can be compared directly.
    seen_by_display.push_back(display_change(*line));
  }
  for (auto& stream : streams) {
    std::vector<std::string> seen;
    for (int i = 0; i < kChanges; ++i) {
      const auto event = stream->next_event();
      ASSERT_TRUE(event) << i;
      // The snapshot had id 0, so the first change is 1 and the last 240.
      EXPECT_EQ(event->id, std::to_string(i + 1));
      seen.push_back(event_change(*event));
    }
    EXPECT_EQ(seen, seen_by_display);
    // A quiet stream still shows it is alive, with the server's time.
    EXPECT_FALSE(stream->next_event(Seconds(1.5)));
    // The 1.5 second wait above does two jobs: it shows that no 241st event follows, and it leaves
    // time for a keep-alive comment to arrive.
    EXPECT_GE(stream->comments(), 1u);
    EXPECT_TRUE(is_utc_millis(stream->last_comment())) << stream->last_comment();
  }
}

// Change numbers belong to the server, not to a stream: a new stream's snapshot carries the number
// of the last change it includes, and its events count on from there.
TEST(HttpEndToEnd, AReconnectingStreamStartsWithTheSnapshotOfNow) {
  WebServer web;
  ASSERT_TRUE(web.ready());
  auto updater = web.tcp("UPDATER");
  ASSERT_EQ(updater->request("ORDER_NEW|1,NEW,1:10:NEW:tea:2"), "OK|Created order id 1000");
  auto stream = web.stream();
  const auto first = stream->next_event();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "snapshot");
  EXPECT_EQ(first->id, "1");
  EXPECT_EQ(nlohmann::json::parse(first->data)["orders"][0]["order_id"], 1000);
  stream->close();

  ASSERT_EQ(updater->request("ITEM_UPDATE|1000|10|IN_PROGRESS"), "OK|successful item update");
  ASSERT_EQ(updater->request("ORDER_NEW|1,NEW,1:3:NEW:rice:1"), "OK|Created order id 1001");
  stream = web.stream();
  const auto again = stream->next_event();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "snapshot");
  EXPECT_EQ(again->id, "4");  // the order, the item step, the order's status, the new order
  // Nothing changes between the snapshot and this GET, so the two must be equal.
  EXPECT_EQ(nlohmann::json::parse(again->data),
            json_of(TestSupport::http_get(web.http_port(), "/api/orders")));
  ASSERT_EQ(updater->request("ITEM_UPDATE|1001|3|IN_PROGRESS"), "OK|successful item update");
  const auto next = stream->next_event();
  ASSERT_TRUE(next);
  // This update also changes the order's status, but the item's change is numbered first, so event
  // 5 is the item step.
  EXPECT_EQ(next->id, "5");
  EXPECT_EQ(event_change(*next), "item 1001 3 IN_PROGRESS");
}

// Fills a server limited to two streams, checks the refusal of a third, then frees a place and
// waits until a new stream is accepted.
TEST(HttpEndToEnd, StreamsBeyondTheMaximumGet503UntilOneCloses) {
  WebServer web(Env{{"ORDERBOARD_HTTP_STREAMS", "2"}});
  ASSERT_TRUE(web.ready());
  auto one = web.stream();
  auto two = web.stream();
  // Receiving an event on both proves that the server has taken them on, so the next request
  // really is the third stream.
  ASSERT_TRUE(one->next_event() && two->next_event());
  const auto refused = TestSupport::http_get(web.http_port(), "/api/events");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(json_of(refused), nlohmann::json::parse(R"({"error":"too many event streams"})"));
  EXPECT_EQ(refused->header("retry-after"), "5");
  // Ordinary requests are still served.
  const auto orders = TestSupport::http_get(web.http_port(), "/api/orders");
  ASSERT_TRUE(orders);
  EXPECT_EQ(orders->status, 200);

  // The server notices a gone browser at its next write (a second at most).
  one->close();
  EXPECT_TRUE(TestSupport::eventually([&] {
    // A new connection per attempt, as a refusal may come first. Only the head is read, because
    // the body of an accepted stream has no end.
    HttpConnection c(web.http_port());
    if (!c.send_request("GET", "/api/events")) return false;
    const auto head = c.read_head();
    return head && head->status == 200;
  }));
}

// A browser that stops reading is cut off once it is more changes behind
// than its backlog, while another stream and the updaters go on.
TEST(HttpEndToEnd, AStalledStreamIsCutOffWithoutHoldingUpOthers) {
  // The log text awaited below spells out this number as 20, so the two must change together.
  constexpr int kBacklog = 20;
  WebServer web(Env{{"ORDERBOARD_HTTP_STREAM_BACKLOG", std::to_string(kBacklog)}});
  ASSERT_TRUE(web.ready());
  auto stalled = web.stream(4096);  // and never read until the end
  auto reader = web.stream();
  ASSERT_TRUE(reader->next_event());
  // Large orders, so the socket buffers of the stalled stream fill.
  const std::string description(6000, 'x');
  auto updater = web.tcp("UPDATER");
  // 1500 descriptions of 6000 bytes make about 9 MB, while a backlog of 20 such changes is only
  // about 120 KB.
  constexpr int kOrders = 1500;
  for (int i = 0; i < kOrders; ++i) {
    ASSERT_EQ(updater->request("ORDER_NEW|1,NEW,1:1:NEW:" + description + ":1"),
              "OK|Created order id " + std::to_string(1000 + i));
    // Reading the event before sending the next order keeps this stream from falling behind, so
    // only the stalled one can pass the backlog.
    const auto event = reader->next_event(Seconds(10));
    ASSERT_TRUE(event) << i;
    ASSERT_EQ(event->id, std::to_string(i + 1));
  }
  // Its writer notices at its next write, which fails after the send deadline at the latest.
  EXPECT_TRUE(web.process().wait_for_stderr(" cut off: more than 20 changes behind", Seconds(30)))
      << web.process().stderr_text();
  // What it got before the cut is whole events, then the end.
  int events = 0;
  while (stalled->next_event(Seconds(10))) ++events;
  // An uncut stream would deliver the snapshot and 1500 creations, 1501 events in all. Fewer shows
  // that the tail was dropped.
  EXPECT_LT(events, kOrders + 1);
  EXPECT_TRUE(stalled->closed_by_peer(Seconds(30)));
  // The slot is free again, and the registry never waited.
  EXPECT_EQ(updater->request("ITEM_UPDATE|1000|1|IN_PROGRESS"), "OK|successful item update");
  const auto event = reader->next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event_change(*event), "item 1000 1 IN_PROGRESS");
}

// Starts the server once per bad setting and expects exit status 1 and exactly the given error,
// apart from the start notes. The credentials are valid and the TCP port is free, so the web
// setting is what fails.
TEST(HttpEndToEnd, BadSettingsStopTheServerWithOneErrorLine) {
  TestSupport::TempDir dir;
  const std::string credentials = TestSupport::write_credentials(dir, {{"alice", "secret"}});
  TestSupport::LoopbackListener taken;  // a port already in use
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    // A std::string, as one message contains the port picked at run time.
    std::string error;
  };
  const Case cases[] = {
      {{{"ORDERBOARD_HTTP", ""}}, "Error: ORDERBOARD_HTTP: PORT must be a whole number from 1 to 65535\n"},
      {{{"ORDERBOARD_HTTP", "127.0.0.1:http"}},
       "Error: ORDERBOARD_HTTP: PORT must be a whole number from 1 to 65535\n"},
      {{{"ORDERBOARD_HTTP", "::1:8080"}},
       "Error: ORDERBOARD_HTTP: an address with ':' goes in brackets, as in [::1]:8080\n"},
      {{{"ORDERBOARD_HTTP", "8080"}, {"ORDERBOARD_HTTP_STREAMS", "0"}},
       "Error: ORDERBOARD_HTTP_STREAMS: must be a whole number from 1 to 10000\n"},
      {{{"ORDERBOARD_HTTP", "8080"}, {"ORDERBOARD_HTTP_STREAM_BACKLOG", "10k"}},
       "Error: ORDERBOARD_HTTP_STREAM_BACKLOG: must be a whole number from 1 to 1000000\n"},
      {{{"ORDERBOARD_HTTP", "8080"}, {"ORDERBOARD_HTTP_SESSIONS_PER_ACCOUNT", "0"}},
       "Error: ORDERBOARD_HTTP_SESSIONS_PER_ACCOUNT: must be a whole number from 1 to 100000\n"},
      {{{"ORDERBOARD_HTTP", "127.0.0.1:" + taken.port_text()}},
       "Error: ORDERBOARD_HTTP: cannot listen on 127.0.0.1:" + taken.port_text() +
           ": Address already in use\n"},
      {{{"ORDERBOARD_HTTP", "192.0.2.1:8080"}},  // a documentation address: no machine has it
       "Error: ORDERBOARD_HTTP: cannot listen on 192.0.2.1:8080: Cannot assign requested address\n"},
  };
  for (const auto& c : cases) {
    // The cases are const, so the credentials go into a copy.
    auto env = c.env;
    env.emplace_back("ORDERBOARD_CREDENTIALS", credentials);
    ChildProcess server({TestSupport::binary_path("server"), std::to_string(TestSupport::free_port())},
                        env);
    EXPECT_EQ(server.wait_exit(), 1) << c.error;
    EXPECT_EQ(TestSupport::without_start_notes(server.stderr_text()), c.error);
  }
}

// Binds the web side to a port this user may not use. Where no such port exists the test is
// skipped, not failed.
TEST(HttpEndToEnd, WebPortWithoutTheRightToBindItSaysPermissionDenied) {
  const auto privileged = TestSupport::privileged_port_without_rights();
  if (!privileged) GTEST_SKIP() << "every port may be bound here";
  TestSupport::TempDir dir;
  const std::string web = "127.0.0.1:" + std::to_string(privileged->port);
  TestSupport::ChildOptions options;
  // The words in prefix go ahead of the server's own command line, so the server runs as their
  // argument.
  options.argv = privileged->prefix;
  options.argv.push_back(TestSupport::binary_path("server"));
  options.argv.push_back(std::to_string(TestSupport::free_port()));
  // Taken after argv is filled: it is the first word of prefix, or the server itself if prefix is
  // empty.
  options.path = options.argv.front();
  options.env = {{"ORDERBOARD_CREDENTIALS", TestSupport::write_credentials(dir, {{"alice", "secret"}})},
                 {"ORDERBOARD_HTTP", web}};
  ChildProcess server(options);
  EXPECT_EQ(server.wait_exit(), 1);
  EXPECT_EQ(TestSupport::without_start_notes(server.stderr_text()),
            "Error: ORDERBOARD_HTTP: cannot listen on " + web + ": Permission denied\n");
}

}  // namespace
