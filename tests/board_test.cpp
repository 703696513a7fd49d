#include "display/board.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exceptions.h"
#include "wire/codec.h"
#include "wire/enum_text.h"

using Display::Board;
using Display::ChangeKind;
using Display::Clock;

namespace {

Clock::time_point at(int seconds) {
  return Clock::time_point() + std::chrono::seconds(seconds);
}

Message decoded(const std::string& line) {
  Message msg;
  Wire::decode(line, msg);
  return msg;
}

// The board as one line, oldest first: "1000 NEW [10 NEW 2xtea, 11 DONE 1xrice]; 1001 ...".
std::string summary(const Board& board) {
  std::string text;
  for (const auto* order : board.oldest_first()) {
    if (!text.empty()) text += "; ";
    text += std::to_string(order->order_id) + " " + to_string(order->status) + " [";
    for (std::size_t i = 0; i < order->items.size(); ++i) {
      const auto& item = order->items[i];
      if (i > 0) text += ", ";
      text += std::to_string(item.item_id) + " " + to_string(item.status) + " " +
              std::to_string(item.quantity) + "x" + item.description;
    }
    text += "]";
  }
  return text;
}

// A board fed a sequence of wire lines after a login; line i arrives at
// second i + 1.
struct FedBoard {
  explicit FedBoard(const std::vector<std::string>& lines) {
    board.begin_snapshot(at(0));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      changes.push_back(board.apply(decoded(lines[i]), at(static_cast<int>(i) + 1)));
    }
  }
  Board board;
  std::vector<Display::Change> changes;
};

const char* const kTeaAndRice = "DISP_ORDER|1000,NEW,1000:10:NEW:tea:2;1000:11:NEW:rice:3";
const char* const kFries = "DISP_ORDER|1001,NEW,1001:7:NEW:fries:1";

struct BoardCase {
  const char* name;
  std::vector<std::string> lines;
  std::string board;
};

void PrintTo(const BoardCase& c, std::ostream* out) {
  *out << c.name;
}

class BoardSequence : public testing::TestWithParam<BoardCase> {};

TEST_P(BoardSequence, EndsWithTheExpectedBoard) {
  FedBoard fed(GetParam().lines);
  EXPECT_EQ(summary(fed.board), GetParam().board);
}

INSTANTIATE_TEST_SUITE_P(
    Events, BoardSequence,
    testing::Values(
        BoardCase{"NothingYet", {"DISP_HEARTBEAT"}, ""},
        BoardCase{"OrderAdded", {kTeaAndRice}, "1000 NEW [10 NEW 2xtea, 11 NEW 3xrice]"},
        BoardCase{"ItemAndOrderAdvance",
                  {kTeaAndRice, "DISP_ITEM_UPDATE|1000|11|IN_PROGRESS",
                   "DISP_ORDER_UPDATE|1000|IN_PROGRESS"},
                  "1000 IN_PROGRESS [10 NEW 2xtea, 11 IN_PROGRESS 3xrice]"},
        BoardCase{"DeliveredOrderVanishes",
                  {kTeaAndRice, kFries, "DISP_ORDER_UPDATE|1000|DONE",
                   "DISP_ORDER_UPDATE|1000|DELIVERED"},
                  "1001 NEW [7 NEW 1xfries]"},
        BoardCase{
            "SecondDispOrderReplacesButKeepsPlace",
            {"DISP_HEARTBEAT", kTeaAndRice, kFries, "DISP_ORDER|1000,DONE,1000:10:DONE:tea:2"},
            "1000 DONE [10 DONE 2xtea]; 1001 NEW [7 NEW 1xfries]"},
        BoardCase{"UpdatesForUnknownOrdersAreIgnored",
                  {kFries, "DISP_ITEM_UPDATE|1234|7|DONE", "DISP_ORDER_UPDATE|1234|DELIVERED"},
                  "1001 NEW [7 NEW 1xfries]"},
        BoardCase{"UpdateForUnknownItemIsIgnored",
                  {kFries, "DISP_ITEM_UPDATE|1001|8|DONE"},
                  "1001 NEW [7 NEW 1xfries]"},
        BoardCase{"DuplicateItemIdChangesTheFirstOnly",
                  {"DISP_ORDER|1002,NEW,1002:5:NEW:a:1;1002:5:NEW:b:1",
                   "DISP_ITEM_UPDATE|1002|5|IN_PROGRESS"},
                  "1002 NEW [5 IN_PROGRESS 1xa, 5 NEW 1xb]"},
        // The snapshot comes in the server's hash order; one snapshot sorts by id.
        BoardCase{"SnapshotSortsById",
                  {"DISP_ORDER|1005,NEW,1005:1:NEW:x:1", "DISP_ORDER|1001,NEW,1001:1:NEW:y:1"},
                  "1001 NEW [1 NEW 1xy]; 1005 NEW [1 NEW 1xx]"},
        // A correction's step back, a reopened order, and a recalled order
        // after its delivery: the board takes any status the wire allows.
        BoardCase{"StepsBackAndARecall",
                  {"DISP_ORDER|1000,DONE,1000:10:DONE:tea:2", "DISP_HEARTBEAT",
                   "DISP_ITEM_UPDATE|1000|10|IN_PROGRESS", "DISP_ORDER_UPDATE|1000|IN_PROGRESS",
                   "DISP_ITEM_UPDATE|1000|10|NEW", "DISP_ORDER_UPDATE|1000|NEW",
                   "DISP_ORDER_UPDATE|1000|DELIVERED", "DISP_ORDER|1000,DONE,1000:10:DONE:tea:2",
                   "DISP_ORDER|1001,NEW,1001:1:NEW:x:1", "DISP_ITEM_UPDATE|1001|1|IN_PROGRESS",
                   "DISP_ITEM_UPDATE|1001|1|NEW"},
                  "1000 DONE [10 DONE 2xtea]; 1001 NEW [1 NEW 1xx]"},
        // Live orders sort by arrival, whatever their ids.
        BoardCase{"LiveOrdersSortByArrival",
                  {"DISP_HEARTBEAT", "DISP_ORDER|1005,NEW,1005:1:NEW:x:1",
                   "DISP_ORDER|1001,NEW,1001:1:NEW:y:1"},
                  "1005 NEW [1 NEW 1xx]; 1001 NEW [1 NEW 1xy]"}),
    [](const testing::TestParamInfo<BoardCase>& param) { return std::string(param.param.name); });

TEST(Board, ReportsEachChangeWithItsKind) {
  FedBoard fed({kTeaAndRice, "DISP_ITEM_UPDATE|1000|10|IN_PROGRESS",
                "DISP_ORDER_UPDATE|1000|IN_PROGRESS", "DISP_ORDER|1000,NEW,1000:10:NEW:tea:2",
                "DISP_ORDER_UPDATE|1000|DELIVERED", "DISP_HEARTBEAT"});
  std::vector<ChangeKind> kinds;
  for (const auto& change : fed.changes) kinds.push_back(change.kind);
  EXPECT_EQ(kinds, (std::vector<ChangeKind>{ChangeKind::ORDER_ADDED, ChangeKind::ITEM_CHANGED,
                                            ChangeKind::ORDER_CHANGED, ChangeKind::ORDER_REPLACED,
                                            ChangeKind::ORDER_REMOVED, ChangeKind::NONE}));
  EXPECT_EQ(fed.changes[1].order_id, 1000);
  EXPECT_EQ(fed.changes[1].item_id, 10);
  EXPECT_EQ(fed.changes[1].item_status, ItemStatus::IN_PROGRESS);
  EXPECT_EQ(fed.changes[4].order_status, OrderStatus::DELIVERED);
}

TEST(Board, ReportsAnUnknownOrderOncePerConnection) {
  FedBoard fed({"DISP_ITEM_UPDATE|1234|1|DONE", "DISP_ORDER_UPDATE|1234|DONE",
                "DISP_ORDER_UPDATE|1235|DONE", kFries, "DISP_ITEM_UPDATE|1001|9|DONE",
                "DISP_ITEM_UPDATE|1001|9|DONE"});
  std::vector<std::pair<ChangeKind, bool>> reports;
  for (const auto& change : fed.changes) reports.emplace_back(change.kind, change.first_report);
  EXPECT_EQ(reports, (std::vector<std::pair<ChangeKind, bool>>{{ChangeKind::UNKNOWN_ORDER, true},
                                                               {ChangeKind::UNKNOWN_ORDER, false},
                                                               {ChangeKind::UNKNOWN_ORDER, true},
                                                               {ChangeKind::ORDER_ADDED, false},
                                                               {ChangeKind::UNKNOWN_ITEM, true},
                                                               {ChangeKind::UNKNOWN_ITEM, false}}));
  // A new connection may meet the same id again and says so again.
  fed.board.begin_snapshot(at(50));
  EXPECT_TRUE(fed.board.apply(decoded("DISP_ORDER_UPDATE|1234|DONE"), at(51)).first_report);
}

TEST(Board, RefusesMessagesThatAreNotForDisplays) {
  FedBoard fed({kFries});
  for (const char* line :
       {"OK|successful login", "ERROR|x", "LOGIN|DISPLAY|a/b", "QUIT|bye",
        "ORDER_NEW|1,NEW,1:1:NEW:x:1", "ITEM_UPDATE|1001|7|DONE", "ORDER_UPDATE|1001|DELIVERED"}) {
    Message msg = decoded(line);
    try {
      fed.board.apply(msg, at(9));
      ADD_FAILURE() << line << " was accepted";
    } catch (const ProtocolError& e) {
      EXPECT_EQ(e.what(), "unexpected " + to_string(msg.get_type()) + " message from server");
    }
  }
  EXPECT_EQ(summary(fed.board), "1001 NEW [7 NEW 1xfries]");
}

TEST(Board, CountsOrdersByStatusAndPendingItemsByDescription) {
  FedBoard fed({"DISP_ORDER|1000,NEW,1000:1:NEW:tea:2;1000:2:NEW:rice:1",
                "DISP_ORDER|1001,IN_PROGRESS,1001:1:IN_PROGRESS:tea:3;1001:2:DONE:rice:4",
                "DISP_ORDER|1002,DONE,1002:1:DONE:soup:1", "DISP_ORDER|1003,NEW,1003:1:NEW:bun:1"});
  EXPECT_EQ(fed.board.size(), 4);
  EXPECT_EQ(fed.board.count(OrderStatus::NEW), 2);
  EXPECT_EQ(fed.board.count(OrderStatus::IN_PROGRESS), 1);
  EXPECT_EQ(fed.board.count(OrderStatus::DONE), 1);
  // Done items (rice x4, soup) do not count; equal totals go by name.
  using Pending = std::vector<std::pair<std::string, long long>>;
  EXPECT_EQ(fed.board.pending_items(), (Pending{{"tea", 5}, {"bun", 1}, {"rice", 1}}));

  fed.board.apply(decoded("DISP_ITEM_UPDATE|1001|1|DONE"), at(10));
  fed.board.apply(decoded("DISP_ORDER_UPDATE|1003|DELIVERED"), at(11));
  EXPECT_EQ(fed.board.pending_items(), (Pending{{"tea", 2}, {"rice", 1}}));
}

TEST(Board, PendingTotalsDoNotOverflowAtTheLargestQuantities) {
  // Any updater may send quantities up to INT_MAX; their sum must not wrap.
  FedBoard fed({"DISP_ORDER|1000,NEW,1000:1:NEW:tea:2147483647;1000:2:NEW:rice:1",
                "DISP_ORDER|1001,NEW,1001:1:NEW:tea:2147483647"});
  using Pending = std::vector<std::pair<std::string, long long>>;
  EXPECT_EQ(fed.board.pending_items(), (Pending{{"tea", 4294967294LL}, {"rice", 1}}));
}

TEST(Board, AgesCountFromFirstSightAndSurviveAReconnect) {
  FedBoard fed({"DISP_HEARTBEAT", kTeaAndRice, kFries});
  ASSERT_NE(fed.board.find(1000), nullptr);
  EXPECT_EQ(fed.board.find(1000)->first_seen, at(2));
  EXPECT_EQ(fed.board.find(1001)->first_seen, at(3));

  // The new snapshot: 1000 has moved on, 1001 was delivered meanwhile, 1003
  // is new, and a 1002 arrives whose lines differ from any seen before.
  fed.board.begin_snapshot(at(60));
  fed.board.apply(decoded("DISP_ORDER|1003,NEW,1003:1:NEW:bun:1"), at(61));
  fed.board.apply(decoded("DISP_ORDER|1000,IN_PROGRESS,1000:10:DONE:tea:2;1000:11:NEW:rice:3"),
                  at(61));
  EXPECT_EQ(fed.board.find(1000)->first_seen, at(2));
  EXPECT_EQ(fed.board.find(1003)->first_seen, at(60));
  EXPECT_EQ(fed.board.find(1001), nullptr);
  EXPECT_EQ(summary(fed.board),
            "1000 IN_PROGRESS [10 DONE 2xtea, 11 NEW 3xrice]; 1003 NEW [1 NEW 1xbun]");

  // After the snapshot nothing carries over any more: a restarted server
  // hands out the same ids for other orders.
  fed.board.apply(decoded("DISP_HEARTBEAT"), at(62));
  fed.board.apply(decoded(kFries), at(63));
  EXPECT_EQ(fed.board.find(1001)->first_seen, at(63));
}

// line's order, made on the server at created (wall-clock milliseconds).
Message created_at(const std::string& line, Timestamp created) {
  Message msg = decoded(line);
  msg.get_order()->set_reached_at(OrderStatus::NEW, created);
  return msg;
}

constexpr Timestamp kNoon = 1798113600000;  // 2026-12-24T12:00:00Z
constexpr Timestamp kMinute = 60 * 1000;

TEST(Board, AgesCountFromTheServersCreationTimeWhereTheFeedTellsIt) {
  Board board;
  board.begin_snapshot(at(100));
  // Seven minutes old by the server's clock, whenever the display first
  // sees it: in a snapshot, or live.
  board.apply(created_at(kFries, kNoon), at(100), kNoon + 7 * kMinute);
  board.apply(decoded("DISP_HEARTBEAT"), at(101));
  board.apply(created_at(kTeaAndRice, kNoon + 2 * kMinute), at(130), kNoon + 7 * kMinute + 30000);
  const auto* fries = board.find(1001);
  ASSERT_NE(fries, nullptr);
  EXPECT_TRUE(fries->age_known);
  EXPECT_EQ(fries->since, at(100) - std::chrono::minutes(7));
  EXPECT_EQ(fries->first_seen, at(100));
  EXPECT_TRUE(board.find(1000)->age_known);
  EXPECT_EQ(board.find(1000)->since, at(130) - std::chrono::minutes(5) - std::chrono::seconds(30));
  EXPECT_EQ(summary(board), "1001 NEW [7 NEW 1xfries]; 1000 NEW [10 NEW 2xtea, 11 NEW 3xrice]");

  // A server clock set back behind an order's creation: new, not from the
  // future.
  board.apply(created_at("DISP_ORDER|1002,NEW,1002:1:NEW:bun:1", kNoon), at(140), kNoon - 5000);
  EXPECT_EQ(board.find(1002)->since, at(140));
  EXPECT_TRUE(board.find(1002)->age_known);

  // A creation time without the server's clock is of no use: first sight.
  board.apply(created_at("DISP_ORDER|1003,DONE,1003:1:DONE:soup:1", kNoon), at(150));
  EXPECT_EQ(board.find(1003)->since, at(150));
  EXPECT_FALSE(board.find(1003)->age_known);

  // A later form of a known order takes its creation time again.
  board.apply(created_at("DISP_ORDER|1001,DONE,1001:7:DONE:fries:1", kNoon), at(160),
              kNoon + 8 * kMinute);
  EXPECT_EQ(board.find(1001)->since, at(160) - std::chrono::minutes(8));
}

TEST(Board, WithoutTimesOnlyOrdersSeenArrivingNewHaveKnownAges) {
  // The snapshot's orders were there before the display: ages unknown.
  FedBoard fed({kFries, "DISP_HEARTBEAT", kTeaAndRice,
                "DISP_ORDER|1002,IN_PROGRESS,1002:1:IN_PROGRESS:bun:1",
                "DISP_ORDER|1003,NEW,1003:1:NEW:soup:1;1003:2:DONE:tea:1"});
  EXPECT_FALSE(fed.board.find(1001)->age_known);
  EXPECT_EQ(fed.board.find(1001)->since, at(0));
  // A live DISP_ORDER of an order all NEW is one the server just made.
  EXPECT_TRUE(fed.board.find(1000)->age_known);
  EXPECT_EQ(fed.board.find(1000)->since, at(3));
  // Any other came back from somewhere: its age is not known.
  EXPECT_FALSE(fed.board.find(1002)->age_known);
  EXPECT_FALSE(fed.board.find(1003)->age_known);
  // Its own later forms keep what the board knew.
  fed.board.apply(decoded("DISP_ORDER|1000,DONE,1000:10:DONE:tea:2;1000:11:DONE:rice:3"), at(9));
  EXPECT_TRUE(fed.board.find(1000)->age_known);
  EXPECT_EQ(fed.board.find(1000)->since, at(3));

  // A reconnect keeps the age of each order it finds again, known or not.
  fed.board.begin_snapshot(at(60));
  fed.board.apply(decoded("DISP_ORDER|1000,DONE,1000:10:DONE:tea:2;1000:11:DONE:rice:3"), at(61));
  fed.board.apply(decoded(kFries), at(61));
  fed.board.apply(decoded("DISP_ORDER|1004,NEW,1004:1:NEW:rice:1"), at(61));
  EXPECT_TRUE(fed.board.find(1000)->age_known);
  EXPECT_EQ(fed.board.find(1000)->since, at(3));
  EXPECT_FALSE(fed.board.find(1001)->age_known);
  EXPECT_EQ(fed.board.find(1001)->since, at(0));
  // An order made while the display was away is not one it saw arrive.
  EXPECT_FALSE(fed.board.find(1004)->age_known);
  EXPECT_EQ(fed.board.find(1004)->since, at(60));
}

TEST(Board, OnAStationsBoardDoneOrdersLeave) {
  Board station(true);
  station.begin_snapshot(at(0));
  std::vector<ChangeKind> kinds;
  for (const char* line :
       {kFries, "DISP_ORDER|1002,DONE,1002:1:DONE:bun:1", "DISP_HEARTBEAT", kTeaAndRice,
        "DISP_ORDER_UPDATE|1001|DONE", "DISP_ORDER|1000,DONE,1000:10:DONE:tea:2;1000:11:DONE:rice:3",
        "DISP_ORDER_UPDATE|1000|DELIVERED"}) {
    kinds.push_back(station.apply(decoded(line), at(1)).kind);
  }
  EXPECT_EQ(kinds, (std::vector<ChangeKind>{ChangeKind::ORDER_ADDED, ChangeKind::NONE,
                                            ChangeKind::NONE, ChangeKind::ORDER_ADDED,
                                            ChangeKind::ORDER_LEFT, ChangeKind::ORDER_LEFT,
                                            ChangeKind::UNKNOWN_ORDER}));
  EXPECT_EQ(station.size(), 0);
  // The kitchen's board keeps a done order, READY, until its delivery.
  FedBoard kitchen({kFries, "DISP_ORDER_UPDATE|1001|DONE"});
  EXPECT_EQ(kitchen.changes[1].kind, ChangeKind::ORDER_CHANGED);
  EXPECT_EQ(summary(kitchen.board), "1001 DONE [7 NEW 1xfries]");
}

TEST(Board, ReusedIdWithOtherLinesIsANewOrderAfterAReconnect) {
  FedBoard fed({kTeaAndRice});
  fed.board.begin_snapshot(at(30));
  fed.board.apply(decoded("DISP_ORDER|1000,NEW,1000:1:NEW:soup:1"), at(31));
  EXPECT_EQ(fed.board.find(1000)->first_seen, at(30));
}

TEST(Board, ReadyOrdersComeAfterThoseStillBeingPrepared) {
  FedBoard fed({"DISP_ORDER|1000,NEW,1000:1:NEW:tea:1", "DISP_ORDER|1001,NEW,1001:1:NEW:bun:1",
                "DISP_ORDER|1002,NEW,1002:1:NEW:soup:1", "DISP_ITEM_UPDATE|1000|1|IN_PROGRESS",
                "DISP_ITEM_UPDATE|1000|1|DONE", "DISP_ORDER_UPDATE|1000|DONE",
                "DISP_ORDER|1003,DONE,1003:1:DONE:rice:1", "DISP_ORDER_UPDATE|1002|IN_PROGRESS"});
  auto ids = [](const std::vector<const Display::BoardOrder*>& orders) {
    std::vector<int> result;
    for (const auto* order : orders) result.push_back(order->order_id);
    return result;
  };
  EXPECT_EQ(ids(fed.board.oldest_first()), (std::vector<int>{1000, 1001, 1002, 1003}));
  // Each part keeps the oldest first.
  EXPECT_EQ(ids(fed.board.ready_last()), (std::vector<int>{1001, 1002, 1000, 1003}));

  // Rush orders go before the others being prepared, not before the ready.
  for (const char* line : {"DISP_ORDER|1004,NEW,1004:1:NEW:tea:1", "DISP_ORDER|1005,DONE,1005:1:DONE:tea:1"}) {
    Message rush = decoded(line);
    OrderDetails details;
    details.priority = Priority::RUSH;
    rush.get_order()->set_details(details);
    fed.board.apply(rush, at(20));
  }
  EXPECT_TRUE(fed.board.find(1004)->rush);
  EXPECT_FALSE(fed.board.find(1001)->rush);
  EXPECT_EQ(ids(fed.board.ready_last()), (std::vector<int>{1004, 1001, 1002, 1000, 1003, 1005}));
}

TEST(Board, ItemsKeepTheirNotesAndOtherNotesAreOtherLines) {
  Message msg = decoded(kFries);
  msg.get_order()->get_item(0)->set_notes({"no salt"});
  FedBoard fed({});
  fed.board.apply(msg, at(1));
  EXPECT_EQ(fed.board.find(1001)->items[0].notes, std::vector<std::string>{"no salt"});
  // A reconnect's snapshot with the same order but other notes: a new order.
  fed.board.begin_snapshot(at(30));
  fed.board.apply(decoded(kFries), at(31));
  EXPECT_EQ(fed.board.find(1001)->first_seen, at(30));
}

}  // namespace
