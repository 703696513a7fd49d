// Bucket entries as display messages: what each new state of an order,
// or its removal, does to a board that shows the old one.
#include "display/bucket_changes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/codec.h"
#include "wire/order_text.h"

namespace {

using Display::Board;

// The lines of messages, as the wire writes them.
std::vector<std::string> lines(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& message : messages) {
    // A fresh string for each message, because encode appends to what its output already holds.
    std::string line;
    Wire::encode(message, line);
    out.push_back(line);
  }
  return out;
}

// A board that shows order 1000 as "1000,NEW,1000:1:NEW:tea:2;1000:2:NEW:rice:1".
Board board_with_order() {
  Board board;
  board.begin_snapshot(Display::Clock::now());
  board.apply(Message(MessageType::DISP_ORDER, decode_order("1000,NEW,1000:1:NEW:tea:2;1000:2:NEW:rice:1")),
              Display::Clock::now());
  board.apply(Message(MessageType::DISP_HEARTBEAT), Display::Clock::now());
  return board;
}

// Where only statuses differ, the board gets one update for each changed item and then one for the
// order if its status changed too. An order the board does not show, or one whose lines differ, is
// sent whole: tea going from 2 to 3 yields a DISP_ORDER, not an item update.
TEST(BucketChanges, ANewStateBecomesTheMessagesAServerWouldHaveSent) {
  struct Case {
    const char* name;
    const char* order;  // the order's text in the bucket
    std::vector<std::string> expected;
  };
  // In "one item" the rice moves to IN_PROGRESS while the order's own status stays NEW, so no
  // DISP_ORDER_UPDATE follows.
  const Case cases[] = {
      {"unchanged", "1000,NEW,1000:1:NEW:tea:2;1000:2:NEW:rice:1", {}},
      {"one item", "1000,NEW,1000:1:NEW:tea:2;1000:2:IN_PROGRESS:rice:1",
       {"DISP_ITEM_UPDATE|1000|2|IN_PROGRESS"}},
      {"item and order", "1000,IN_PROGRESS,1000:1:IN_PROGRESS:tea:2;1000:2:NEW:rice:1",
       {"DISP_ITEM_UPDATE|1000|1|IN_PROGRESS", "DISP_ORDER_UPDATE|1000|IN_PROGRESS"}},
      {"two items in item order", "1000,DONE,1000:1:DONE:tea:2;1000:2:DONE:rice:1",
       {"DISP_ITEM_UPDATE|1000|1|DONE", "DISP_ITEM_UPDATE|1000|2|DONE",
        "DISP_ORDER_UPDATE|1000|DONE"}},
      {"order not shown", "1001,NEW,1001:1:NEW:ramen:1", {"DISP_ORDER|1001,NEW,1001:1:NEW:ramen:1"}},
      {"other lines", "1000,NEW,1000:1:NEW:tea:3;1000:2:NEW:rice:1",
       {"DISP_ORDER|1000,NEW,1000:1:NEW:tea:3;1000:2:NEW:rice:1"}},
      {"an item fewer", "1000,NEW,1000:1:NEW:tea:2", {"DISP_ORDER|1000,NEW,1000:1:NEW:tea:2"}},
  };
  // One board serves every case: it is const and no message is applied to it, so each case is
  // compared with the same shown state.
  const Board board = board_with_order();
  for (const auto& c : cases) {
    EXPECT_EQ(lines(Display::messages_for_order(board, decode_order(c.order))), c.expected)
        << c.name;
  }
}

// A removal from the bucket reaches the board as a change to DELIVERED. The board does not show
// 1001, so there is nothing to take off and the list is empty.
TEST(BucketChanges, ARemovalDeliversOnlyAnOrderTheBoardShows) {
  const Board board = board_with_order();
  EXPECT_EQ(lines(Display::messages_for_removal(board, 1000)),
            std::vector<std::string>{"DISP_ORDER_UPDATE|1000|DELIVERED"});
  EXPECT_TRUE(Display::messages_for_removal(board, 1001).empty());
}

// The order of text, its items at the given stations in turn.
std::shared_ptr<Order> at_stations(const char* text, const std::vector<std::string>& stations) {
  auto order = decode_order(text);
  // The text form has no field for a station, so stations are set after decoding. at() throws
  // std::out_of_range if a case lists fewer stations than items.
  for (int i = 0; i < order->num_items(); ++i) order->get_item(i)->set_station(stations.at(i));
  return order;
}

std::string text_of(const std::shared_ptr<Order>& order) {
  // A null view is a valid result, so it gets a text that the table can expect.
  if (!order) return "none";
  std::string text;
  encode_order(order, text);
  return text;
}

// The view's status comes from the kept items, not from the whole order: all NEW gives NEW, all
// DONE gives DONE, a mix gives IN_PROGRESS. In the first case the order is IN_PROGRESS and the
// cola DONE, yet both grill items are NEW, so the view is NEW. Items keep their ids, here 1 and 3.
TEST(StationView, KeepsTheStationsItemsWithAStatusOfTheirOwn) {
  struct Case {
    const char* order;
    std::vector<std::string> stations;
    std::string view;  // at grill
  };
  const Case cases[] = {
      {"1000,IN_PROGRESS,1000:1:NEW:burger:2;1000:2:DONE:cola:1;1000:3:NEW:steak:1",
       {"grill", "drinks", "grill"}, "1000,NEW,1000:1:NEW:burger:2;1000:3:NEW:steak:1"},
      {"1000,IN_PROGRESS,1000:1:DONE:burger:2;1000:2:NEW:cola:1;1000:3:NEW:steak:1",
       {"grill", "drinks", "grill"}, "1000,IN_PROGRESS,1000:1:DONE:burger:2;1000:3:NEW:steak:1"},
      {"1000,IN_PROGRESS,1000:1:DONE:burger:2;1000:2:NEW:cola:1;1000:3:DONE:steak:1",
       {"grill", "drinks", "grill"}, "1000,DONE,1000:1:DONE:burger:2;1000:3:DONE:steak:1"},
      {"1000,NEW,1000:1:NEW:cola:1", {"drinks"}, "none"},
      // An item of no station (stored before stations were) is no station's.
      {"1000,NEW,1000:1:NEW:soup:1", {""}, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(Display::station_view(*at_stations(c.order, c.stations), "grill")), c.view)
        << c.order;
  }
  // The texts above carry no times, details or notes, so these are checked on the view itself.
  auto order = at_stations("1000,NEW,1000:1:NEW:burger:2", {"grill"});
  order->set_reached_at(OrderStatus::NEW, 1798113600000);
  OrderDetails details;
  details.table = "5";
  details.priority = Priority::RUSH;
  order->set_details(details);
  order->get_item(0)->set_notes({"no onions"});
  const auto view = Display::station_view(*order, "grill");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->get_created_at(), 1798113600000);
  EXPECT_EQ(view->get_details(), details);
  EXPECT_EQ(view->get_item(0)->get_notes(), std::vector<std::string>{"no onions"});
  // A copy: the whole order's items are not the view's.
  view->get_item(0)->set_status(ItemStatus::DONE);
  EXPECT_EQ(order->get_item(0)->get_status(), ItemStatus::NEW);
}

TEST(StationView, AStationsBoardGetsItsPartAndLetsItGoOnceDone) {
  Board board(true);
  board.begin_snapshot(Display::Clock::now());
  board.apply(Message(MessageType::DISP_HEARTBEAT), Display::Clock::now());
  const std::vector<std::string> stations = {"grill", "drinks", "grill"};
  struct Step {
    const char* order;
    std::vector<std::string> expected;
  };
  const Step steps[] = {
      {"1000,NEW,1000:1:NEW:burger:2;1000:2:NEW:cola:1;1000:3:NEW:steak:1",
       {"DISP_ORDER|1000,NEW,1000:1:NEW:burger:2;1000:3:NEW:steak:1"}},
      // Another station's item: nothing here.
      {"1000,IN_PROGRESS,1000:1:NEW:burger:2;1000:2:IN_PROGRESS:cola:1;1000:3:NEW:steak:1", {}},
      {"1000,IN_PROGRESS,1000:1:DONE:burger:2;1000:2:IN_PROGRESS:cola:1;1000:3:NEW:steak:1",
       {"DISP_ITEM_UPDATE|1000|1|DONE", "DISP_ORDER_UPDATE|1000|IN_PROGRESS"}},
      {"1000,IN_PROGRESS,1000:1:DONE:burger:2;1000:2:IN_PROGRESS:cola:1;1000:3:DONE:steak:1",
       {"DISP_ITEM_UPDATE|1000|3|DONE", "DISP_ORDER_UPDATE|1000|DONE"}},
      // Gone from this board: what the others do to it is not its business.
      {"1000,DONE,1000:1:DONE:burger:2;1000:2:DONE:cola:1;1000:3:DONE:steak:1", {}},
  };
  for (const auto& step : steps) {
    // The station's view, not the whole order, is compared with the board. In the second step only
    // the cola changes, so the grill's part is the same and no message comes out.
    const auto messages = Display::messages_for_station(board, at_stations(step.order, stations), "grill");
    EXPECT_EQ(lines(messages), step.expected) << step.order;
    // Applying the messages makes the next step a comparison with the new state. Without it the
    // second step would find order 1000 not shown and yield a whole DISP_ORDER again.
    for (const auto& message : messages) board.apply(message, Display::Clock::now());
  }
  // The order left this board with its DONE update in the fourth step, without a DELIVERED, so its
  // removal from the bucket has nothing left to do here.
  EXPECT_EQ(board.find(1000), nullptr);
  EXPECT_TRUE(Display::messages_for_removal(board, 1000).empty());
  // An order with nothing for the station that the board shows (its items
  // moved) is taken off.
  board.apply(Message(MessageType::DISP_ORDER, decode_order("1001,NEW,1001:1:NEW:bun:1")),
              Display::Clock::now());
  // The board shows 1001, but its only item is now at the bakery, so the grill has no view of it
  // and the order is taken off as if delivered.
  EXPECT_EQ(lines(Display::messages_for_station(
                board, at_stations("1001,NEW,1001:1:NEW:bun:1", {"bakery"}), "grill")),
            std::vector<std::string>{"DISP_ORDER_UPDATE|1001|DELIVERED"});
  // Without a station, the whole order.
  EXPECT_EQ(lines(Display::messages_for_station(
                board, at_stations("1002,NEW,1002:1:NEW:bun:1", {"bakery"}), "")),
            std::vector<std::string>{"DISP_ORDER|1002,NEW,1002:1:NEW:bun:1"});
}

}  // namespace
