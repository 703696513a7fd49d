// Changing orders over HTTP on the real server (ORDERBOARD_HTTP on a free
// loopback port): the JSON API's answers and refusals, its authentication
// (Basic and the login session), and its changes in the one order that TCP
// displays and event streams see.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "files.h"
#include "network.h"
#include "server_process.h"
#include "waiting.h"

namespace {

using TestSupport::Connection;
using TestSupport::display_change;
using TestSupport::event_change;
using TestSupport::HttpConnection;
using TestSupport::HttpHeaders;
using TestSupport::HttpResponse;
using TestSupport::json_of;
using TestSupport::Seconds;
using TestSupport::ServerOptions;
using TestSupport::ServerProcess;
using TestSupport::WebServer;
using nlohmann::json;

using Env = std::vector<std::pair<std::string, std::string>>;

// Drives a real server process from outside and compares what its HTTP answers, TCP lines, event
// streams and audit lines say about the same orders. Each test starts a WebServer of its own and
// waits for ready(), so order ids begin at 1000 and no login, session or failed attempt carries
// over from another test. Requests go through web.request or web.post, or through an
// HttpConnection where one connection must stay open. Listeners connect before the writes they are
// to see, and the writes come in a fixed order, because later checks count on ids, audit lines and
// sequence numbers.
const char* const kJson = "application/json";

std::string error_of(const std::optional<HttpResponse>& response) {
  const json body = json_of(response);
  // The order of the checks matters: reading an absent key of a const json object is undefined, so
  // contains must come first. Any other answer is turned into a text that shows the body, which
  // then fails the caller's comparison readably.
  return body.is_object() && body.contains("error") && body["error"].is_string()
             ? body["error"].get<std::string>()
             : "no error in " + (response ? response->body : std::string("no response"));
}

// An order of n items, each with a description of `length` times c.
std::string order_body(int n, std::size_t length, char c = 'x') {
  // Made an array from the start, so that n = 0 would still give [] and not null.
  json items = json::array();
  for (int i = 1; i <= n; ++i) {
    // The ids run from 1 to n without repeats, so an order made here cannot be refused for
    // duplicate items.
    items.push_back({{"item_id", i}, {"description", std::string(length, c)}, {"quantity", 1}});
  }
  return json{{"items", items}}.dump();
}

// Every refusal of the API, on one server whose only order (1000, items 10
// and 11, both NEW) none of them may change.
TEST(HttpWriteEndToEnd, EveryRefusalHasItsStatusAndAnErrorNamingWhatIsWrong) {
  WebServer web;
  ASSERT_TRUE(web.ready());
  auto updater = web.tcp("UPDATER");
  // The 1 sent as order id is not kept: the server gives out its own, starting at 1000.
  ASSERT_EQ(updater->request("ORDER_NEW|1,NEW,1:10:NEW:tea:1;1:11:NEW:rice:2"),
            "OK|Created order id 1000");
  // Taken after the setup order and before the first refusal; the list must equal this again at
  // the end.
  const json before = json_of(TestSupport::http_get(web.http_port(), "/api/orders"));

  const std::string item10 = "/api/orders/1000/items/10/status";
  const std::string whole = "must be a whole number from 1 to 2147483647";
  struct Case {
    // content_type stands last and has a default, so that a case names it only when it matters. An
    // empty one sends no Content-Type header at all.
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string error;
    std::string content_type = kJson;
  };
  // The expected error names the field by its path, counted from 0: items[1].item_id is the second
  // item's id. Size is refused in two places. 130 items of 80 characters, 10400 in all, are still
  // read and then refused as an order with 422, while 700 items of 100 characters, 70000 in all,
  // exceed the body limit and get 413. The 40 items of 80 commas are 3200 bytes here but 9600 once
  // each comma takes 3.
  const Case cases[] = {
      // The body of a new order.
      {"POST", "/api/orders", "{", 400, "malformed JSON"},
      {"POST", "/api/orders", "", 400, "malformed JSON"},
      {"POST", "/api/orders", "[]", 400, "body: must be a JSON object"},
      {"POST", "/api/orders", "{}", 400, "items: missing"},
      {"POST", "/api/orders", R"({"items":{}})", 400, "items: must be an array"},
      {"POST", "/api/orders", R"({"items":[]})", 400, "items: must not be empty"},
      {"POST", "/api/orders", R"({"items":[5]})", 400, "items[0]: must be an object"},
      {"POST", "/api/orders", R"({"items":[{"description":"tea","quantity":1}]})", 400,
       "items[0].item_id: missing"},
      {"POST", "/api/orders", R"({"items":[{"item_id":"10","description":"tea","quantity":1}]})", 400,
       "items[0].item_id: " + whole},
      {"POST", "/api/orders", R"({"items":[{"item_id":0,"description":"tea","quantity":1}]})", 400,
       "items[0].item_id: " + whole},
      {"POST", "/api/orders",
       R"({"items":[{"item_id":1,"description":"tea","quantity":1},{"item_id":2147483648,"description":"tea","quantity":1}]})",
       400, "items[1].item_id: " + whole},
      {"POST", "/api/orders", R"({"items":[{"item_id":1,"description":"tea"}]})", 400,
       "items[0].quantity: missing"},
      {"POST", "/api/orders", R"({"items":[{"item_id":1,"description":"tea","quantity":1.5}]})", 400,
       "items[0].quantity: " + whole},
      {"POST", "/api/orders", R"({"items":[{"item_id":1,"description":"tea","quantity":-2}]})", 400,
       "items[0].quantity: " + whole},
      {"POST", "/api/orders", R"({"items":[{"item_id":1,"description":"tea","quantity":true}]})", 400,
       "items[0].quantity: " + whole},
      {"POST", "/api/orders", R"({"items":[{"item_id":1,"quantity":1}]})", 400,
       "items[0].description: missing"},
      {"POST", "/api/orders", R"({"items":[{"item_id":1,"description":7,"quantity":1}]})", 400,
       "items[0].description: must be a string"},
      {"POST", "/api/orders", R"({"items":[{"item_id":1,"description":"tea\nrice","quantity":1}]})", 400,
       "items[0].description: must not contain control characters"},
      // The separators of the TCP protocol, which its displays could not receive.
      {"POST", "/api/orders", "{\"items\":[{\"item_id\":1,\"description\":\"tea\xff\",\"quantity\":1}]}",
       400, "items[0].description: must be valid UTF-8"},
      {"POST", "/api/orders", R"({"items":[{"item_id":1,"description":"","quantity":1}]})", 400,
       "items[0].description: must be 1 to 80 characters"},
      {"POST", "/api/orders",
       R"({"items":[{"item_id":1,"description":"tea","quantity":1,"notes":["no ice",""]}]})", 400,
       "items[0].notes[1]: must be 1 to 80 characters"},
      {"POST", "/api/orders",
       R"({"items":[{"item_id":1,"description":"tea","quantity":1,"station":"Grill"}]})", 400,
       "items[0].station: must be 1 to 32 of a-z, 0-9, '_' and '-'"},
      {"POST", "/api/orders",
       R"({"items":[{"item_id":1,"description":"tea","quantity":1}],"table":"terrace by the fountain"})",
       400, "table: at most 16 characters"},
      {"POST", "/api/orders", R"({"items":[{"item_id":1,"description":"tea","quantity":1}],"type":"eat_in"})",
       400, "type: must be dine_in, takeout, delivery or drive_thru"},
      {"POST", "/api/orders", R"({"items":[{"item_id":1,"description":"tea","quantity":1}],"priority":"high"})",
       400, "priority: must be normal or rush"},
      {"POST", "/api/orders", R"({"items":[{"item_id":1,"description":"tea","quantity":1}]})", 415,
       "Content-Type must be application/json", "text/plain"},
      {"POST", "/api/orders", R"({"items":[{"item_id":1,"description":"tea","quantity":1}]})", 415,
       "Content-Type must be application/json", ""},
      // What the registry refuses.
      {"POST", "/api/orders",
       R"({"items":[{"item_id":10,"description":"tea","quantity":1},{"item_id":10,"description":"rice","quantity":1}]})",
       422, "duplicate item id 10"},
      {"POST", "/api/orders", order_body(130, 80), 422, "order too large"},
      // 4 KB as sent, but a display would get a look-alike of 3 bytes for each ','.
      {"POST", "/api/orders", order_body(40, 80, ','), 422, "order too large"},
      // Over the body limit.
      {"POST", "/api/orders", order_body(700, 100), 413, "request body too large"},
      // Item steps.
      {"POST", "/api/orders/999/items/10/status", R"({"status":"IN_PROGRESS"})", 404, "No order with id 999"},
      {"POST", "/api/orders/1000/items/99/status", R"({"status":"IN_PROGRESS"})", 404,
       "No item with item id 99"},
      {"POST", item10, R"({"status":"DONE"})", 409, "Invalid item status update from NEW to DONE"},
      {"POST", item10, R"({"status":"NEW"})", 409, "Invalid item status update from NEW to NEW"},
      {"POST", item10, R"({"status":"READY"})", 400, "status: must be NEW, IN_PROGRESS or DONE"},
      {"POST", item10, R"({"status":2})", 400, "status: must be a string"},
      {"POST", item10, R"({})", 400, "status: missing"},
      {"POST", item10, R"(["IN_PROGRESS"])", 400, "body: must be a JSON object"},
      {"POST", item10, R"({"status":)", 400, "malformed JSON"},
      {"POST", "/api/orders/abc/items/10/status", R"({"status":"IN_PROGRESS"})", 400, "order_id: " + whole},
      {"POST", "/api/orders/1000/items/0/status", R"({"status":"IN_PROGRESS"})", 400, "item_id: " + whole},
      {"POST", "/api/orders/1000/items/99999999999/status", R"({"status":"IN_PROGRESS"})", 400,
       "item_id: " + whole},
      // Deliveries.
      {"POST", "/api/orders/1000/status", R"({"status":"DELIVERED"})", 409,
       "Invalid order status update from NEW to DELIVERED"},
      {"POST", "/api/orders/5/status", R"({"status":"DELIVERED"})", 404, "No order with id 5"},
      {"POST", "/api/orders/1000/status", R"({"status":"GONE"})", 400,
       "status: must be NEW, IN_PROGRESS, DONE or DELIVERED"},
      // Paths and methods.
      {"GET", "/api/orders/2000", "", 404, "No order with id 2000"},
      {"GET", "/api/orders/x", "", 400, "order_id: " + whole},
      {"GET", item10, "", 405, "method not allowed"},
      {"PUT", "/api/orders/1000/status", R"({"status":"DELIVERED"})", 405, "method not allowed"},
      {"DELETE", "/api/orders", "", 405, "method not allowed"},
      {"POST", "/api/nothing", "{}", 404, "not found"},
      {"POST", "/api/orders/1000/items/10", R"({"status":"IN_PROGRESS"})", 404, "not found"},
      {"BREW", "/api/orders", "", 400, "bad request"},
  };
  for (const auto& c : cases) {
    // The body is cut to 120 characters in the trace, since the largest one here is over 70000
    // bytes long.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 120));
    // All cases carry valid credentials, so that no answer is a 401 and each refusal comes from
    // the check the case is about.
    HttpHeaders headers = {{"Authorization", TestSupport::basic_authorization("alice", "secret")}};
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    const auto response = web.request(c.method, c.target, headers, c.body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    // Refusals are JSON with the same headers whatever refused them, including an unknown path, a
    // wrong method and a method the server cannot parse.
    EXPECT_EQ(response->header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(error_of(response), c.error);
    EXPECT_EQ(response->header("content-security-policy"), "default-src 'self'");
  }
  // Nothing changed, and no refusal used up an order id.
  EXPECT_EQ(json_of(TestSupport::http_get(web.http_port(), "/api/orders")), before);
  EXPECT_EQ(updater->request("ORDER_NEW|1,NEW,1:1:NEW:miso:1"), "OK|Created order id 1001");
}

// What a point-of-sale sends comes back unchanged from GET and the stream;
// a TCP display, live and in its snapshot, gets the same order with the
// description and notes in one text, the wire's separators as look-alikes.
TEST(HttpWriteEndToEnd, APointOfSaleOrderComesBackWholeAndDisplaysGetItsText) {
  WebServer web;
  ASSERT_TRUE(web.ready());
  // Display and stream both connect before the order is made, so that they get it as a live
  // change. The second display further down connects afterwards and gets it as its snapshot.
  auto display = web.tcp("DISPLAY");
  auto stream = web.stream();
  ASSERT_TRUE(stream->next_event());  // the snapshot
  const json sent = json::parse(R"({
    "items": [
      {"item_id": 1, "description": "Burger, no onions", "quantity": 2,
       "notes": ["no onions", "extra: cheese"], "station": "grill"},
      {"item_id": 2, "description": "Table 5: Salmon", "quantity": 1}],
    "customer": "Zo\u00eb", "table": "5", "type": "dine_in", "source": "pos-1",
    "note": "birthday; candles | cake", "priority": "rush", "tabel": "5"})");
  const auto created = web.post("/api/orders", sent.dump());
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  json answer = json_of(created);
  EXPECT_EQ(answer["ignored"], json::array({"tabel"}));
  // The list of ignored keys belongs to the answer of the creating request alone. It has to go
  // before the rest can be compared whole with what GET and the stream return.
  answer.erase("ignored");
  for (const char* field : {"customer", "table", "type", "source", "note", "priority"}) {
    EXPECT_EQ(answer[field], sent[field]) << field;
  }
  // Only the first item is compared by these fields, as the second was sent without notes and
  // station.
  for (const char* field : {"description", "quantity", "notes", "station"}) {
    EXPECT_EQ(answer["items"][0][field], sent["items"][0][field]) << field;
  }
  EXPECT_EQ(answer["items"][1]["description"], "Table 5: Salmon");
  // An item without notes has no such key, rather than an empty array.
  EXPECT_FALSE(answer["items"][1].contains("notes"));
  EXPECT_EQ(json_of(TestSupport::http_get(web.http_port(), "/api/orders/1000")), answer);
  const auto event = stream->next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, "order");
  EXPECT_EQ(json::parse(event->data), answer);

  // The wire puts ':' between the fields of an item and ';' between items. In the text of an item
  // each ',' has therefore become the bytes EF BC 8C and each ':' the bytes EF BC 9A. The notes
  // follow the description in brackets, joined by " / ". Customer, table, order note and the other
  // new fields do not appear in the line.
  const std::string shown =
      "DISP_ORDER|1000,NEW,1000:1:NEW:Burger\xef\xbc\x8c no onions (no onions / extra\xef\xbc\x9a "
      "cheese):2;1000:2:NEW:Table 5\xef\xbc\x9a Salmon:1";
  EXPECT_EQ(display->receive(Seconds(5)), shown);
  // This connection is opened when the order already exists, and the line it starts with must be
  // the same as the live one.
  EXPECT_EQ(web.tcp("DISPLAY")->receive(Seconds(5)), shown);  // the snapshot
  // The TCP side is as strict as ever: an updater's separators still break its line.
  auto updater = web.tcp("UPDATER");
  // The comma cuts the item short, and the updater gets no reply at all, not even an ERROR line.
  EXPECT_EQ(updater->request("ORDER_NEW|1,NEW,1:1:NEW:Burger, no onions:1"), std::nullopt);
}

// An order's whole life over HTTP, each step as the registry then holds
// it, and the same order seen by a TCP updater.
TEST(HttpWriteEndToEnd, CreateAdvanceAndDeliverAnswerWithTheOrder) {
  WebServer web;
  ASSERT_TRUE(web.ready());
  const auto created = web.post(
      "/api/orders",
      R"({"items":[{"item_id":10,"description":"green tea","quantity":2},{"item_id":11,"description":"<b>rice</b> \"x\" ü","quantity":1}],"note":"ignored"})");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  // The Location header names the path under which the new order can be read.
  EXPECT_EQ(created->header("location"), "/api/orders/1000");
  json order = json_of(created);
  EXPECT_EQ(order["order_id"], 1000);
  EXPECT_EQ(order["status"], "NEW");
  ASSERT_EQ(order["items"].size(), 2u);
  EXPECT_EQ(order["items"][1]["description"], "<b>rice</b> \"x\" ü");
  EXPECT_EQ(order["items"][0]["quantity"], 2);
  EXPECT_EQ(order["items"][0]["status"], "NEW");
  // The answer is what the registry holds: /api/orders/1000 and the list agree.
  EXPECT_EQ(json_of(TestSupport::http_get(web.http_port(), "/api/orders/1000")), order);
  EXPECT_EQ(json_of(TestSupport::http_get(web.http_port(), "/api/orders"))["orders"][0], order);

  // target and status make up the request; the other two are what a GET of the order must show
  // after it.
  struct Step {
    std::string target;
    std::string status;
    std::string item_status;   // of item 10 afterwards
    std::string order_status;  // of the order afterwards
  };
  // The order's status follows from its items. It becomes IN_PROGRESS with the first item that
  // starts and stays so after the second step, when item 10 is DONE but item 11 is still NEW. It
  // becomes DONE with the last item. The third column stays DONE in the last two steps because it
  // speaks of item 10, while those steps move item 11.
  const Step steps[] = {
      {"/api/orders/1000/items/10/status", "IN_PROGRESS", "IN_PROGRESS", "IN_PROGRESS"},
      {"/api/orders/1000/items/10/status", "DONE", "DONE", "IN_PROGRESS"},
      {"/api/orders/1000/items/11/status", "IN_PROGRESS", "DONE", "IN_PROGRESS"},
      {"/api/orders/1000/items/11/status", "DONE", "DONE", "DONE"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.target + " " + step.status);
    const auto answer = web.post(step.target, json{{"status", step.status}}.dump());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    // Takes the two characters after the common start of the path, "10" or "11". A step with an id
    // of another length would need a different cut.
    const std::string item_id = step.target.substr(std::string("/api/orders/1000/items/").size(), 2);
    EXPECT_EQ(json_of(answer),
              json({{"order_id", 1000}, {"item_id", std::stoi(item_id)}, {"status", step.status}}));
    // The answer to a step holds just the ids and the new status, so the effect on the whole order
    // has to be fetched separately.
    order = json_of(TestSupport::http_get(web.http_port(), "/api/orders/1000"));
    EXPECT_EQ(order["items"][0]["status"], step.item_status);
    EXPECT_EQ(order["status"], step.order_status);
  }
  const auto delivered = web.post("/api/orders/1000/status", R"({"status":"DELIVERED"})");
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->status, 200);
  EXPECT_EQ(json_of(delivered), json::parse(R"({"order_id":1000,"status":"DELIVERED"})"));
  // A delivered order leaves the registry: the list is empty, and the next request for it is
  // answered as for an unknown id.
  EXPECT_EQ(json_of(TestSupport::http_get(web.http_port(), "/api/orders")), json::parse(R"({"orders":[]})"));
  // The TCP side sees the same registry: 1000 is gone, the next id is 1001.
  auto updater = web.tcp("UPDATER");
  EXPECT_EQ(updater->request("ORDER_UPDATE|1000|DELIVERED"), "ERROR|No order with id 1000");
  EXPECT_EQ(updater->request("ORDER_NEW|1,NEW,1:1:NEW:miso:1"), "OK|Created order id 1001");
  // A changed order on the HTTP side is audited once per credential, not per request.
  const auto audit = TestSupport::audit_lines_so_far(web.process());
  int http_logins = 0;
  for (const auto& line : audit) {
    // The client's port follows the prefix and differs from run to run, so only the start is
    // compared. The six posts of this test, one creation, four item steps and one delivery, must
    // leave a single such line; the updater's login has another mode and is not counted.
    if (line.rfind("login accepted: user alice, mode HTTP, from 127.0.0.1:", 0) == 0) ++http_logins;
  }
  EXPECT_EQ(http_logins, 1);
}

// Who may write: nobody without an account's credentials; Basic for
// machines; every refused check audited.
TEST(HttpWriteEndToEnd, WritesNeedTheCredentialsOfAnAccount) {
  // These two accounts stand in place of the default one; bob's password holds the character that
  // separates user from password in Basic credentials.
  WebServer web(Env{}, {{"alice", "secret"}, {"bob", "pa:ss/word"}});
  ASSERT_TRUE(web.ready());
  const std::string body = R"({"items":[{"item_id":1,"description":"tea","quantity":1}]})";
  struct Case {
    const char* what;
    HttpHeaders headers;
    int status;
    std::string error;
    bool challenge;  // WWW-Authenticate: Basic
  };
  // The order of the cases matters, because the audit lines are compared one by one further down.
  // Users and passwords are taken exactly as sent: "secreT" is wrong, and " alice" with a leading
  // blank is an unknown user and not alice.
  const Case cases[] = {
      {"no credentials", {}, 401, "login required", true},
      {"wrong password", {{"Authorization", TestSupport::basic_authorization("alice", "secreT")}}, 401,
       "invalid username/password", true},
      {"unknown user", {{"Authorization", TestSupport::basic_authorization("mallory", "secret")}}, 401,
       "invalid username/password", true},
      {"user with blanks", {{"Authorization", TestSupport::basic_authorization(" alice", "secret")}}, 401,
       "invalid username/password", true},
      {"not base64", {{"Authorization", "Basic !!!!"}}, 401, "invalid username/password", true},
      {"another scheme", {{"Authorization", "Bearer abc"}}, 401, "invalid username/password", true},
      {"a made-up session cookie", {{"Cookie", "orderboard_session=00ff"}}, 401,
       "session ended: not known to this server, log in again", true},
      {"our page asks for no dialog", {{"X-Orderboard-Request", "1"}}, 401, "login required", false},
      {"alice", {{"Authorization", TestSupport::basic_authorization("alice", "secret")}}, 201, "", false},
      // ':' and '/' in a password are the password's.
      {"bob", {{"Authorization", TestSupport::basic_authorization("bob", "pa:ss/word")}}, 201, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpHeaders headers = c.headers;
    headers.emplace_back("Content-Type", kJson);
    const auto response = web.request("POST", "/api/orders", headers, body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status) << response->body;
    if (c.status != 201) {
      EXPECT_EQ(error_of(response), c.error);
    }
    // WWW-Authenticate makes a browser open a password dialog of its own. A request with the
    // X-Orderboard-Request header is refused without it, so that the page can show its own login
    // form. For a successful request the header must be absent too, which reads as an empty
    // string.
    EXPECT_EQ(response->header("www-authenticate"),
              c.challenge ? R"(Basic realm="orderboard", charset="UTF-8")" : "");
  }
  const auto audit = TestSupport::audit_lines_so_far(web.process());
  // Ten cases leave six lines. No credentials, text that is not base64, the unknown cookie and the
  // page's request without credentials leave none. Names that match no account are given by length
  // alone: mallory is 7 bytes, " alice" is 6 and the token abc is 3.
  const std::vector<std::string> expected_prefixes = {
      "login refused: user alice, mode HTTP, from 127.0.0.1:",
      "login refused: unknown user (7 bytes), mode HTTP, from 127.0.0.1:",
      "login refused: unknown user (6 bytes), mode HTTP, from 127.0.0.1:",
      // "Bearer abc": a device token that is none counts as a failed login.
      "login refused: unknown user (3 bytes), mode HTTP token, from 127.0.0.1:",
      "login accepted: user alice, mode HTTP, from 127.0.0.1:",
      "login accepted: user bob, mode HTTP, from 127.0.0.1:",
  };
  // Must stop the test on a mismatch, since the loop below uses the same index for both lists.
  ASSERT_EQ(audit.size(), expected_prefixes.size()) << testing::PrintToString(audit);
  for (std::size_t i = 0; i < audit.size(); ++i) {
    EXPECT_EQ(audit[i].rfind(expected_prefixes[i], 0), 0u) << audit[i];
    // No line may repeat a password. alice's is "secret", and it was also the one sent for the
    // unknown users.
    EXPECT_EQ(audit[i].find("secret"), std::string::npos) << audit[i];
  }
}

// Wrong HTTP passwords and wrong TCP passwords from one address share its
// allowance: beyond the first ten they pass at about 20 a second in all.
TEST(HttpWriteEndToEnd, FailedHttpLoginsCountInTheLimitsOfTcpLogins) {
  WebServer web;
  ASSERT_TRUE(web.ready());
  std::atomic<bool> stop{false};
  std::atomic<long> refused{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> guessers;
  constexpr int kGuessers = 4;
  for (int g = 0; g < kGuessers; ++g) {
    guessers.emplace_back([&, g] {
      for (int i = 0; !stop; ++i) {
        // Each thread counts in a range of its own, so that no guess is repeated: the fifth of
        // thread 2 is guess200004.
        const std::string guess = "guess" + std::to_string(g * 100000 + i);
        // Even threads guess over HTTP and odd ones over TCP, two of each, all for the same
        // account and from the same address.
        if (g % 2 == 0) {
          const auto response = web.request(
              "POST", "/api/orders",
              {{"Authorization", TestSupport::basic_authorization("alice", guess)}, {"Content-Type", kJson}},
              "{}");
          // Counts just the answers that say the password was wrong. A failed connection or any
          // other answer is left out of the total.
          if (response && response->status == 401) ++refused;
        } else {
          // A new connection for each guess, since a TCP login is made once at the start of a
          // connection.
          Connection c(web.process().port());
          if (c.login("UPDATER", "alice", guess) == "ERROR|invalid username/password") ++refused;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  stop = true;
  for (auto& t : guessers) t.join();
  // Measured after the threads have ended, so the time includes their last attempts and the limit
  // below grows with it.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Ten free, then one per 50 ms, over both ways in together.
  EXPECT_LE(refused.load(), 10 + static_cast<long>(20 * seconds) + kGuessers);
  // For a run of 2 s the upper limit is 10 + 40 + 4 = 54, where the 4 allows for one attempt in
  // flight per thread. Separate allowances for HTTP and TCP would let about 100 through and break
  // it. The lower limit shows that guesses were really answered, as zero refusals would satisfy
  // the upper one.
  EXPECT_GE(refused.load(), 10);
}

// A person's login: a session cookie that is HttpOnly and SameSite=Strict,
// writes with it only beside the custom header, logout, and the end of an
// unused session.
TEST(HttpWriteEndToEnd, LoginSessionCookieWritesLogoutAndIdleExpiry) {
  // Sets the idle time to 2 s, so that the end of an unused session can be awaited. The sleeps at
  // the end of the test are chosen to fit this value.
  WebServer web(Env{{"ORDERBOARD_HTTP_SESSION_IDLE", "2"}});
  ASSERT_TRUE(web.ready());
  // What the server's own page sends. Later requests pick from it by index: 0 is the content type,
  // 1 the custom header.
  const HttpHeaders page = {{"Content-Type", kJson}, {"X-Orderboard-Request", "1"}};
  struct Refusal {
    HttpHeaders headers;
    std::string body;
    int status;
    std::string error;
  };
  // The last two are refused for how they are sent: even the right password gets no session
  // without the custom header or in a form body, which an ordinary HTML form on another site could
  // send.
  const Refusal refusals[] = {
      {page, R"({"user":"alice","password":"wrong"})", 401, "invalid username/password"},
      {page, R"({"user":"alice"})", 400, "password: missing"},
      {page, R"({"user":"alice","password":1})", 400, "password: must be a string"},
      {page, R"(["alice"])", 400, "body: must be a JSON object"},
      {{{"Content-Type", kJson}}, R"({"user":"alice","password":"secret"})", 403,
       "a login needs the X-Orderboard-Request header"},
      {{{"X-Orderboard-Request", "1"}, {"Content-Type", "application/x-www-form-urlencoded"}},
       "user=alice&password=secret", 415, "Content-Type must be application/json"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body);
    const auto response = web.request("POST", "/api/login", r.headers, r.body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, r.status);
    EXPECT_EQ(error_of(response), r.error);
    // A refused login must not hand out a cookie, whatever the reason.
    EXPECT_EQ(response->header("set-cookie"), "");
  }

  const auto login = web.request("POST", "/api/login", page, R"({"user":"alice","password":"secret"})");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  EXPECT_EQ(json_of(login), json::parse(R"({"user":"alice"})"));
  const std::string cookie = login->header("set-cookie");
  const std::string prefix = "orderboard_session=";
  ASSERT_EQ(cookie.rfind(prefix, 0), 0u) << cookie;
  // Cuts out what lies between the prefix and the first ';'. In "orderboard_session=ab12; Path=/"
  // the prefix has 19 characters and the ';' stands at 23, which leaves the 4 characters ab12.
  const std::string token = cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
  EXPECT_GE(token.size(), 32u);  // 128 bits or more, as hex
  EXPECT_EQ(cookie.substr(cookie.find(';')), "; Path=/; HttpOnly; SameSite=Strict");
  // The session cookie is sent behind another one, so the server has to find it by name in the
  // list.
  const HttpHeaders with_cookie = {{"Cookie", "theme=dark; " + prefix + token}};

  const auto session = web.request("GET", "/api/session", with_cookie);
  EXPECT_EQ(json_of(session), json::parse(R"({"user":"alice"})"));
  const std::string order = R"({"items":[{"item_id":1,"description":"tea","quantity":1}]})";
  // Another site can make a browser send the cookie, but not this header.
  auto response = web.request("POST", "/api/orders", {with_cookie[0], {"Content-Type", kJson}}, order);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 403);
  EXPECT_EQ(error_of(response), "a write with the session cookie needs the X-Orderboard-Request header");
  // The same cookie and order as before, now with the custom header as well, which turns the 403
  // into a 201.
  response = web.request("POST", "/api/orders", {with_cookie[0], page[0], page[1]}, order);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 201) << response->body;

  // Logout ends the session on the server, not only the cookie.
  response = web.request("POST", "/api/logout", {with_cookie[0], page[1]});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  // An empty value with Max-Age=0, under the same name and path, makes the browser drop the
  // cookie.
  EXPECT_EQ(response->header("set-cookie"), "orderboard_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  // A browser would have dropped the cookie by now. It is sent by hand here, with all headers in
  // place, so the 401 can only come from the ended session.
  response = web.request("POST", "/api/orders", {with_cookie[0], page[0], page[1]}, order);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 401);
  EXPECT_EQ(error_of(response), "session ended: logged out, log in again");
  // Asking for the session is not an error when there is none: user is null, and ended says why,
  // so that a page can tell the person.
  EXPECT_EQ(json_of(web.request("GET", "/api/session", with_cookie)),
            json::parse(R"({"user":null,"ended":"logged out"})"));

  // A session used within its idle time lives on; one left alone longer ends.
  const auto again = web.request("POST", "/api/login", page, R"({"user":"alice","password":"secret"})");
  ASSERT_TRUE(again && again->status == 200);
  // Keeps just name=value, since a Cookie header carries no attributes. The result includes the
  // prefix, which is why it is compared with prefix + token below.
  const std::string fresh = again->header("set-cookie").substr(0, again->header("set-cookie").find(';'));
  EXPECT_NE(fresh, prefix + token);
  // The three requests come about 1, 2 and 3 s after the login. The last is beyond the idle time
  // of 2 s counted from the login, so it succeeds only if the earlier ones started that time anew.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(json_of(web.request("GET", "/api/session", {{"Cookie", fresh}})), json::parse(R"({"user":"alice"})"))
        << i;
  }
  // 2.5 s without a request is longer than the idle time, so this session must have ended by
  // itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(json_of(web.request("GET", "/api/session", {{"Cookie", fresh}})),
            json::parse(R"({"user":null,"ended":"unused for 2 s"})"));
  response = web.request("POST", "/api/orders", {{"Cookie", fresh}, page[0], page[1]}, order);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 401);
}

// A reload of the accounts (SIGHUP) reaches the HTTP side at once: no
// remembered Basic credential outlives it, and the session of a removed
// account ends, though either would otherwise last minutes or hours.
TEST(HttpWriteEndToEnd, AReloadForgetsRememberedCredentialsAndEndsSessionsOfRemovedAccounts) {
  WebServer web(Env{}, {{"alice", "secret"}, {"bob", "hunter2"}});
  ASSERT_TRUE(web.ready());
  const std::string order = R"({"items":[{"item_id":1,"description":"tea","quantity":1}]})";
  // Makes an order with Basic credentials and returns the status. No response gives 0, which
  // matches no expected status. The accepted calls also make the server remember the credentials,
  // and this is what the reload has to undo.
  auto basic = [&](const std::string& user, const std::string& password) {
    const auto response = web.request(
        "POST", "/api/orders",
        {{"Authorization", TestSupport::basic_authorization(user, password)}, {"Content-Type", kJson}}, order);
    return response ? response->status : 0;
  };
  const HttpHeaders page = {{"Content-Type", kJson}, {"X-Orderboard-Request", "1"}};
  // bob's session is opened before the reload, so that there is one to end when his account goes.
  const auto login = web.request("POST", "/api/login", page, R"({"user":"bob","password":"hunter2"})");
  ASSERT_TRUE(login && login->status == 200);
  const std::string cookie = login->header("set-cookie").substr(0, login->header("set-cookie").find(';'));
  EXPECT_EQ(basic("alice", "secret"), 201);
  EXPECT_EQ(basic("bob", "hunter2"), 201);  // both remembered now

  // alice's password changes and bob goes.
  {
    std::ofstream file(web.process().credentials_path(), std::ios::trunc);
    // The file is rewritten with one line and no bob. The surrounding block closes it, and so
    // writes it out, before the signal is sent; otherwise the server could read it while still
    // empty.
    file << "alice:" << TestSupport::hash_password("changed") << "\n";
  }
  web.process().process().kill(SIGHUP);
  // The signal returns before the server has acted on it. Without this wait the checks below could
  // still meet the old accounts.
  ASSERT_TRUE(web.process().wait_for_stderr("Reloaded ")) << web.process().stderr_text();

  EXPECT_EQ(basic("bob", "hunter2"), 401);
  EXPECT_EQ(basic("alice", "secret"), 401);
  // The new password works, so the file was really read and the two refusals above do not come
  // from an empty list of accounts.
  EXPECT_EQ(basic("alice", "changed"), 201);
  const auto with_cookie = web.request("POST", "/api/orders", {{"Cookie", cookie}, page[0], page[1]}, order);
  ASSERT_TRUE(with_cookie);
  EXPECT_EQ(with_cookie->status, 401);
  // A removed account is reported with the same words as a changed one.
  EXPECT_EQ(json_of(web.request("GET", "/api/session", {{"Cookie", cookie}})),
            json::parse(R"({"user":null,"ended":"account changed"})"));
}

// An HTTP writer and a TCP updater at once: a TCP display and an event
// stream see every change of both, in one and the same order, and the
// HTTP writer's own changes in the order it made them.
TEST(HttpWriteEndToEnd, TcpDisplaysAndStreamsSeeHttpChangesInTheOneOrder) {
  WebServer web;
  ASSERT_TRUE(web.ready());
  auto display = web.tcp("DISPLAY");
  // The stream is opened step by step: the request, then the head of the answer, then the
  // snapshot. With display and stream both attached before a writer starts, neither can miss a
  // change.
  HttpConnection stream(web.http_port());
  ASSERT_TRUE(stream.send_request("GET", "/api/events"));
  ASSERT_TRUE(stream.read_head());
  ASSERT_TRUE(stream.next_event());  // the snapshot

  constexpr int kOrdersEach = 15;
  // The ASSERT macros leave just this lambda when they fail, not the test; changes that were then
  // not made show up as a shortfall when the display is read.
  auto tcp_work = [&web] {
    auto updater = web.tcp("UPDATER");
    for (int i = 0; i < kOrdersEach; ++i) {
      const auto reply = updater->request("ORDER_NEW|1,NEW,1:2:NEW:tcp dish:1");
      ASSERT_TRUE(reply && reply->rfind("OK|Created order id ", 0) == 0);
      // Both writers draw from the same ids, so the id cannot be foreseen. It is what follows the
      // last blank of the reply: "OK|Created order id 1003" gives 1003.
      const std::string id = reply->substr(reply->rfind(' ') + 1);
      EXPECT_EQ(updater->request("ITEM_UPDATE|" + id + "|2|IN_PROGRESS"), "OK|successful item update");
      EXPECT_EQ(updater->request("ITEM_UPDATE|" + id + "|2|DONE"), "OK|successful item update");
      EXPECT_EQ(updater->request("ORDER_UPDATE|" + id + "|DELIVERED"), "OK|Order " + id + " delivered");
    }
  };
  // Filled by the HTTP thread alone and read after both threads are joined, so it needs no lock.
  std::vector<std::string> http_made;  // the HTTP writer's changes, in its order
  auto http_work = [&] {
    // One keep-alive connection, as a point-of-sale system would hold.
    HttpConnection c(web.http_port());
    const HttpHeaders headers = {{"Authorization", TestSupport::basic_authorization("alice", "secret")},
                                 {"Content-Type", kJson}};
    // Reads each answer before the next request goes out, so that requests and answers on the one
    // connection stay paired.
    auto post = [&](const std::string& target, const std::string& body) {
      EXPECT_TRUE(c.send_request("POST", target, headers, body));
      return c.read_response();
    };
    for (int i = 0; i < kOrdersEach; ++i) {
      const auto created = post("/api/orders", R"({"items":[{"item_id":1,"description":"web dish","quantity":1}]})");
      ASSERT_TRUE(created && created->status == 201) << (created ? created->body : "none");
      const std::string id = std::to_string(json_of(created)["order_id"].get<int>());
      for (const char* step : {"IN_PROGRESS", "DONE"}) {
        const auto r = post("/api/orders/" + id + "/items/1/status", json{{"status", step}}.dump());
        ASSERT_TRUE(r && r->status == 200);
      }
      const auto r = post("/api/orders/" + id + "/status", R"({"status":"DELIVERED"})");
      ASSERT_TRUE(r && r->status == 200);
      // Four requests make six changes. The order has a single item, so each step of the item
      // moves the order's status too, and that change follows the item's directly. The texts have
      // the form that display_change and event_change give.
      for (const std::string& change : {"order " + id, "item " + id + " 1 IN_PROGRESS",
                                       "order_status " + id + " IN_PROGRESS", "item " + id + " 1 DONE",
                                       "order_status " + id + " DONE", "order_status " + id + " DELIVERED"}) {
        http_made.push_back(change);
      }
    }
  };
  std::thread a(tcp_work), b(http_work);
  a.join();
  b.join();
  // 2 writers with 15 orders of 6 changes each: 180.
  constexpr int kChanges = 2 * kOrdersEach * 6;
  std::vector<std::string> seen_by_display;
  // Heartbeats come every quiet second: ten in a row mean nothing more comes.
  for (int quiet = 0; seen_by_display.size() < kChanges; ) {
    const auto line = display->receive(Seconds(10));
    // Ends the test when the display gets no line for 10 s, not even a heartbeat.
    ASSERT_TRUE(line) << seen_by_display.size();
    if (*line != "DISP_HEARTBEAT") {
      seen_by_display.push_back(display_change(*line));
      // Only heartbeats without a change between them count towards the limit of ten.
      quiet = 0;
    } else {
      ASSERT_LT(++quiet, 10) << "the display got " << seen_by_display.size() << " changes";
    }
  }
  std::vector<std::string> seen_by_stream;
  for (int i = 0; i < kChanges; ++i) {
    const auto event = stream.next_event();
    ASSERT_TRUE(event) << i;
    // The server started with no changes, so the ids must run from 1 to 180 without gap or repeat,
    // whichever writer made a change.
    EXPECT_EQ(event->id, std::to_string(i + 1));
    seen_by_stream.push_back(event_change(*event));
  }
  // An empty string means that both lists are equal, in length and in order.
  EXPECT_EQ(TestSupport::first_difference(seen_by_stream, seen_by_display), "");
  // The writer's own changes among them, in its order (ids it was given).
  std::vector<std::string> its_own;
  // Picks the HTTP writer's changes out of the display's list and keeps the display's order. Each
  // text holds its order's id, and an order belongs to one writer, so a TCP change cannot match.
  // The break keeps a change from being added twice.
  for (const auto& change : seen_by_display) {
    for (const auto& made : http_made) {
      if (change == made) {
        its_own.push_back(change);
        break;
      }
    }
  }
  // Also fails if one of the 90 changes the writer made is absent from the display's list.
  EXPECT_EQ(TestSupport::first_difference(its_own, http_made), "");
}

}  // namespace
