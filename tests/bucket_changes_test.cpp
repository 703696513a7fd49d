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

TEST(BucketChanges, ANewStateBecomesTheMessagesAServerWouldHaveSent) {
  struct Case {
    const char* name;
    const char* order;  // the order's text in the bucket
    std::vector<std::string> expected;
  };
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
  const Board board = board_with_order();
  for (const auto& c : cases) {
    EXPECT_EQ(lines(Display::messages_for_order(board, decode_order(c.order))), c.expected)
        << c.name;
  }
}

TEST(BucketChanges, ARemovalDeliversOnlyAnOrderTheBoardShows) {
  const Board board = board_with_order();
  EXPECT_EQ(lines(Display::messages_for_removal(board, 1000)),
            std::vector<std::string>{"DISP_ORDER_UPDATE|1000|DELIVERED"});
  EXPECT_TRUE(Display::messages_for_removal(board, 1001).empty());
}

}  // namespace
