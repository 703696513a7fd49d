// Corrections, recalls and voids on the real server, over HTTP: their
// rules, what TCP displays, event streams and the board show afterwards,
// what the store keeps of them (with a database whose history the test
// wrote, for the recall window), and their audit lines.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/timestamp.h"
#include "report/speed_report.h"
#include "store/sqlite.h"
#include "files.h"
#include "http_client.h"
#include "network.h"
#include "server_process.h"
#include "waiting.h"

namespace {

using TestSupport::display_change;
using TestSupport::event_change;
using TestSupport::HttpConnection;
using TestSupport::HttpResponse;
using TestSupport::json_of;
using TestSupport::Seconds;
using TestSupport::TempDir;
using TestSupport::WebServer;
using nlohmann::json;

using Env = std::vector<std::pair<std::string, std::string>>;

// Each test starts a WebServer, changes orders by POST and compares what different readers see.
// board_of renders GET /api/orders and tcp_board_of a fresh display login as the same text lines,
// so the two compare directly. item_path, step and undo build the requests; new_order and
// finish_and_deliver bring orders to a known state. A new server numbers orders from 1000, which
// is why ids are written out. Tests about stored history end the first server's scope, open its
// database themselves and then start a second server on it.
std::string error_of(const std::optional<HttpResponse>& response) {
  const json body = json_of(response);
  // An answer without an error field gives "", which is how the tables below write success. A body
  // that is not a JSON object gives "" too, so the status has to be checked beside it.
  return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
}

std::string item_path(int order_id, int item_id) {
  return "/api/orders/" + std::to_string(order_id) + "/items/" + std::to_string(item_id) + "/status";
}

std::string step(const char* status) { return json{{"status", status}}.dump(); }
// Goes to the same path as step(); the flag alone turns the request from a move forward into a
// step back.
std::string undo(const char* status) { return json{{"status", status}, {"correction", true}}.dump(); }

// One order of two items (10 and 11) over HTTP; its id.
int new_order(WebServer& web) {
  const auto created = web.post(
      "/api/orders",
      R"({"items":[{"item_id":10,"description":"tea","quantity":1},{"item_id":11,"description":"rice","quantity":2}]})");
  // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. An object
  // without order_id then yields 0, an id that no test expects.
  EXPECT_TRUE(created && created->status == 201);
  return json_of(created).value("order_id", 0);
}

// Takes order_id's items to DONE and delivers it.
void finish_and_deliver(WebServer& web, int order_id) {
  // Four item requests, each item going through IN_PROGRESS to DONE, come before the order's own
  // DELIVERED. Both items must still be NEW when this is called.
  for (int item : {10, 11}) {
    for (const char* status : {"IN_PROGRESS", "DONE"}) {
      const auto r = web.post(item_path(order_id, item), step(status));
      // A failed ASSERT leaves this helper only. The calling test goes on, so later failures there
      // may merely follow from this one.
      ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    }
  }
  const auto r = web.post("/api/orders/" + std::to_string(order_id) + "/status", step("DELIVERED"));
  ASSERT_TRUE(r && r->status == 200);
}

// The open orders of GET /api/orders by id, as "ID STATUS item:STATUS ...".
std::vector<std::string> board_of(WebServer& web) {
  std::vector<std::string> lines;
  const json body = json_of(TestSupport::http_get(web.http_port(), "/api/orders"));
  for (const auto& order : body["orders"]) {
    // Builds lines such as "1000 IN_PROGRESS 10:DONE 11:NEW", with orders and items in the order
    // the server sent them. Tests compare whole lines, so that order counts.
    std::string line = std::to_string(order["order_id"].get<int>()) + " " + order["status"].get<std::string>();
    for (const auto& item : order["items"]) {
      line += " " + std::to_string(item["item_id"].get<int>()) + ":" + item["status"].get<std::string>();
    }
    lines.push_back(line);
  }
  return lines;
}

// The same board as a TCP display that logs in now receives it.
std::vector<std::string> tcp_board_of(WebServer& web) {
  auto display = web.tcp("DISPLAY");
  std::vector<std::string> lines;
  for (;;) {
    const auto line = display->receive(Seconds(10));
    // The first heartbeat marks the end of the board a new display is sent. Ten seconds without a
    // line end the loop as well, so an empty result can mean an empty board or a silent server.
    if (!line || *line == "DISP_HEARTBEAT") break;
    // DISP_ORDER|ID,STATUS,ID:ITEM:STATUS:DESCRIPTION:QUANTITY;...
    const std::string order = line->substr(line->find('|') + 1);
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Commas and semicolons are cut alike: "1000,NEW,1000:10:NEW:tea:1;1000:11:NEW:rice:2" gives
    // the id, the status and two items. Descriptions used in these tests must therefore hold none
    // of the separators.
    for (std::size_t end; (end = order.find_first_of(",;", start)) != std::string::npos; start = end + 1) {
      fields.push_back(order.substr(start, end - start));
    }
    // The last field has no separator behind it, so the loop ends before it and it is added here.
    fields.push_back(order.substr(start));
    std::string text = fields[0] + " " + fields[1];
    for (std::size_t i = 2; i < fields.size(); ++i) {
      const std::string& item = fields[i];
      // For "1000:10:NEW:tea:1" the colons found are at 4, 7 and 11, so the item id is the 2
      // characters from 5 and the status the 3 from 8. Description and quantity are left out, as
      // in board_of.
      const std::size_t a = item.find(':');
      const std::size_t b = item.find(':', a + 1);
      const std::size_t c = item.find(':', b + 1);
      text += " " + item.substr(a + 1, b - a - 1) + ":" + item.substr(b + 1, c - b - 1);
    }
    lines.push_back(text);
  }
  return lines;
}

// Every rule, in order, on one server: each request's status and error,
// and then the board it leaves.
TEST(AmendmentsEndToEnd, RulesOfCorrectionsRecallsAndVoids) {
  WebServer web;
  ASSERT_TRUE(web.ready());
  ASSERT_EQ(new_order(web), 1000);
  // A second order that the table never changes. Its line is expected after every row, so a change
  // that reached the wrong order would show.
  ASSERT_EQ(new_order(web), 1001);
  const std::string item10 = item_path(1000, 10);
  const std::string item11 = item_path(1000, 11);
  // The rows form one sequence: each starts from the board the row before it left. A refused row
  // therefore repeats the previous board, and a row cannot be moved or dropped without adjusting
  // those after it.
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string error;       // "" for a change made
    std::string board_1000;  // the order afterwards, "" when it is not on the board
  };
  // One character over the limit of 100; the accepted reason further down has exactly 100.
  const std::string long_reason(101, 'x');
  const Case cases[] = {
      // Forward, then back one step at a time: the order follows its items.
      {item10, step("IN_PROGRESS"), 200, "", "1000 IN_PROGRESS 10:IN_PROGRESS 11:NEW"},
      {item10, undo("NEW"), 200, "", "1000 NEW 10:NEW 11:NEW"},
      {item10, undo("NEW"), 409, "Invalid item correction from NEW to NEW", "1000 NEW 10:NEW 11:NEW"},
      {item10, step("IN_PROGRESS"), 200, "", "1000 IN_PROGRESS 10:IN_PROGRESS 11:NEW"},
      {item10, step("DONE"), 200, "", "1000 IN_PROGRESS 10:DONE 11:NEW"},
      // One step, the undo of one bump: never two at once, never forward.
      {item10, undo("NEW"), 409, "Invalid item correction from DONE to NEW", "1000 IN_PROGRESS 10:DONE 11:NEW"},
      {item11, undo("IN_PROGRESS"), 409, "Invalid item correction from NEW to IN_PROGRESS",
       "1000 IN_PROGRESS 10:DONE 11:NEW"},
      {item11, undo("DONE"), 409, "Invalid item correction from NEW to DONE", "1000 IN_PROGRESS 10:DONE 11:NEW"},
      // Without the flag (or with false) the forward rule stands.
      {item10, step("IN_PROGRESS"), 409, "Invalid item status update from DONE to IN_PROGRESS",
       "1000 IN_PROGRESS 10:DONE 11:NEW"},
      {item10, json{{"status", "IN_PROGRESS"}, {"correction", false}}.dump(), 409,
       "Invalid item status update from DONE to IN_PROGRESS", "1000 IN_PROGRESS 10:DONE 11:NEW"},
      {item10, R"({"status":"IN_PROGRESS","correction":"yes"})", 400, "correction: must be true or false",
       "1000 IN_PROGRESS 10:DONE 11:NEW"},
      {item_path(1000, 99), undo("NEW"), 404, "No item with item id 99", "1000 IN_PROGRESS 10:DONE 11:NEW"},
      {item_path(999, 10), undo("NEW"), 404, "No order with id 999", "1000 IN_PROGRESS 10:DONE 11:NEW"},
      // A DONE order reopens when an item is taken back.
      {item11, step("IN_PROGRESS"), 200, "", "1000 IN_PROGRESS 10:DONE 11:IN_PROGRESS"},
      {item11, step("DONE"), 200, "", "1000 DONE 10:DONE 11:DONE"},
      {item11, undo("IN_PROGRESS"), 200, "", "1000 IN_PROGRESS 10:DONE 11:IN_PROGRESS"},
      {item11, step("DONE"), 200, "", "1000 DONE 10:DONE 11:DONE"},
      // Recalls: only a delivered order.
      {"/api/orders/1000/recall", "", 409, "Order 1000 is on the board", "1000 DONE 10:DONE 11:DONE"},
      {"/api/orders/1002/recall", "", 404, "No order with id 1002", "1000 DONE 10:DONE 11:DONE"},
      {"/api/orders/5/recall", "", 404, "No order with id 5", "1000 DONE 10:DONE 11:DONE"},
      {"/api/orders/x/recall", "", 400, "order_id: must be a whole number from 1 to 2147483647",
       "1000 DONE 10:DONE 11:DONE"},
      {"/api/orders/1000/status", step("DELIVERED"), 200, "", ""},
      {item10, undo("IN_PROGRESS"), 404, "No order with id 1000", ""},
      {"/api/orders/1000/recall", "", 200, "", "1000 DONE 10:DONE 11:DONE"},
      {"/api/orders/1000/recall", "", 409, "Order 1000 is on the board", "1000 DONE 10:DONE 11:DONE"},
      // Voids: a reason of 1 to 100 characters, printable, not blank.
      {"/api/orders/1000/void", "{}", 400, "reason: missing", "1000 DONE 10:DONE 11:DONE"},
      {"/api/orders/1000/void", R"({"reason":7})", 400, "reason: must be a string", "1000 DONE 10:DONE 11:DONE"},
      {"/api/orders/1000/void", R"({"reason":""})", 400, "reason: must be 1 to 100 characters",
       "1000 DONE 10:DONE 11:DONE"},
      {"/api/orders/1000/void", R"({"reason":"   "})", 400, "reason: must not be blank", "1000 DONE 10:DONE 11:DONE"},
      {"/api/orders/1000/void", json{{"reason", long_reason}}.dump(), 400, "reason: must be 1 to 100 characters",
       "1000 DONE 10:DONE 11:DONE"},
      {"/api/orders/1000/void", R"({"reason":"bell\u0007"})", 400, "reason: must not contain control characters",
       "1000 DONE 10:DONE 11:DONE"},
      {"/api/orders/1000/void", R"({"reason":"line\u2028break"})", 400,
       "reason: must not contain control characters", "1000 DONE 10:DONE 11:DONE"},
      {"/api/orders/1000/void", "[]", 400, "body: must be a JSON object", "1000 DONE 10:DONE 11:DONE"},
      {"/api/orders/1002/void", R"({"reason":"x"})", 404, "No order with id 1002", "1000 DONE 10:DONE 11:DONE"},
      // 100 characters of two bytes each are within the limit.
      {"/api/orders/1000/void", json{{"reason", [] {
                                    std::string text;
                                    for (int i = 0; i < 100; ++i) text += "ü";
                                    return text;
                                  }()}}.dump(),
       200, "", ""},
      {"/api/orders/1000/void", R"({"reason":"again"})", 409, "Order 1000 was voided already", ""},
      {"/api/orders/1000/recall", "", 409, "Order 1000 was voided", ""},
      {item10, undo("IN_PROGRESS"), 404, "No order with id 1000", ""},
  };
  for (const auto& c : cases) {
    // The body is cut because the long reasons would bury the message of a failure.
    SCOPED_TRACE(c.target + " " + c.body.substr(0, 80));
    const auto response = web.post(c.target, c.body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status) << response->body;
    EXPECT_EQ(error_of(response), c.error);
    std::vector<std::string> expected;
    // With an empty board_1000 only the line of 1001 is expected, which is how the table says that
    // 1000 has left the board by delivery or void.
    if (!c.board_1000.empty()) expected.push_back(c.board_1000);
    expected.push_back("1001 NEW 10:NEW 11:NEW");
    EXPECT_EQ(board_of(web), expected);
  }
  // The new operations need a login like every write.
  for (const std::string& target : {item10, std::string("/api/orders/1001/void"), std::string("/api/orders/1001/recall")}) {
    // Sent without an Authorization header and with a body that holds no reason. The void must
    // still answer 401 and not 400, so the login is checked before the body.
    const auto response = web.request("POST", target, {{"Content-Type", "application/json"}}, undo("NEW"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401) << target;
  }
  const auto wrong_method = web.request("GET", "/api/orders/1001/void");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);
}

// After each operation, a TCP display that was there all along, an event
// stream and a TCP display that logs in afterwards agree with the board.
TEST(AmendmentsEndToEnd, DisplaysAndStreamsAgreeWithTheBoardAfterEachOperation) {
  WebServer web;
  ASSERT_TRUE(web.ready());
  // Connected before any order exists, so what it receives apart from heartbeats comes from the
  // operations below.
  auto display = web.tcp("DISPLAY");
  HttpConnection stream(web.http_port());
  ASSERT_TRUE(stream.send_request("GET", "/api/events"));
  ASSERT_TRUE(stream.read_head());
  // The snapshot has to be read off here, or it would be taken for the event of the first
  // operation.
  ASSERT_TRUE(stream.next_event());  // the snapshot

  // The two lists are kept apart because the channels differ for amendments. A recall reaches the
  // display as a whole order and a void as DELIVERED, while the stream gets a recall and a void
  // event of their own.
  struct Operation {
    std::string target;
    std::string body;
    std::vector<std::string> tcp;     // what the display gets
    std::vector<std::string> events;  // what the stream gets
  };
  const std::string item10 = item_path(1000, 10);
  // Within a row the item's change comes before the order's. The order appears only when its
  // status changes: item 10 going to DONE while 11 is still NEW leaves the order IN_PROGRESS, so
  // that row lists one change.
  const Operation operations[] = {
      {"/api/orders",
       R"({"items":[{"item_id":10,"description":"tea","quantity":1},{"item_id":11,"description":"rice","quantity":2}]})",
       {"order 1000"},
       {"order 1000"}},
      {item10, step("IN_PROGRESS"), {"item 1000 10 IN_PROGRESS", "order_status 1000 IN_PROGRESS"},
       {"item 1000 10 IN_PROGRESS", "order_status 1000 IN_PROGRESS"}},
      {item10, undo("NEW"), {"item 1000 10 NEW", "order_status 1000 NEW"},
       {"item 1000 10 NEW", "order_status 1000 NEW"}},
      {item10, step("IN_PROGRESS"), {"item 1000 10 IN_PROGRESS", "order_status 1000 IN_PROGRESS"},
       {"item 1000 10 IN_PROGRESS", "order_status 1000 IN_PROGRESS"}},
      {item10, step("DONE"), {"item 1000 10 DONE"}, {"item 1000 10 DONE"}},
      {item_path(1000, 11), step("IN_PROGRESS"), {"item 1000 11 IN_PROGRESS"}, {"item 1000 11 IN_PROGRESS"}},
      {item_path(1000, 11), step("DONE"), {"item 1000 11 DONE", "order_status 1000 DONE"},
       {"item 1000 11 DONE", "order_status 1000 DONE"}},
      {item10, undo("IN_PROGRESS"), {"item 1000 10 IN_PROGRESS", "order_status 1000 IN_PROGRESS"},
       {"item 1000 10 IN_PROGRESS", "order_status 1000 IN_PROGRESS"}},
      {item10, step("DONE"), {"item 1000 10 DONE", "order_status 1000 DONE"},
       {"item 1000 10 DONE", "order_status 1000 DONE"}},
      {"/api/orders/1000/status", step("DELIVERED"), {"order_status 1000 DELIVERED"},
       {"order_status 1000 DELIVERED"}},
      {"/api/orders/1000/recall", "", {"order 1000"}, {"recall 1000"}},
      {"/api/orders/1000/void", R"({"reason":"rung in twice"})", {"order_status 1000 DELIVERED"}, {"void 1000"}},
  };
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.target + " " + operation.body.substr(0, 60));
    const auto response = web.post(operation.target, operation.body);
    // Integer division accepts the whole 2xx range, since creating an order answers 201 and the
    // other operations 200.
    ASSERT_TRUE(response && response->status / 100 == 2) << (response ? response->body : "no answer");
    for (const auto& expected : operation.tcp) {
      std::optional<std::string> line;
      // Heartbeats may fall between any two changes and are passed over. Any other line counts, so
      // an extra message fails the next comparison.
      do {
        line = display->receive(Seconds(10));
      } while (line && *line == "DISP_HEARTBEAT");
      ASSERT_TRUE(line);
      EXPECT_EQ(display_change(*line), expected) << *line;
      // A recalled order comes back whole, as it was delivered.
      if (expected == "order 1000") {
        // display_change names only the order, so the full line is compared as well. After the
        // recall it must read "DISP_ORDER|1000,DONE,1000:10:DONE:tea:1;1000:11:DONE:rice:2", and
        // after creation the same with NEW.
        EXPECT_EQ(*line, "DISP_ORDER|1000," + std::string(operation.target == "/api/orders" ? "NEW" : "DONE") +
                             ",1000:10:" + (operation.target == "/api/orders" ? "NEW" : "DONE") +
                             ":tea:1;1000:11:" + (operation.target == "/api/orders" ? "NEW" : "DONE") +
                             ":rice:2");
      }
    }
    // The events' data is collected first, because the checks below concern all the events of one
    // operation together.
    std::vector<json> data;
    for (const auto& expected : operation.events) {
      const auto event = stream.next_event();
      ASSERT_TRUE(event);
      EXPECT_EQ(event_change(*event), expected);
      data.push_back(json::parse(event->data));
    }
    // Only bodies made by undo() contain this word, so the request itself tells whether its events
    // must carry the flag.
    const bool correction = operation.body.find("correction") != std::string::npos;
    for (const auto& d : data) {
      // Events that carry a whole order with its items are left out; item and status events are
      // checked. A missing flag reads as false, so plain steps may omit it, while a corrected item
      // and the order status that follows it must both have it.
      if (d.contains("item_id") || d.count("items") == 0) {
        EXPECT_EQ(d.value("correction", false), correction) << d.dump();
      }
      // Who made a change belongs to the store and the audit lines, not to the data sent to
      // streams.
      EXPECT_FALSE(d.contains("account")) << d.dump();
    }
    if (operation.target.find("void") != std::string::npos) {
      EXPECT_EQ(data.at(0)["reason"], "rung in twice");
    }
    if (operation.target.find("recall") != std::string::npos) {
      EXPECT_EQ(data.at(0)["status"], "DONE");
      EXPECT_TRUE(data.at(0)["recalled_at"].is_string());
      EXPECT_TRUE(data.at(0)["created_at"].is_string());
    }
    // Logs in a new display after every operation, so the board built for a newcomer is compared
    // too, and not just the changes sent to those already connected.
    EXPECT_EQ(tcp_board_of(web), board_of(web));
  }
  // The last operation was the void, so agreement alone would not be enough: the board must also
  // be empty.
  EXPECT_TRUE(board_of(web).empty());
}

// The recent deliveries, newest first, at most 20, without voided orders;
// none of it needs a store.
TEST(AmendmentsEndToEnd, RecentDeliveriesWithoutAStore) {
  WebServer web;
  ASSERT_TRUE(web.ready());
  // Two more than the list holds, with ids 1000 to 1021, so that the oldest two have to fall off.
  for (int i = 0; i < 22; ++i) {
    const int id = new_order(web);
    finish_and_deliver(web, id);
  }
  // This one gets id 1022. Being the newest, it would head the list if voided orders were not kept
  // out.
  const int voided = new_order(web);
  ASSERT_TRUE(web.post("/api/orders/" + std::to_string(voided) + "/void", R"({"reason":"mistake"})"));
  const auto recent = TestSupport::http_get(web.http_port(), "/api/orders/recent");
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->status, 200);
  const json list = json_of(recent)["orders"];
  ASSERT_EQ(list.size(), 20u) << list.dump();
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Newest first: index 0 is 1021 and index 19 is 1002.
    EXPECT_EQ(list[i]["order_id"], 1021 - static_cast<int>(i));
    // Listed as DONE and not DELIVERED, the same status the order has again after a recall.
    EXPECT_EQ(list[i]["status"], "DONE");
    EXPECT_TRUE(list[i]["delivered_at"].is_string());
    EXPECT_EQ(list[i]["items"].size(), 2u);
  }
  // The oldest ones, no longer listed, can still be recalled: the hour
  // counts, not the list.
  const auto recalled = web.post("/api/orders/1000/recall", "");
  ASSERT_TRUE(recalled);
  EXPECT_EQ(recalled->status, 200) << recalled->body;
  EXPECT_EQ(json_of(recalled)["status"], "DONE");
  EXPECT_EQ(json_of(recalled)["items"][1]["status"], "DONE");
  // Recalled, it is no longer a recent delivery.
  const json after = json_of(TestSupport::http_get(web.http_port(), "/api/orders/recent"))["orders"];
  for (const auto& order : after) EXPECT_NE(order["order_id"], 1000);
}

// Stop the server, move the deliveries of a stored history back in time,
// start it again: the recall window is the store's delivery time, and a
// restart keeps it.
TEST(AmendmentsEndToEnd, TheRecallWindowHoldsAcrossARestartAndEndsAfterAnHour) {
  TempDir dir;
  const std::string database = dir.file("orders.db");
  const Env env = {{"ORDERBOARD_DATABASE", database}};
  {
    // The inner scope ends this server, so the test can change its database before the second
    // server opens it.
    WebServer web(env);
    ASSERT_TRUE(web.ready());
    for (int i = 0; i < 3; ++i) finish_and_deliver(web, new_order(web));
  }
  // Taken after the three deliveries. The ages set below count back from here, in milliseconds: 61
  // * 60 * 1000 is 3,660,000, just over the hour.
  const Timestamp now = now_timestamp();
  {
    Sqlite::Connection db(database, SQLITE_OPEN_READWRITE);
    // 1000 an hour and a minute ago, 1001 59 minutes ago, 1002 as it is.
    db.exec("UPDATE orders SET delivered_at = " + std::to_string(now - 61 * 60 * 1000) +
            " WHERE order_id = 1000");
    // 59 minutes leave one minute for the restart and the requests before the window closes on
    // 1001. A value nearer the hour could fail on a slow machine.
    db.exec("UPDATE orders SET delivered_at = " + std::to_string(now - 59 * 60 * 1000) +
            " WHERE order_id = 1001");
  }
  WebServer web(env);
  ASSERT_TRUE(web.ready());
  const json recent = json_of(TestSupport::http_get(web.http_port(), "/api/orders/recent"))["orders"];
  // 1000 is missing here although the list has plenty of room, so the list of recent deliveries
  // keeps to the hour as well.
  ASSERT_EQ(recent.size(), 2u) << recent.dump();
  EXPECT_EQ(recent[0]["order_id"], 1002);
  EXPECT_EQ(recent[1]["order_id"], 1001);
  const auto too_late = web.post("/api/orders/1000/recall", "");
  ASSERT_TRUE(too_late);
  EXPECT_EQ(too_late->status, 409);
  // The text matters beside the status: 409 also answers recalls of orders that are on the board
  // or voided.
  EXPECT_EQ(error_of(too_late), "Order 1000 was not delivered in the last hour");
  const auto in_time = web.post("/api/orders/1001/recall", "");
  ASSERT_TRUE(in_time);
  EXPECT_EQ(in_time->status, 200) << in_time->body;
  // 1002 stays delivered and 1000 was refused, so the recalled order stands alone, with its items
  // as they were.
  EXPECT_EQ(board_of(web), std::vector<std::string>{"1001 DONE 10:DONE 11:DONE"});
  EXPECT_EQ(tcp_board_of(web), board_of(web));
  // The never-seen id is still 404.
  const auto unknown = web.post("/api/orders/1003/recall", "");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

// What the store keeps: a row per amended change with its account, the
// void's reason, times taken back; a recalled order open again, a voided
// one closed for good (also after a restart).
TEST(AmendmentsEndToEnd, TheStoreKeepsEachAmendmentWithItsAccount) {
  TempDir dir;
  const std::string database = dir.file("orders.db");
  const Env env = {{"ORDERBOARD_DATABASE", database}};
  std::string created_at;
  {
    // Two accounts, so that the stored rows can show whose request made each change. web.post
    // signs in as alice, and as_bob below sends its own header.
    WebServer web(env, {{"alice", "secret"}, {"bob", "hunter2"}});
    ASSERT_TRUE(web.ready());
    ASSERT_EQ(new_order(web), 1000);
    ASSERT_EQ(new_order(web), 1001);
    finish_and_deliver(web, 1000);
    const auto recalled = web.post("/api/orders/1000/recall", "");
    ASSERT_TRUE(recalled) << web.process().stderr_text();
    // Kept in order to compare it after the restart: neither the recall nor the reload may give
    // the order a new creation time.
    created_at = json_of(recalled)["created_at"];
    const auto as_bob = [&](const std::string& target, const std::string& body) {
      return web.request("POST", target,
                         {{"Authorization", TestSupport::basic_authorization("bob", "hunter2")},
                          {"Content-Type", "application/json"}},
                         body);
    };
    // Taking item 11 back from DONE also reopens order 1000, so this one request accounts for two
    // rows in the history below.
    ASSERT_EQ(as_bob(item_path(1000, 11), undo("IN_PROGRESS"))->status, 200);
    // Moves 1001 off NEW before the void, so that the stored state can show the void leaving the
    // status as it was.
    ASSERT_EQ(web.post(item_path(1001, 10), step("IN_PROGRESS"))->status, 200);
    ASSERT_EQ(as_bob("/api/orders/1001/void", R"({"reason":"guest left"})")->status, 200);
  }
  {
    Sqlite::Connection db(database, SQLITE_OPEN_READONLY);
    // Columns that do not apply to a kind of amendment are NULL. ifnull turns them into 0 or "-",
    // so each row becomes one comparable text.
    auto rows = db.prepare(
        "SELECT order_id, kind, ifnull(item_id, 0), ifnull(status, '-'), account, ifnull(reason, '-') "
        "FROM amendments ORDER BY sequence");
    std::vector<std::string> history;
    while (rows.step()) {
      history.push_back(std::to_string(rows.column_int(0)) + " " + rows.column_text(1) + " " +
                        std::to_string(rows.column_int(2)) + " " + rows.column_text(3) + " " +
                        rows.column_text(4) + " " + rows.column_text(5));
    }
    // The forward steps and the deliveries have no rows here. The correction has two: one for item
    // 11, and one with item 0 for the order that went back from DONE to IN_PROGRESS.
    EXPECT_EQ(history, (std::vector<std::string>{
                           "1000 recall 0 - alice -",
                           "1000 correction 11 IN_PROGRESS bob -",
                           "1000 correction 0 IN_PROGRESS bob -",
                           "1001 void 0 - bob guest left",
                       }));
    // IS NULL gives 1 or 0. "open:1" therefore says only that there is no delivery time, which
    // holds for the voided 1001 too; "not voided:0" is what sets it apart.
    auto orders = db.prepare(
        "SELECT order_id, status, delivered_at IS NULL, voided_at IS NULL, done_at IS NULL FROM orders "
        "ORDER BY order_id");
    std::vector<std::string> states;
    while (orders.step()) {
      states.push_back(std::to_string(orders.column_int(0)) + " " + orders.column_text(1) + " open:" +
                       std::to_string(orders.column_int(2)) + " not voided:" + std::to_string(orders.column_int(3)) +
                       " no done_at:" + std::to_string(orders.column_int(4)));
    }
    EXPECT_EQ(states, (std::vector<std::string>{"1000 IN_PROGRESS open:1 not voided:1 no done_at:1",
                                                "1001 IN_PROGRESS open:1 not voided:0 no done_at:1"}));
    // The correction must clear the item's done_at but keep the time at which it first went into
    // progress, since it is in progress again.
    auto item = db.prepare("SELECT status, done_at IS NULL, in_progress_at IS NOT NULL FROM items "
                           "WHERE order_id = 1000 AND item_id = 11");
    ASSERT_TRUE(item.step());
    EXPECT_EQ(item.column_text(0) + " " + std::to_string(item.column_int(1)) + " " +
                  std::to_string(item.column_int(2)),
              "IN_PROGRESS 1 1");
  }
  // Restarted: the recalled order is open with its first times, the voided
  // one stays off the board and cannot be voided or recalled again.
  WebServer web(env);
  ASSERT_TRUE(web.ready());
  // Only 1000 is loaded back onto the board, with the correction that was made after its recall
  // still in force.
  EXPECT_EQ(board_of(web), std::vector<std::string>{"1000 IN_PROGRESS 10:DONE 11:IN_PROGRESS"});
  const json order = json_of(TestSupport::http_get(web.http_port(), "/api/orders/1000"));
  EXPECT_EQ(order["created_at"], created_at);
  // 409 and not 404: the void is remembered across the restart, so the id is not treated as one
  // that was never given out.
  EXPECT_EQ(web.post("/api/orders/1001/void", R"({"reason":"x"})")->status, 409);
  EXPECT_EQ(web.post("/api/orders/1001/recall", "")->status, 409);
  EXPECT_EQ(web.request("POST", "/api/orders", {}, "")->status, 401);
}

// One audit line per operation carried out, none for a refusal; the
// account and where from; the reason last, escaped and cut.
TEST(AmendmentsEndToEnd, EachOperationLeavesOneAuditLine) {
  WebServer web;
  ASSERT_TRUE(web.ready());
  ASSERT_EQ(new_order(web), 1000);
  ASSERT_EQ(new_order(web), 1001);
  // A forward step, made so that the correction has something to undo. It must leave no audit
  // line, and neither must the steps and the delivery further down.
  ASSERT_EQ(web.post(item_path(1000, 10), step("IN_PROGRESS"))->status, 200);
  ASSERT_EQ(web.post(item_path(1000, 10), undo("NEW"))->status, 200);
  ASSERT_EQ(web.post(item_path(1000, 10), undo("NEW"))->status, 409);
  finish_and_deliver(web, 1000);
  ASSERT_EQ(web.post("/api/orders/1000/recall", "")->status, 200);
  ASSERT_EQ(web.post("/api/orders/1000/recall", "")->status, 409);
  // 94 characters, so the void accepts it. With the backslash doubled it is 95 bytes, past the 80
  // that the audit line shows, so a single reason tests both escaping and cutting.
  const std::string reason = "a\\b " + std::string(90, 'r');
  ASSERT_EQ(web.post("/api/orders/1001/void", json{{"reason", reason}}.dump())->status, 200);
  std::vector<std::string> lines;
  for (const auto& line : TestSupport::audit_lines_so_far(web.process())) {
    // Login lines are left out, so the count below covers the amendments alone: one correction,
    // one recall and one void, with the two refused requests adding nothing.
    if (line.rfind("login ", 0) != 0) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
  // Ends at the colon because the client's port behind it differs from run to run; the lines are
  // compared only up to there.
  const std::string from = ", user alice, from 127.0.0.1:";
  EXPECT_EQ(lines[0].rfind("correction: order 1000 item 10 to NEW" + from, 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("recall: order 1000" + from, 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("void: order 1001" + from, 0), 0u) << lines[2];
  // The backslash doubled, cut at 80 bytes of the escaped text.
  const std::string shown = "a\\\\b " + std::string(80 - 5, 'r') + "...";
  const std::string tail = ", reason: " + shown;
  // Guards the subtraction below: with a line shorter than the tail, the unsigned difference would
  // wrap round and substr would throw.
  ASSERT_GE(lines[2].size(), tail.size());
  EXPECT_EQ(lines[2].substr(lines[2].size() - tail.size()), tail) << lines[2];
  EXPECT_EQ(TestSupport::diagnostics_so_far(web.process()), "");
}

// /api/stats over the live database: a void counts apart, never as an
// order created nor in a preparation time.
TEST(AmendmentsEndToEnd, StatsCountVoidsApart) {
  TempDir dir;
  WebServer web({{"ORDERBOARD_DATABASE", dir.file("orders.db")}});
  ASSERT_TRUE(web.ready());
  const int kept = new_order(web);
  const int voided = new_order(web);
  // The order is brought to DONE before it is voided, so it has a preparation time that the report
  // could wrongly count.
  for (int item : {10, 11}) {
    ASSERT_EQ(web.post(item_path(voided, item), step("IN_PROGRESS"))->status, 200);
    ASSERT_EQ(web.post(item_path(voided, item), step("DONE"))->status, 200);
  }
  ASSERT_EQ(web.post("/api/orders/" + std::to_string(voided) + "/void", R"({"reason":"wrong table"})")->status, 200);
  // Delivered only after the void, so this is the one order that should count as created, done and
  // delivered.
  finish_and_deliver(web, kept);
  // Yesterday and today, so that a run across midnight still holds both.
  const Timestamp now = now_timestamp();
  const std::string range = "?from=" + Report::day_text(Report::local_day(now - 24 * 3600 * 1000)) +
                            "&to=" + Report::day_text(Report::local_day(now));
  const auto stats = TestSupport::http_get(web.http_port(), "/api/stats" + range);
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->status, 200) << stats->body;
  const json report = json_of(stats);
  const json& total = report["total"];
  EXPECT_EQ(total["created"], 1) << total.dump();
  EXPECT_EQ(total["voided"], 1) << total.dump();
  EXPECT_EQ(total["delivered"], 1) << total.dump();
  // Both orders reached DONE, but only the kept one may be counted among the preparation times.
  EXPECT_EQ(total["to_done"]["count"], 1) << total.dump();
  for (const auto& slow : report["slowest"]) EXPECT_NE(slow["order_id"], voided);
}

}  // namespace
