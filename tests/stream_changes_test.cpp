// The display's mirror of the web side's event stream: which display
// messages each event gives a board, and which events it refuses.

#include "display/stream_changes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "exceptions.h"
#include "wire/codec.h"

using Display::Board;
using Display::Clock;
using Display::StreamMirror;

namespace {

// Two items, so that item 10 can move while item 11 stays NEW, and a creation time with
// milliseconds, so that a conversion dropping them would show.
const char* const kTea =
    R"({"order_id":1000,"status":"NEW","created_at":"2026-12-24T09:00:00.123Z",)"
    R"("updated_at":"2026-12-24T09:00:00.123Z","items":[)"
    R"({"item_id":10,"description":"green tea","quantity":2,"status":"NEW","updated_at":null},)"
    R"({"item_id":11,"description":"rice ball","quantity":3,"status":"NEW","updated_at":null}]})";
// Its one item lets two item events finish all of the order's work.
const char* const kFries =
    R"({"order_id":1001,"status":"NEW","created_at":"2026-12-24T09:01:00.000Z",)"
    R"("updated_at":null,"items":[)"
    R"({"item_id":7,"description":"fries","quantity":1,"status":"NEW","updated_at":null}]})";

// Wire::encode writes into a string it is given; returning that string lets a test compare a whole
// message with one literal.
std::string wire(const Message& msg) {
  std::string out;
  Wire::encode(msg, out);
  return out;
}

// A board that takes what the mirror gives, as the feed does.
struct Mirrored {
  // Without a station the mirror gets an empty name and the board false; Mirrored("grill") hands
  // them "grill" and true.
  explicit Mirrored(const std::string& station = "") : mirror(station), board(!station.empty()) {}

  // The heartbeat after the last order goes straight to the board, not through apply(), so the
  // returned lines hold only what the mirror gave.
  std::vector<std::string> snapshot(const std::string& data) {
    std::vector<std::string> lines;
    board.begin_snapshot(Clock::now());
    for (const auto& msg : mirror.snapshot(data)) lines.push_back(apply(msg));
    board.apply(Message(MessageType::DISP_HEARTBEAT), Clock::now());
    return lines;
  }
  // The mirror reads the board to work out its messages. The range is evaluated once, before the
  // loop, so it sees the board as it was before this event.
  std::vector<std::string> event(const std::string& name, const std::string& data) {
    std::vector<std::string> lines;
    for (const auto& msg : mirror.event(name, data, board)) lines.push_back(apply(msg));
    return lines;
  }
  std::string apply(const Message& msg) {
    board.apply(msg, Clock::now());
    return wire(msg);
  }

  // The two can differ in what they hold: with a station, the mirror also keeps orders that the
  // board is not shown.
  StreamMirror mirror;
  Board board;
};

using Lines = std::vector<std::string>;

// The steps share one mirror and board, so each expectation rests on the events before it and
// their order matters.
TEST(StreamMirror, EventsGiveTheMessagesAServerConnectionWouldHaveSent) {
  Mirrored m;
  // The messages follow the order of the snapshot's list, not the ids: 1001 is listed first and
  // comes out first.
  EXPECT_EQ(m.snapshot(std::string(R"({"orders":[)") + kFries + "," + kTea + "]}"),
            (Lines{"DISP_ORDER|1001,NEW,1001:7:NEW:fries:1",
                   "DISP_ORDER|1000,NEW,1000:10:NEW:green tea:2;1000:11:NEW:rice ball:3"}));
  EXPECT_EQ(m.mirror.size(), 2);
  EXPECT_EQ(m.event("item", R"({"at":"2026-12-24T09:02:00.000Z","item_id":10,"order_id":1000,)"
                            R"("status":"IN_PROGRESS"})"),
            (Lines{"DISP_ITEM_UPDATE|1000|10|IN_PROGRESS"}));
  // The item event above gave no order message; without a station, the order's status moves by its
  // own event.
  EXPECT_EQ(m.event("order_status", R"({"order_id":1000,"status":"IN_PROGRESS","at":null})"),
            (Lines{"DISP_ORDER_UPDATE|1000|IN_PROGRESS"}));
  // The same state again changes nothing.
  EXPECT_EQ(m.event("order_status", R"({"order_id":1000,"status":"IN_PROGRESS"})"), Lines{});
  EXPECT_EQ(m.event("order", R"({"order_id":1002,"status":"NEW","created_at":null,)"
                             R"("updated_at":null,"items":[{"item_id":1,"description":"bun",)"
                             R"("quantity":1,"status":"NEW","updated_at":null}]})"),
            (Lines{"DISP_ORDER|1002,NEW,1002:1:NEW:bun:1"}));
  // Even when item 7, the order's only item, reaches DONE, no order message follows.
  for (const char* step : {"IN_PROGRESS", "DONE"}) {
    EXPECT_EQ(m.event("item", std::string(R"({"order_id":1001,"item_id":7,"status":")") + step +
                                  "\"}"),
              (Lines{std::string("DISP_ITEM_UPDATE|1001|7|") + step}));
  }
  EXPECT_EQ(m.event("order_status", R"({"order_id":1001,"status":"DELIVERED"})"),
            (Lines{"DISP_ORDER_UPDATE|1001|DELIVERED"}));
  // Of 1000, 1001 and 1002, the delivered 1001 has left, so two remain.
  EXPECT_EQ(m.mirror.size(), 2);
  EXPECT_EQ(m.board.find(1001), nullptr);
  // A correction takes an item a step back, like any other item event.
  EXPECT_EQ(m.event("item", R"({"order_id":1000,"item_id":10,"status":"NEW","correction":true})"),
            (Lines{"DISP_ITEM_UPDATE|1000|10|NEW"}));
  // A recalled order is back as it was delivered; a voided one leaves.
  const std::string recalled = std::string(kFries).replace(std::string(kFries).find("\"NEW\""), 5,
                                                           "\"DONE\"");
  // In kFries the order's status stands before the items, so the replacement above changes that
  // one and item 7 stays NEW. The message therefore shows a DONE order with a NEW item.
  EXPECT_EQ(m.event("recall", recalled), (Lines{"DISP_ORDER|1001,DONE,1001:7:NEW:fries:1"}));
  // The board is told of a void by the same message as a delivery, and the reason is not passed
  // on.
  EXPECT_EQ(m.event("void", R"({"order_id":1001,"reason":"rung in twice","at":null})"),
            (Lines{"DISP_ORDER_UPDATE|1001|DELIVERED"}));
  EXPECT_EQ(m.board.find(1001), nullptr);
  // The recall made it three orders again and the void took 1001 out.
  EXPECT_EQ(m.mirror.size(), 2);
  // The board has the server's creation times with the orders.
  ASSERT_NE(m.board.find(1000), nullptr);
  // The encoded lines carry no creation time, so it is read from the message's order, in
  // milliseconds since 1970.
  EXPECT_EQ(m.mirror.snapshot(std::string(R"({"orders":[)") + kTea + "]}")[0]
                .get_order()
                ->get_created_at(),
            1798102800123);  // 2026-12-24T09:00:00.123Z
}

// An update the mirror cannot match is passed on, not dropped like a repeated status, so the board
// gets to see it.
TEST(StreamMirror, UpdatesForOrdersNeverGivenReachTheBoardAsUnknown) {
  Mirrored m;
  m.snapshot(std::string(R"({"orders":[)") + kTea + "]}");
  EXPECT_EQ(m.event("item", R"({"order_id":999,"item_id":1,"status":"DONE"})"),
            (Lines{"DISP_ITEM_UPDATE|999|1|DONE"}));
  EXPECT_EQ(m.event("order_status", R"({"order_id":999,"status":"DELIVERED"})"),
            (Lines{"DISP_ORDER_UPDATE|999|DELIVERED"}));
  // Here the order is known and only the item is not; the update still goes through.
  EXPECT_EQ(m.event("item", R"({"order_id":1000,"item_id":99,"status":"DONE"})"),
            (Lines{"DISP_ITEM_UPDATE|1000|99|DONE"}));
  EXPECT_EQ(m.event("void", R"({"order_id":999,"reason":"x","at":null})"),
            (Lines{"DISP_ORDER_UPDATE|999|DELIVERED"}));
  // Events the display does not know (the stream may gain some) change nothing.
  EXPECT_EQ(m.event("refund", R"({"order_id":1000})"), Lines{});
  // The data is not JSON, yet nothing is thrown: an unknown name is passed over whatever its data
  // holds.
  EXPECT_EQ(m.event("message", "hello"), Lines{});
}

// The cases run one after another on the same mirror, which holds only the tea order, so what a
// refused case left behind would carry into the later ones.
TEST(StreamMirror, DataThatIsNotTheEventsJsonIsRefusedAndChangesNothing) {
  Mirrored m;
  m.snapshot(std::string(R"({"orders":[)") + kTea + "]}");
  // The fourth snapshot puts a good order before a bad one, so its fault lies past data that can
  // be read. An id in quotes is refused although its digits are a valid number, and 0 is below the
  // lowest id.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"snapshot", "{"},
      {"snapshot", "[]"},
      {"snapshot", R"({"orders":{}})"},
      {"snapshot", std::string(R"({"orders":[)") + kFries + R"(,{"order_id":5}]})"},
      {"order", R"({"order_id":1003,"status":"NEW","items":[]})"},
      {"item", R"({"order_id":1000,"item_id":10,"status":"COOKED"})"},
      {"item", R"({"order_id":"1000","item_id":10,"status":"DONE"})"},
      {"item", R"({"order_id":1000,"status":"DONE"})"},
      {"order_status", R"({"order_id":0,"status":"DONE"})"},
      {"order_status", R"({"order_id":1000,"status":"READY"})"},
      {"order_status", R"({"order_id":1000})"},
      {"void", R"({"reason":"x"})"},
      {"recall", R"({"order_id":1000})"},
  };
  // The text at each index belongs to the case at the same index. Events that carry a whole order,
  // snapshot, order and recall, pass on the order parser's own text after their prefix.
  const std::vector<std::string> texts = {
      "invalid snapshot event: malformed JSON",
      "invalid snapshot event: not an object",
      "invalid snapshot event: orders must be a list",
      "invalid snapshot event: invalid order JSON: no status",
      "invalid order event: invalid order JSON: items must be a list of at least one item",
      "invalid item event: item status 'COOKED'",
      "invalid item event: order_id must be a whole number from 1 to 2147483647",
      "invalid item event: item_id must be a whole number from 1 to 2147483647",
      "invalid order_status event: order_id must be a whole number from 1 to 2147483647",
      "invalid order_status event: order status 'READY'",
      "invalid order_status event: status must be a string",
      "invalid void event: order_id must be a whole number from 1 to 2147483647",
      "invalid recall event: invalid order JSON: no status",
  };
  // The loop indexes both lists by i; with fewer texts than cases it would read past the end.
  ASSERT_EQ(cases.size(), texts.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, data] = cases[i];
    try {
      // The mirror is called directly because a snapshot through Mirrored would first call
      // begin_snapshot on the board, even for data that is then refused.
      name == "snapshot" ? m.mirror.snapshot(data) : m.mirror.event(name, data, m.board);
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << name << " " << data << " was taken";
    } catch (const InvalidMessage& e) {
      EXPECT_EQ(e.what(), texts[i]);
    }
  }
  EXPECT_EQ(m.mirror.size(), 1);
  EXPECT_EQ(m.event("item", R"({"order_id":1000,"item_id":10,"status":"IN_PROGRESS"})"),
            (Lines{"DISP_ITEM_UPDATE|1000|10|IN_PROGRESS"}));
}

// An order of the stream with items at stations: item i (from 1) at
// stations[i - 1], NEW.
std::string order_at_stations(int id, const std::vector<std::string>& stations) {
  // Made as an array from the start, so that no stations would give [] and not null.
  nlohmann::json items = nlohmann::json::array();
  for (std::size_t i = 0; i < stations.size(); ++i) {
    items.push_back({{"item_id", i + 1}, {"description", "dish " + std::to_string(i + 1)},
                     {"quantity", 1}, {"status", "NEW"}, {"updated_at", nullptr},
                     {"station", stations[i]}});
  }
  // The library's default object sorts its keys, so in the text "items" comes before the order's
  // own "status".
  return nlohmann::json{{"order_id", id}, {"status", "NEW"}, {"created_at", nullptr},
                        {"updated_at", nullptr}, {"items", items}}
      .dump();
}

std::string item_event(int order_id, int item_id, const char* status) {
  return nlohmann::json{{"order_id", order_id}, {"item_id", item_id}, {"status", status}}.dump();
}

// For a station the order's status is worked out from that station's items alone, not taken from
// the whole order.
TEST(StreamMirror, AStationSeesItsItemsOnlyAndLetsTheOrderGoOnceTheyAreDone) {
  Mirrored m("grill");
  // The snapshot: an order for the grill, one for the drinks, one whose
  // grill part is done.
  std::string done_at_grill = order_at_stations(1002, {"grill", "drinks"});
  // Because of the sorted keys, the first "NEW" is that of item 1, the grill's, and not the
  // order's status as in kFries.
  done_at_grill.replace(done_at_grill.find("\"NEW\""), 5, "\"DONE\"");
  // Only 1000 has grill work left: 1001 has none and 1002's is done. Items 1 and 3 keep their ids
  // though item 2 is left out.
  EXPECT_EQ(m.snapshot(R"({"orders":[)" + order_at_stations(1000, {"grill", "drinks", "grill"}) +
                       "," + order_at_stations(1001, {"drinks"}) + "," + done_at_grill + "]}"),
            (Lines{"DISP_ORDER|1000,NEW,1000:1:NEW:dish 1:1;1000:3:NEW:dish 3:1"}));
  EXPECT_EQ(m.mirror.size(), 3);
  // Item 1 starting starts the order for the grill. Item 1 done changes nothing more while item 3
  // is NEW; once item 3 is done too the order is DONE, although item 2 at the drinks is not.
  const std::vector<std::pair<std::string, Lines>> steps = {
      {item_event(1000, 2, "IN_PROGRESS"), {}},
      {item_event(1001, 1, "IN_PROGRESS"), {}},
      {item_event(1000, 1, "IN_PROGRESS"), {"DISP_ITEM_UPDATE|1000|1|IN_PROGRESS",
                                            "DISP_ORDER_UPDATE|1000|IN_PROGRESS"}},
      {item_event(1000, 1, "DONE"), {"DISP_ITEM_UPDATE|1000|1|DONE"}},
      {item_event(1000, 3, "IN_PROGRESS"), {"DISP_ITEM_UPDATE|1000|3|IN_PROGRESS"}},
      {item_event(1000, 3, "DONE"), {"DISP_ITEM_UPDATE|1000|3|DONE", "DISP_ORDER_UPDATE|1000|DONE"}},
      {item_event(1000, 2, "DONE"), {}},
  };
  for (const auto& [data, expected] : steps) EXPECT_EQ(m.event("item", data), expected) << data;
  EXPECT_EQ(m.board.size(), 0);
  // The board let 1000 go when its grill part was done, so the delivery gives no message, but the
  // mirror still drops the order.
  EXPECT_EQ(m.event("order_status", R"({"order_id":1000,"status":"DELIVERED"})"), Lines{});
  EXPECT_EQ(m.event("order", order_at_stations(1003, {"drinks", "grill"})),
            (Lines{"DISP_ORDER|1003,NEW,1003:2:NEW:dish 2:1"}));
  EXPECT_EQ(m.event("order", order_at_stations(1004, {"drinks"})), Lines{});
  // Three orders from the snapshot, less the delivered 1000, plus 1003 and 1004; the last counts
  // although the grill never sees it.
  EXPECT_EQ(m.mirror.size(), 4);
}

}  // namespace
