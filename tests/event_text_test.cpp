#include "display/event_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "wire/codec.h"

using Display::Board;
using Display::Clock;

namespace {

// A board holding one order, and the change each further line makes.
class EventText : public testing::Test {
 protected:
  void SetUp() override {
    board.begin_snapshot(Clock::time_point());
    apply("DISP_ORDER|1000,NEW,1000:10:NEW:green tea:2;1000:11:NEW:rice ball:3");
  }
  Display::Change apply(const std::string& line) {
    Message msg;
    Wire::decode(line, msg);
    return board.apply(msg, Clock::time_point());
  }
  Board board;
};

struct TextCase {
  std::string line;
  std::string text;
  std::string json;
};

TEST_F(EventText, DescribesEveryChangeAsTextAndJson) {
  const TextCase cases[] = {
      {"DISP_ORDER|1001,IN_PROGRESS,1001:7:DONE:fries:1", "order 1001 IN_PROGRESS: 7 fries x1 DONE",
       R"({"time":"12:03:07","event":"order","order_id":1001,"status":"IN_PROGRESS","items":[)"
       R"({"item_id":7,"description":"fries","quantity":1,"status":"DONE"}]})"},
      {"DISP_ITEM_UPDATE|1000|10|IN_PROGRESS", "item 1000/10 IN_PROGRESS",
       R"({"time":"12:03:07","event":"item","order_id":1000,"item_id":10,"status":"IN_PROGRESS"})"},
      {"DISP_ORDER_UPDATE|1000|IN_PROGRESS", "order 1000 IN_PROGRESS",
       R"({"time":"12:03:07","event":"order_status","order_id":1000,"status":"IN_PROGRESS"})"},
      {"DISP_ORDER_UPDATE|1000|DELIVERED", "order 1000 DELIVERED",
       R"({"time":"12:03:07","event":"order_status","order_id":1000,"status":"DELIVERED"})"},
      // Nothing to say: a heartbeat and updates for orders not on the board.
      {"DISP_HEARTBEAT", "", ""},
      {"DISP_ORDER_UPDATE|999|DONE", "", ""},
      {"DISP_ITEM_UPDATE|999|1|DONE", "", ""},
  };
  for (const auto& c : cases) {
    Display::Change change = apply(c.line);
    EXPECT_EQ(Display::change_text(change, board), c.text) << c.line;
    EXPECT_EQ(Display::change_json(change, board, "12:03:07"), c.json) << c.line;
  }
}

TEST_F(EventText, OrderLineListsItemsInOrder) {
  EXPECT_EQ(Display::order_text(*board.find(1000)),
            "order 1000 NEW: 10 green tea x2 NEW; 11 rice ball x3 NEW");
}

// A description is a peer's text: a newline in it must not forge a second
// event line, nor an escape byte reach the terminal.
TEST_F(EventText, OrderLineEscapesControlBytesOfDescriptions) {
  apply(std::string("DISP_ORDER|1002,NEW,1002:1:NEW:tea\n12.00.00 order 1 DELIVERED\x1b[2J:1"));
  EXPECT_EQ(Display::order_text(*board.find(1002)),
            "order 1002 NEW: 1 tea\\x0a12.00.00 order 1 DELIVERED\\x1b[2J x1 NEW");
}

struct DescriptionCase {
  std::string description;
  std::string json;  // as it appears in the line
};

// A description is peer text: in a JSON line it must stay one string,
// whatever bytes it holds, and UTF-8 must pass as it is.
TEST_F(EventText, JsonLineEscapesDescriptionsAsJsonRequires) {
  const DescriptionCase cases[] = {
      {"green tea", R"("green tea")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"tab\there\nnew\rline", R"("tab\there\nnew\rline")"},
      {std::string("bell\x07\x1b[2J\0", 10), R"("bell\u0007\u001b[2J\u0000")"},
      {"crème brûlée", R"("crème brûlée")"},
      // Not UTF-8: replaced, so that the line stays valid JSON.
      {"caf\xe9", "\"caf\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Display::Change change = apply("DISP_ORDER|1003,NEW,1003:1:NEW:" + c.description + ":1");
    EXPECT_EQ(Display::change_json(change, board, "12:03:07"),
              R"({"time":"12:03:07","event":"order","order_id":1003,"status":"NEW","items":[)"
              R"({"item_id":1,"description":)" +
                  c.json + R"(,"quantity":1,"status":"NEW"}]})");
  }
}

TEST(EventJson, ConnectionEventsAfterTheirTime) {
  EXPECT_EQ(Display::connected_json("09:00:01", "127.0.0.1:4000"),
            R"({"time":"09:00:01","event":"connected","server":"127.0.0.1:4000"})");
  EXPECT_EQ(
      Display::lost_json("09:00:02", false, "could not read length", true),
      R"({"time":"09:00:02","event":"connection_lost","reason":"could not read length",)"
      R"("reconnecting":true})");
  EXPECT_EQ(Display::lost_json("09:00:03", true, "no \"heartbeat\"", false),
            R"({"time":"09:00:03","event":"connection_dead","reason":"no \"heartbeat\"",)"
            R"("reconnecting":false})");
}

TEST(ClockText, IsLocalHoursMinutesSeconds) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2024-01-02 12:03:07 UTC, and a moment past midnight.
  EXPECT_EQ(Display::clock_text(1704196987), "12:03:07");
  EXPECT_EQ(Display::clock_text(1704153601), "00:00:01");
  setenv("TZ", "IST-5:30", 1);  // POSIX form: needs no zone files
  tzset();
  EXPECT_EQ(Display::clock_text(1704196987), "17:33:07");
}

TEST(ClockText, Rfc3339GivesTheDateAndTheOffsetFromUtc) {
  struct Zone {
    const char* tz;  // POSIX forms: they need no zone files
    std::string text;
  };
  for (const Zone& zone :
       {Zone{"UTC", "2024-01-02T12:03:07+00:00"}, Zone{"IST-5:30", "2024-01-02T17:33:07+05:30"},
        Zone{"XST10", "2024-01-02T02:03:07-10:00"}}) {
    SCOPED_TRACE(zone.tz);
    setenv("TZ", zone.tz, 1);
    tzset();
    EXPECT_EQ(Display::rfc3339_local(1704196987), zone.text);
  }
}

TEST(DatedLines, GiveTheDateFirstAndWheneverItChanges) {
  setenv("TZ", "IST-5:30", 1);
  tzset();
  const std::time_t evening = 1704196987 + 6 * 3600;  // 2024-01-02 23:33:07 local
  Display::DatedLines dated;
  using Lines = std::vector<std::string>;
  EXPECT_EQ(dated.lines(evening, "connected to h:9"),
            (Lines{"23:33:07 date 2024-01-02 UTC+05:30", "23:33:07 connected to h:9"}));
  EXPECT_EQ(dated.lines(evening + 1740, "item 1000/10 DONE"),
            (Lines{"00:02:07 date 2024-01-03 UTC+05:30", "00:02:07 item 1000/10 DONE"}));
  EXPECT_EQ(dated.lines(evening + 1800, "order 1000 DONE"), (Lines{"00:03:07 order 1000 DONE"}));
  // The same moment seen with another offset (a change of summer time, a
  // new zone) names it again.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(dated.lines(evening + 1800, "order 1000 DELIVERED"),
            (Lines{"18:33:07 date 2024-01-02 UTC+00:00", "18:33:07 order 1000 DELIVERED"}));
}

}  // namespace
