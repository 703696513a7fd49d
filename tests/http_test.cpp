// The web side's own encodings and rules, in process: event stream text,
// the per-stream feed with its backlog limit, the address setting and the
// built-in page files.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "http/event_stream.h"
#include "http/http_settings.h"
#include "http/web_files.h"
#include "json/order_json.h"

namespace {

using namespace std::chrono_literals;

// Checks four parts by giving them literal input and comparing the results with expected text: the
// event encoders, the queue that feeds one stream, the parser of the address setting and the table
// of page files. order_with and change build inputs with fixed timestamps, while data_of and
// ids_in read encoded text back into values. The feed tests run in a single thread: on_board and
// on_change put things in, then take with a zero wait hands out what is there and tells the
// stream's state. What a take returns therefore depends on the calls made before it.
TEST(ServerSentEvents, FieldsAndLines) {
  struct Case {
    const char* name;
    std::uint64_t id;
    std::string data;
    const char* text;
  };
  // A CR LF pair counts as one line end, so "a\r\nb\rc" gives three data lines, not four. A line
  // end at the very end still opens a line, hence the empty one after z. The last id is the
  // largest 64-bit unsigned value and must be written in full.
  const Case cases[] = {
      {"item", 7, R"({"order_id":1000})", "id: 7\nevent: item\ndata: {\"order_id\":1000}\n\n"},
      {"snapshot", 0, "", "id: 0\nevent: snapshot\ndata: \n\n"},
      // Every kind of line end starts a new data line; none survives inside one.
      {"x", 1, "a\nb", "id: 1\nevent: x\ndata: a\ndata: b\n\n"},
      {"x", 1, "a\r\nb\rc", "id: 1\nevent: x\ndata: a\ndata: b\ndata: c\n\n"},
      {"x", 18446744073709551615u, "z\n", "id: 18446744073709551615\nevent: x\ndata: z\ndata: \n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(sse_event(c.name, c.id, c.data), c.text) << c.data;
  EXPECT_EQ(sse_comment("2026-12-24T09:00:00.000Z"), ": 2026-12-24T09:00:00.000Z\n\n");
  // Each line of a comment needs its own ": ", or a client would read b as the name of a field.
  EXPECT_EQ(sse_comment("a\nb"), ": a\n: b\n\n");
}

// The order and its one item are NEW since the same moment. The item id is 10 whatever the order's
// id, so two orders made here share it.
std::shared_ptr<Order> order_with(int id, const std::string& description, Timestamp at) {
  auto order = std::make_shared<Order>(id, OrderStatus::NEW);
  order->set_reached_at(OrderStatus::NEW, at);
  auto item = std::make_shared<Item>(id, 10, ItemStatus::NEW, description, 2);
  item->set_reached_at(ItemStatus::NEW, at);
  order->add_item(item);
  return order;
}

// The default time is 2026-12-24T09:00:00.000Z in milliseconds since 1970. The message comes in by
// value before it is moved into shared storage, so a caller's own constant, such as kItemStep, can
// be used again.
Change change(std::uint64_t sequence, Message message, Timestamp at = 1798102800000) {
  return Change{sequence, at, std::make_shared<const Message>(std::move(message)), nullptr};
}

// The data line of an encoded event, parsed back.
nlohmann::json data_of(const std::string& event_text) {
  // Reads the first data line only, so the JSON must stand on one line. In "id: 7\nevent:
  // item\ndata: {}\n\n" start is 18 and end is 26; the 6 characters of "data: " come off, which
  // leaves 26 - 18 - 6 = 2, the {}.
  const auto start = event_text.find("data: ");
  const auto end = event_text.find('\n', start);
  return nlohmann::json::parse(event_text.substr(start + 6, end - start - 6));
}

TEST(ServerSentEvents, EveryChangeKindWithItsSequenceAsId) {
  // This is 2005 ms after the order's own time, so the 09:00:02.005Z expected below can only be
  // the time of the change.
  const Timestamp at = 1798102802005;
  const auto order = order_with(1000, "<img src=x onerror=alert(1)>\n\"tea\"", 1798102800000);
  struct Case {
    Message message;
    const char* head;
    nlohmann::json data;
  };
  const Case cases[] = {
      {Message(MessageType::DISP_ORDER, order), "id: 41\nevent: order\n", order_json(*order)},
      {Message(MessageType::DISP_ITEM_UPDATE, 1000, 10, ItemStatus::DONE), "id: 41\nevent: item\n",
       {{"order_id", 1000}, {"item_id", 10}, {"status", "DONE"}, {"at", "2026-12-24T09:00:02.005Z"}}},
      {Message(MessageType::DISP_ORDER_UPDATE, 1000, OrderStatus::DELIVERED),
       "id: 41\nevent: order_status\n",
       {{"order_id", 1000}, {"status", "DELIVERED"}, {"at", "2026-12-24T09:00:02.005Z"}}},
  };
  for (const auto& c : cases) {
    const std::string text = change_event_text(change(41, c.message, at));
    // rfind from position 0 can match nowhere but at the start, which makes this a starts-with
    // check.
    EXPECT_EQ(text.rfind(c.head, 0), 0u) << text;
    // One data line, however the description looks: JSON escapes line ends.
    EXPECT_EQ(text.find("\ndata: ", text.find("data: ") + 1), std::string::npos) << text;
    // The blank line is what ends an event; without it a client would run this one into the next.
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << text;
    EXPECT_EQ(data_of(text), c.data) << text;
  }
  // A heartbeat encodes to no text at all, so it makes no event and shows no id to a client.
  EXPECT_EQ(change_event_text(change(1, Message(MessageType::DISP_HEARTBEAT))), "");
}

TEST(ServerSentEvents, SnapshotIsTheOrdersObjectWithTheLastSequence) {
  Snapshot snapshot{17, {order_with(1000, "tea", 1798102800000), order_with(1001, "rice", 1798102801000)}};
  const std::string text = snapshot_event_text(snapshot);
  EXPECT_EQ(text.rfind("id: 17\nevent: snapshot\n", 0), 0u) << text;
  EXPECT_EQ(data_of(text), orders_json(snapshot.orders));
  EXPECT_EQ(data_of(snapshot_event_text(Snapshot{})), nlohmann::json::parse(R"({"orders":[]})"));
}

// The ids of the events in an encoded batch, in order.
std::vector<std::string> ids_in(const std::string& text) {
  std::vector<std::string> ids;
  // The first id stands at the start of the text, later ones after a line end, so at is first the
  // id itself and from then on the line end before it. The find below steps over that line end,
  // and its 4 is the length of "id: ".
  for (auto at = text.find("id: "); at != std::string::npos; at = text.find("\nid: ", at + 1)) {
    const auto start = text.find("id: ", at) + 4;
    ids.push_back(text.substr(start, text.find('\n', start) - start));
  }
  return ids;
}

const Message kItemStep(MessageType::DISP_ITEM_UPDATE, 1000, 10, ItemStatus::IN_PROGRESS);

TEST(EventStreamFeed, SnapshotFirstThenChangesInOrderThenIdle) {
  ChangeTextCache cache;
  EventStream stream(10, cache);
  std::string text;
  EXPECT_EQ(stream.take(text, 0ms), EventStream::Next::kIdle);
  // The board holds everything up to sequence 4, so the changes queued behind it go on from 5.
  stream.on_board(std::make_shared<const Board>(Snapshot{4, {order_with(1000, "tea", 1798102800000)}}));
  stream.on_change(change(5, kItemStep));
  stream.on_change(change(6, Message(MessageType::DISP_ORDER_UPDATE, 1000, OrderStatus::IN_PROGRESS)));
  ASSERT_EQ(stream.take(text, 0ms), EventStream::Next::kText);
  EXPECT_EQ(ids_in(text), (std::vector<std::string>{"4", "5", "6"})) << text;
  EXPECT_EQ(text.rfind("id: 4\nevent: snapshot\n", 0), 0u);
  EXPECT_EQ(stream.take(text, 0ms), EventStream::Next::kIdle);
  stream.on_change(change(7, kItemStep));
  // The same string is passed in again, and the ids 4 to 6 of the earlier batch must be gone from
  // it.
  ASSERT_EQ(stream.take(text, 0ms), EventStream::Next::kText);
  EXPECT_EQ(ids_in(text), std::vector<std::string>{"7"});
}

TEST(EventStreamFeed, FallingBehindByMoreThanTheBacklogCutsTheStreamOff) {
  struct Case {
    std::size_t backlog;
    int changes;  // before the writer takes anything
    EventStream::Next first;
  };
  const Case cases[] = {
      {3, 3, EventStream::Next::kText},    // exactly the backlog: kept
      {3, 4, EventStream::Next::kCutOff},  // one more: cut off
      {1, 2, EventStream::Next::kCutOff},
  };
  for (const auto& c : cases) {
    ChangeTextCache cache;
    EventStream stream(c.backlog, cache);
    // The board takes no room in the backlog: with a limit of 3, it and three changes are still
    // kept.
    stream.on_board(std::make_shared<const Board>(Snapshot{}));
    for (int i = 1; i <= c.changes; ++i) stream.on_change(change(i, kItemStep));
    std::string text;
    EXPECT_EQ(stream.take(text, 0ms), c.first) << c.backlog << " " << c.changes;
    // Once cut off, it stays so, whatever comes after.
    if (c.first == EventStream::Next::kCutOff) {
      stream.on_change(change(99, kItemStep));
      EXPECT_EQ(stream.take(text, 0ms), EventStream::Next::kCutOff);
    }
  }
}

TEST(EventStreamFeed, TakenChangesNoLongerCountAgainstTheBacklog) {
  ChangeTextCache cache;
  EventStream stream(2, cache);
  std::string text;
  // Ten changes pass through a backlog of 2. Were taken ones still counted, the first change of
  // the second round would be the third and cut the stream off.
  for (int round = 0; round < 5; ++round) {
    stream.on_change(change(2 * round + 1, kItemStep));
    stream.on_change(change(2 * round + 2, kItemStep));
    ASSERT_EQ(stream.take(text, 0ms), EventStream::Next::kText) << round;
  }
}

TEST(EventStreamFeed, TheSharedTextIsAlwaysThatChangesOwn) {
  const auto a = std::make_shared<const Message>(kItemStep);
  const auto b = std::make_shared<const Message>(
      Message(MessageType::DISP_ORDER_UPDATE, 1000, OrderStatus::IN_PROGRESS));
  // The same message under another number, another message under the same
  // number, and the last one again.
  const Change changes[] = {{1, 5, a, nullptr}, {1, 5, a, nullptr}, {2, 5, a, nullptr},
                             {2, 5, b, nullptr}, {3, 6, b, nullptr}, {3, 6, b, nullptr}};
  ChangeTextCache cache;
  // A cache that compared sequence numbers alone would fail at the fourth entry, where number 2
  // comes with another message; one that compared messages alone would fail at the third, where
  // the same message has a new number.
  for (const Change& c : changes) {
    EXPECT_EQ(*cache.text_for(c), change_event_text(c)) << c.sequence;
  }
  // What is compared here is the two returned pointers, not the text behind them as above.
  EXPECT_EQ(cache.text_for(changes[4]), cache.text_for(changes[5]));  // shared, not copied
}

TEST(EventStreamFeed, CloseEndsAWaitingWriter) {
  ChangeTextCache cache;
  EventStream stream(2, cache);
  stream.on_change(change(1, kItemStep));
  // The change queued before this is not handed out any more: closing takes precedence over
  // waiting text.
  stream.close();
  std::string text;
  EXPECT_EQ(stream.take(text, 0ms), EventStream::Next::kClosed);
}

TEST(HttpSettings, AddressAndPort) {
  struct Case {
    const char* text;
    const char* address;
    int port;
  };
  // A port alone means the loopback address. Brackets set an IPv6 address apart from its port and
  // are not part of the result. 1 and 65535 are the ends of the port range.
  const Case cases[] = {
      {"8080", "127.0.0.1", 8080},           {"0.0.0.0:8080", "0.0.0.0", 8080},
      {"localhost:1", "localhost", 1},       {"[::1]:65535", "::1", 65535},
      {"[::]:80", "::", 80},                 {"kitchen.lan:443", "kitchen.lan", 443},
  };
  for (const auto& c : cases) {
    const HttpSettings settings = parse_http_address(c.text);
    EXPECT_EQ(settings.address, c.address) << c.text;
    EXPECT_EQ(settings.port, c.port) << c.text;
  }
}

TEST(HttpSettings, MalformedValuesAreRefusedNamingTheVariable) {
  const std::string port = "ORDERBOARD_HTTP: PORT must be a whole number from 1 to 65535";
  const std::string brackets = "ORDERBOARD_HTTP: an address with ':' goes in brackets, as in [::1]:8080";
  struct Case {
    const char* text;
    std::string error;  // empty: "expected [ADDR:]PORT, got 'TEXT'"
  };
  // Text of the wrong shape gets the general error, while a right shape with an unusable port gets
  // the port's. The twenty-digit number is beyond 64 bits and must be refused as out of range, not
  // wrap round to some valid port.
  const Case cases[] = {
      {"", port},           {"0", port},          {"65536", port},     {"080x", ""},
      {"-1", ""},           {" 8080", ""},        {":8080", ""},       {"[]:80", ""},
      {"::1:80", brackets}, {"[::1]", ""},        {"[::1:80", ""},     {"host:", port},
      {"host:+80", port},   {"99999999999999999999", port},            {"[127.0.0.1]:80", ""},
  };
  for (const auto& c : cases) {
    try {
      parse_http_address(c.text);
      // Reached only when the parser returns instead of throwing.
      ADD_FAILURE() << "accepted '" << c.text << "'";
    } catch (const SettingError& e) {
      const std::string expected =
          c.error.empty() ? "ORDERBOARD_HTTP: expected [ADDR:]PORT, got '" + std::string(c.text) + "'"
                          : c.error;
      EXPECT_EQ(e.what(), expected) << c.text;
    }
  }
}

TEST(WebFiles, PagesAndTheirTypesAreBuiltIn) {
  struct Case {
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"board.html", "text/html; charset=utf-8"},  {"counter.html", "text/html; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},    {"feed.js", "text/javascript; charset=utf-8"},
      {"board.js", "text/javascript; charset=utf-8"}, {"counter.js", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const WebFile* file = find_web_file(c.name);
    ASSERT_NE(file, nullptr) << c.name;
    // The page is read from the source tree while the test runs, in binary so that line ends stay
    // as they are, and must match the built-in copy byte for byte.
    std::ifstream source(std::string(ORDERBOARD_SOURCE_DIR) + "/web/" + c.name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    // A file that cannot be opened reads as empty, and would otherwise match an empty built-in
    // one.
    EXPECT_GT(bytes.size(), 0u) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file->data), file->size), bytes) << c.name;
    EXPECT_EQ(web_content_type(c.name), c.type);
  }
  // Names are looked up as they stand in the table; a path that leads to a real page is still not
  // a name.
  EXPECT_EQ(find_web_file("../board.html"), nullptr);
  EXPECT_EQ(find_web_file("missing.js"), nullptr);
  EXPECT_EQ(web_content_type("notes.txt"), "application/octet-stream");
}

}  // namespace
