// The web side's limits on the real server, tried as an anonymous peer on
// the network would: each refusal comes with its status and a closed
// connection, costs the server bounded memory, and leaves other clients
// served.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "test_support.h"

namespace {

using TestSupport::HttpConnection;
using TestSupport::HttpResponse;
using TestSupport::json_of;
using TestSupport::Seconds;
using TestSupport::WebServer;

using Env = std::vector<std::pair<std::string, std::string>>;

// Another client gets its answer meanwhile.
void expect_served(WebServer& web) {
  const auto orders = TestSupport::http_get(web.http_port(), "/api/orders");
  ASSERT_TRUE(orders);
  EXPECT_EQ(orders->status, 200);
}

std::string request_head(const std::string& lines) {
  return "POST /api/orders HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + lines;
}

// Every parsing limit, each on a connection of its own: the refusal's
// status and JSON error, then the connection closes.
TEST(HttpLimitsEndToEnd, EachParsingLimitIsRefusedWithItsStatusAndAClose) {
  WebServer web;
  ASSERT_TRUE(web.ready());
  std::string many_lines;
  for (int i = 0; i < 65; ++i) many_lines += "X-Line-" + std::to_string(i) + ": 1\r\n";
  std::string sixty_four;
  for (int i = 0; i < 60; ++i) sixty_four += "X-Line-" + std::to_string(i) + ": 1\r\n";
  const std::string big_value(17 * 1024, 'v');
  struct Case {
    const char* what;
    std::string bytes;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"65 header lines", "GET /api/orders HTTP/1.1\r\nHost: 127.0.0.1\r\n" + many_lines + "\r\n", 431,
       "request headers too large"},
      {"a header block over 16 KiB", "GET /api/orders HTTP/1.1\r\nX-Big: " + big_value + "\r\n\r\n", 431,
       "request headers too large"},
      {"a target over 4 KiB", "GET /api/orders?" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n", 414,
       "request target too long"},
      {"a target over 4 KiB, no line end yet", "GET /" + std::string(6000, 'a'), 414, "request target too long"},
      {"a length over 64 KiB", request_head("Content-Length: 70000\r\n\r\n"), 413, "request body too large"},
      {"chunks over 64 KiB", request_head("Transfer-Encoding: chunked\r\n\r\n") + "8000\r\n" +
                                 std::string(0x8000, 'x') + "\r\n8000\r\n" + std::string(0x8000, 'x') +
                                 "\r\n10\r\n" + std::string(16, 'x') + "\r\n",
       413, "request body too large"},
      {"a chunk size over 64 KiB", request_head("Transfer-Encoding: chunked\r\n\r\n") + "fffffff\r\n", 413,
       "request body too large"},
      {"trailers past the body limit", request_head("Transfer-Encoding: chunked\r\n\r\n") + "ff00\r\n" +
                                           std::string(0xff00, 'x') + "\r\n0\r\nX-Trailer: " +
                                           std::string(2000, 't') + "\r\n\r\n",
       413, "request body too large"},
      {"length and chunks together",
       request_head("Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n") + "2\r\n{}\r\n0\r\n\r\n", 400,
       "bad request"},
      {"two differing lengths", request_head("Content-Length: 2\r\nContent-Length: 3\r\n\r\n") + "{}", 400,
       "bad request"},
      {"two equal lengths", request_head("Content-Length: 2\r\nContent-Length: 2\r\n\r\n") + "{}", 400,
       "bad request"},
      {"a bad chunk size", request_head("Transfer-Encoding: chunked\r\n\r\n") + "zz\r\n{}\r\n0\r\n\r\n", 400,
       "bad request"},
      {"a chunk without its line end", request_head("Transfer-Encoding: chunked\r\n\r\n") + "2\r\n{}xx0\r\n\r\n",
       400, "bad request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpConnection connection(web.http_port());
    ASSERT_TRUE(connection.send_raw(c.bytes));
    const auto response = connection.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(json_of(response), nlohmann::json({{"error", c.error}}));
    EXPECT_EQ(response->header("connection"), "close");
    EXPECT_EQ(response->header("content-security-policy"), "default-src 'self'");
    EXPECT_TRUE(connection.closed_by_peer());
  }
  // The limits themselves are allowed: 64 lines and a 64 KiB chunked body
  // (which the API then reads and refuses as JSON).
  HttpConnection at_limit(web.http_port());
  ASSERT_TRUE(at_limit.send_raw("GET /api/orders HTTP/1.1\r\nHost: 127.0.0.1\r\n" + sixty_four + "\r\n"));
  const auto lines = at_limit.read_response();
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->status, 200);
  ASSERT_TRUE(at_limit.send_raw(request_head("Transfer-Encoding: chunked\r\n\r\n") + "10000\r\n" +
                                std::string(0x10000, ' ') + "\r\n0\r\n\r\n"));
  const auto chunked = at_limit.read_response();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 401);  // past the parser: no credentials
  expect_served(web);
}

// A chunked body that never ends: refused at the limit, and what it sent
// beyond is never kept.
TEST(HttpLimitsEndToEnd, AnEndlessChunkedBodyIsCutAtTheLimitWithBoundedMemory) {
  WebServer web;
  ASSERT_TRUE(web.ready());
  const long before = web.process().memory_kib("VmRSS");
  HttpConnection endless(web.http_port());
  ASSERT_TRUE(endless.send_raw(request_head("Transfer-Encoding: chunked\r\n\r\n")));
  const std::string chunk = "2000\r\n" + std::string(0x2000, 'x') + "\r\n";
  std::size_t sent = 0;
  // 64 MiB at most; the server stops taking long before.
  while (sent < 64u * 1024 * 1024 && endless.send_raw(chunk)) sent += chunk.size();
  EXPECT_LT(sent, 8u * 1024 * 1024) << "the server took it all";
  const auto response = endless.read_response();
  if (response) {
    EXPECT_EQ(response->status, 413);  // unless the reset came first
  }
  EXPECT_TRUE(endless.closed_by_peer());
  EXPECT_LT(web.process().memory_kib("VmRSS") - before, 16 * 1024);
  expect_served(web);
}

// Static files answer one range or none; several ranges get the whole file,
// never a multipart reply; dynamic replies ignore ranges.
TEST(HttpLimitsEndToEnd, OneRangeOrNoneAndNeverOnDynamicReplies) {
  WebServer web;
  ASSERT_TRUE(web.ready());
  const auto whole = TestSupport::http_get(web.http_port(), "/assets/board.js");
  ASSERT_TRUE(whole);
  const std::size_t size = whole->body.size();
  ASSERT_GT(size, 100u);
  std::string many = "bytes=0-";
  for (int i = 0; i < 2700; ++i) many += ",0-";
  struct Case {
    std::string target;
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {"/assets/board.js", many, 200, whole->body, ""},
      {"/assets/board.js", "bytes=0-9,20-29", 200, whole->body, ""},
      {"/assets/board.js", "bytes=10-19", 206, whole->body.substr(10, 10),
       "bytes 10-19/" + std::to_string(size)},
      {"/assets/board.js", "bytes=-5", 206, whole->body.substr(size - 5),
       "bytes " + std::to_string(size - 5) + "-" + std::to_string(size - 1) + "/" + std::to_string(size)},
      {"/assets/board.js", "bytes=" + std::to_string(size) + "-", 416, R"({"error":"range not satisfiable"})" "\n",
       "bytes */" + std::to_string(size)},
      {"/assets/board.js", "items=0-5", 200, whole->body, ""},
      {"/api/orders", "bytes=0-5", 200, "{\"orders\":[]}\n", ""},
      {"/healthz", "bytes=0-0", 200, "ok\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.range.substr(0, 40));
    HttpConnection connection(web.http_port());
    ASSERT_TRUE(connection.send_request("GET", c.target, {{"Range", c.range}}));
    const auto response = connection.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(response->header("content-range"), c.content_range);
    EXPECT_EQ(response->header("content-type").find("multipart"), std::string::npos);
  }
}

// A header sent a byte at a time gets 408 once the request timeout has
// passed since its first byte; a fresh connection that has sent nothing is
// kept until the idle timeout, and a kept-alive one closed after it.
TEST(HttpLimitsEndToEnd, RequestAndIdleTimeouts) {
  WebServer web(Env{{"ORDERBOARD_HTTP_REQUEST_TIMEOUT", "1"}, {"ORDERBOARD_HTTP_IDLE_TIMEOUT", "3"}});
  ASSERT_TRUE(web.ready());
  HttpConnection quiet(web.http_port());  // sends nothing for a while
  HttpConnection slow(web.http_port());
  ASSERT_TRUE(slow.send_raw("GET /api/orders HTTP/1.1\r\n"));
  const auto start = std::chrono::steady_clock::now();
  std::optional<HttpResponse> refused;
  const std::string header = "X-Slow: " + std::string(40, 's') + "\r\n";
  for (std::size_t i = 0; i < header.size() && !refused; ++i) {
    if (!slow.send_raw(header.substr(i, 1))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  refused = slow.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 408);
  EXPECT_EQ(json_of(refused), nlohmann::json({{"error", "request timeout"}}));
  EXPECT_TRUE(slow.closed_by_peer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // Still within its idle time, the quiet connection is served.
  ASSERT_TRUE(quiet.send_request("GET", "/healthz"));
  const auto health = quiet.read_response();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // Then kept alive without a request: closed after the idle timeout.
  EXPECT_TRUE(quiet.closed_by_peer(Seconds(6)));
  expect_served(web);
}

// At most ORDERBOARD_HTTP_KEEPALIVE_REQUESTS on one connection: the last
// says so and the connection closes.
TEST(HttpLimitsEndToEnd, AConnectionServesItsRequestsThenCloses) {
  WebServer web(Env{{"ORDERBOARD_HTTP_KEEPALIVE_REQUESTS", "3"}});
  ASSERT_TRUE(web.ready());
  HttpConnection connection(web.http_port());
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(connection.send_request("GET", "/healthz"));
    const auto response = connection.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("connection"), i == 3 ? "close" : "");
  }
  EXPECT_TRUE(connection.closed_by_peer());
}

// A large board (about 6 MB, more than the kernel's socket buffers take)
// to a reader that never reads.
class NonReadingReaderEndToEnd : public ::testing::Test {
 protected:
  void fill_board(WebServer& web) {
    auto updater = web.tcp("UPDATER");
    const std::string description(6000, 'x');
    for (int i = 0; i < kOrders; ++i) {
      ASSERT_EQ(updater->request("ORDER_NEW|1,NEW,1:1:NEW:" + description + ":1"),
                "OK|Created order id " + std::to_string(1000 + i));
    }
  }
  // GET /api/orders with a small receive buffer, never read.
  std::unique_ptr<HttpConnection> stalled_reader(WebServer& web) {
    auto reader = std::make_unique<HttpConnection>(web.http_port(), 4096);
    EXPECT_TRUE(reader->send_request("GET", "/api/orders"));
    return reader;
  }
  static constexpr int kOrders = 1000;
};

TEST_F(NonReadingReaderEndToEnd, IsCutOffAfterTheWriteTimeoutWithoutProgress) {
  WebServer web(Env{{"ORDERBOARD_HTTP_WRITE_TIMEOUT", "1"}});
  ASSERT_TRUE(web.ready());
  fill_board(web);
  std::vector<std::unique_ptr<HttpConnection>> readers;
  for (int i = 0; i < 10; ++i) readers.push_back(stalled_reader(web));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  expect_served(web);
  // Reading now gets what the sockets held, then the end: the rest was
  // never going to come.
  for (auto& reader : readers) EXPECT_TRUE(reader->closed_by_peer(Seconds(5)));
}

TEST_F(NonReadingReaderEndToEnd, HoldingASupersededBoardIsCutOffAtTheWriteBuffer) {
  WebServer web(Env{{"ORDERBOARD_HTTP_WRITE_BUFFER", "65536"}});
  ASSERT_TRUE(web.ready());
  fill_board(web);
  std::vector<std::unique_ptr<HttpConnection>> readers;
  auto updater = web.tcp("UPDATER");
  constexpr int kReaders = 10;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(stalled_reader(web));
    // Once its reply has begun, the change makes the board it holds an
    // old one: its own.
    ASSERT_TRUE(readers.back()->wait_readable());
    ASSERT_EQ(updater->request("ITEM_UPDATE|" + std::to_string(1000 + i) + "|1|IN_PROGRESS"),
              "OK|successful item update");
  }
  // Every one of them is cut off, long before the write timeout.
  EXPECT_TRUE(TestSupport::eventually([&] {
    const std::string text = web.process().stderr_text();
    int cut = 0;
    for (auto at = text.find("bytes unread"); at != std::string::npos; at = text.find("bytes unread", at + 1)) ++cut;
    return cut == kReaders;
  }, Seconds(5))) << web.process().stderr_text();
  for (auto& reader : readers) EXPECT_TRUE(reader->closed_by_peer(Seconds(5)));
  expect_served(web);
}

// Beyond ORDERBOARD_HTTP_MAX_PER_ADDRESS a connection is closed at once;
// another address and the connections already open are still served.
TEST(HttpLimitsEndToEnd, ConnectionsBeyondThePerAddressLimitAreClosedAtOnce) {
  WebServer web(Env{{"ORDERBOARD_HTTP_MAX_PER_ADDRESS", "4"}, {"ORDERBOARD_HTTP_MAX_CONNECTIONS", "6"}});
  ASSERT_TRUE(web.ready());
  std::vector<std::unique_ptr<HttpConnection>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<HttpConnection>(web.http_port()));
    ASSERT_TRUE(open.back()->connected());
  }
  // Each accepted before the next: the server has seen all four.
  for (auto& connection : open) {
    ASSERT_TRUE(connection->send_request("GET", "/healthz"));
    ASSERT_TRUE(connection->read_response());
  }
  HttpConnection fifth(web.http_port());
  EXPECT_TRUE(fifth.closed_by_peer(Seconds(2)));
  // Another address has its own allowance, up to the total.
  HttpConnection other(web.http_port(), "127.0.0.2");
  ASSERT_TRUE(other.send_request("GET", "/api/orders"));
  const auto answer = other.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  HttpConnection sixth(web.http_port(), "127.0.0.3");
  ASSERT_TRUE(sixth.send_request("GET", "/healthz"));
  ASSERT_TRUE(sixth.read_response());
  HttpConnection seventh(web.http_port(), "127.0.0.4");
  EXPECT_TRUE(seventh.closed_by_peer(Seconds(2)));
  // The open ones go on, and a closed one frees its place.
  ASSERT_TRUE(open[0]->send_request("GET", "/healthz"));
  const auto again = open[0]->read_response();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  open[1]->close();
  EXPECT_TRUE(TestSupport::eventually([&] {
    HttpConnection next(web.http_port());
    if (!next.send_request("GET", "/healthz")) return false;
    const auto response = next.read_response(Seconds(1));
    return response && response->status == 200;
  }));
}

// Event streams per address: one more gets the 503 of a full server.
TEST(HttpLimitsEndToEnd, StreamsBeyondThePerAddressLimitGet503) {
  WebServer web(Env{{"ORDERBOARD_HTTP_STREAMS_PER_ADDRESS", "2"}});
  ASSERT_TRUE(web.ready());
  auto one = web.stream();
  auto two = web.stream();
  const auto refused = TestSupport::http_get(web.http_port(), "/api/events");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(json_of(refused), nlohmann::json::parse(R"({"error":"too many event streams"})"));
  HttpConnection other(web.http_port(), "127.0.0.2");
  ASSERT_TRUE(other.send_request("GET", "/api/events"));
  const auto head = other.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
}

}  // namespace
