// The soak's judges: the trend verdict on a server's figures, the ledger of
// acknowledged changes against the store, and the boards of the feeds
// against the table.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "display/board.h"
#include "message.h"
#include "soak_boards.h"
#include "soak_ledger.h"
#include "trend.h"
#include "wire/codec.h"

namespace {

// ---- trends ---------------------------------------------------------------

// value(seconds) sampled every second for `seconds`.
std::vector<TrendSample> sampled(double seconds, const std::function<double(double)>& value) {
  std::vector<TrendSample> out;
  // Both ends are sampled, so 600 seconds give 601 samples, stamped 1000 to 1600. The value
  // function gets the seconds since the start, not the stamp.
  for (double t = 0; t <= seconds; t += 1) out.push_back({1000 + t, value(t)});
  return out;
}

const TrendBound kRssBound{1.0, 2.0, 5, 15};  // MiB: as the soak's

TEST(SoakTrend, FitsTheSlopePerMinute) {
  // A rise of 1/30 a second is 2 a minute and 20 over the 600 seconds. From 20 up to 40, the mean
  // is 30.
  const Trend t = fit_trend(sampled(600, [](double s) { return 20 + s / 30; }));
  EXPECT_NEAR(t.slope_per_minute, 2.0, 1e-9);
  EXPECT_NEAR(t.rise(), 20.0, 1e-9);
  EXPECT_DOUBLE_EQ(t.span_seconds, 600);
  EXPECT_EQ(t.samples, 601u);
  EXPECT_NEAR(t.mean, 30.0, 1e-9);
  // A single sample spans no time, so there is no line to fit; the slope must come out as 0 and
  // not as a division by zero.
  EXPECT_DOUBLE_EQ(fit_trend({{5, 3}}).slope_per_minute, 0);
}

// One shape of curve, the length of its window in seconds and the verdict it must get.
struct TrendCase {
  const char* name;
  double seconds;
  std::function<double(double)> value;
  TrendVerdict verdict;
};

TEST(SoakTrend, Verdicts) {
  // Growth needs both a steep slope and a real rise. The drift gains 7.5 MiB in 15 minutes at only
  // 0.5 a minute and stays flat; the wobble climbs at 3 a minute but gains only 1 MiB in its 20
  // seconds and stays flat too. The short leak gains 5 MiB at 15 a minute and counts as growing.
  // Three seconds give just 4 samples, which is too few to judge.
  const std::vector<TrendCase> cases = {
      {"a flat line", 900, [](double) { return 20.0; }, TrendVerdict::kFlat},
      {"a flat line with noise", 900, [](double s) { return 20 + 0.4 * std::sin(s); }, TrendVerdict::kFlat},
      {"a leak of 2 MiB a minute", 600, [](double s) { return 20 + s / 30; }, TrendVerdict::kGrowing},
      {"a slow leak over a long window", 900, [](double s) { return 20 + 1.5 * s / 60; }, TrendVerdict::kGrowing},
      {"a drift below the bound", 900, [](double s) { return 20 + 0.5 * s / 60; }, TrendVerdict::kFlat},
      {"a short window's wobble", 20, [](double s) { return 20 + s / 20; }, TrendVerdict::kFlat},
      {"a short window's leak", 20, [](double s) { return 20 + s / 4; }, TrendVerdict::kGrowing},
      {"falling", 600, [](double s) { return 40 - s / 30; }, TrendVerdict::kFlat},
      {"too few samples", 3, [](double s) { return 20 + s; }, TrendVerdict::kTooShort},
      {"too short a span", 10, [](double s) { return 20 + s; }, TrendVerdict::kTooShort},
  };
  for (const TrendCase& c : cases) {
    EXPECT_EQ(judge_trend(fit_trend(sampled(c.seconds, c.value)), kRssBound), c.verdict) << c.name;
  }
}

// ---- the ledger -----------------------------------------------------------

LedgerStep create(int id, std::vector<int> items) {
  LedgerStep s;
  s.kind = LedgerStep::Kind::kCreate;
  // The cases pass 0 for a create that got no answer, as the sender never learned an id.
  s.order_id = id;
  s.item_ids = std::move(items);
  return s;
}

// A correction carries the same fields as a normal step and differs only in its kind, which lets
// it take an item backwards.
LedgerStep item(int id, int item_id, ItemStatus status, bool correction = false) {
  LedgerStep s;
  s.kind = correction ? LedgerStep::Kind::kCorrection : LedgerStep::Kind::kItem;
  s.order_id = id;
  s.item_id = item_id;
  s.status = status;
  return s;
}

// For the steps that concern an order as a whole, such as a delivery, a recall or a void; the item
// and its status keep their defaults.
LedgerStep of_order(LedgerStep::Kind kind, int id) {
  LedgerStep s;
  s.kind = kind;
  s.order_id = id;
  return s;
}

// The order's status is given apart from its items, so that a case can store two that contradict
// each other.
StoredOrder stored(OrderFate fate, OrderStatus status, std::vector<std::pair<int, ItemStatus>> items) {
  StoredOrder o;
  o.state.fate = fate;
  o.state.items = std::move(items);
  o.status = status;
  return o;
}

// Order 1000 (items 10 and 11) worked to DONE, as one writer would.
std::vector<LedgerStep> worked_to_done() {
  // Each item goes through IN_PROGRESS on its way to DONE. The ledger counts a step that skips one
  // as unfollowed, so a shorter path would spoil the cases built on this one.
  return {create(1000, {10, 11}),
          item(1000, 10, ItemStatus::IN_PROGRESS),
          item(1000, 10, ItemStatus::DONE),
          item(1000, 11, ItemStatus::IN_PROGRESS),
          item(1000, 11, ItemStatus::DONE)};
}

// The items as worked_to_done leaves them. A delivery or a void changes the order's fate and not
// its items, so those cases use them as well.
const std::vector<std::pair<int, ItemStatus>> kBothDone{{10, ItemStatus::DONE}, {11, ItemStatus::DONE}};

// The steps told to a ledger, what the store then holds and the four counts the check must give.
struct LedgerCase {
  const char* name;
  std::vector<LedgerStep> acknowledged;
  // Changes sent without an answer coming back: the store may hold them or not, and both are
  // right.
  std::vector<LedgerStep> unanswered;
  StoredOrders store;
  // In turn: orders whose stored state contradicts what was acknowledged, stored orders that no
  // create explains, acknowledged steps that cannot follow from the state before, and orders an
  // unanswered step leaves open.
  std::size_t lost, unknown, unfollowed, in_doubt;
};

// Takes the steps by value, so the result is a longer copy.
std::vector<LedgerStep> plus(std::vector<LedgerStep> steps, std::vector<LedgerStep> more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

TEST(SoakLedger, AcknowledgedChangesAgainstTheStore) {
  using K = LedgerStep::Kind;
  const StoredOrder done = stored(OrderFate::kOpen, OrderStatus::DONE, kBothDone);
  // Fate and status change together on a delivery. A void changes the fate alone and leaves the
  // status at DONE, as the case for it shows.
  const StoredOrder delivered = stored(OrderFate::kDelivered, OrderStatus::DELIVERED, kBothDone);
  // An unanswered delivery gives one order in doubt whether it was made or not, but it does not
  // excuse a lost item step on the same order. An unanswered create accounts for one extra stored
  // order: with 1001 alone nothing is unknown, with 1001 and 1002 one is. A recall reopens the
  // order, so a second delivery may follow it.
  const std::vector<LedgerCase> cases = {
      {"open and as acknowledged", worked_to_done(), {}, {{1000, done}}, 0, 0, 0, 0},
      {"delivered", plus(worked_to_done(), {of_order(K::kDeliver, 1000)}), {}, {{1000, delivered}}, 0, 0, 0, 0},
      {"an acknowledged item step lost",
       worked_to_done(),
       {},
       {{1000, stored(OrderFate::kOpen, OrderStatus::IN_PROGRESS, {{10, ItemStatus::DONE}, {11, ItemStatus::IN_PROGRESS}})}},
       1, 0, 0, 0},
      {"an acknowledged delivery lost", plus(worked_to_done(), {of_order(K::kDeliver, 1000)}), {}, {{1000, done}}, 1, 0, 0, 0},
      {"an acknowledged order missing from the store", worked_to_done(), {}, {}, 1, 0, 0, 0},
      {"a stored status that does not follow the items",
       worked_to_done(),
       {},
       {{1000, stored(OrderFate::kOpen, OrderStatus::IN_PROGRESS, kBothDone)}},
       1, 0, 0, 0},
      {"a recall and a second delivery",
       plus(worked_to_done(), {of_order(K::kDeliver, 1000), of_order(K::kRecall, 1000), of_order(K::kDeliver, 1000)}),
       {},
       {{1000, delivered}},
       0, 0, 0, 0},
      {"a recall lost", plus(worked_to_done(), {of_order(K::kDeliver, 1000), of_order(K::kRecall, 1000)}), {},
       {{1000, delivered}}, 1, 0, 0, 0},
      {"a correction",
       plus(worked_to_done(), {item(1000, 11, ItemStatus::IN_PROGRESS, true)}),
       {},
       {{1000, stored(OrderFate::kOpen, OrderStatus::IN_PROGRESS, {{10, ItemStatus::DONE}, {11, ItemStatus::IN_PROGRESS}})}},
       0, 0, 0, 0},
      {"a correction lost", plus(worked_to_done(), {item(1000, 11, ItemStatus::IN_PROGRESS, true)}), {},
       {{1000, done}}, 1, 0, 0, 0},
      {"a void", plus(worked_to_done(), {of_order(K::kVoid, 1000)}), {},
       {{1000, stored(OrderFate::kVoided, OrderStatus::DONE, kBothDone)}}, 0, 0, 0, 0},
      {"a void stored as a delivery", plus(worked_to_done(), {of_order(K::kVoid, 1000)}), {}, {{1000, delivered}}, 1, 0, 0, 0},
      {"an unanswered delivery made", worked_to_done(), {of_order(K::kDeliver, 1000)}, {{1000, delivered}}, 0, 0, 0, 1},
      {"an unanswered delivery not made", worked_to_done(), {of_order(K::kDeliver, 1000)}, {{1000, done}}, 0, 0, 0, 1},
      {"an unanswered delivery, an acknowledged step lost",
       worked_to_done(),
       {of_order(K::kDeliver, 1000)},
       {{1000, stored(OrderFate::kOpen, OrderStatus::IN_PROGRESS, {{10, ItemStatus::DONE}, {11, ItemStatus::IN_PROGRESS}})}},
       1, 0, 0, 1},
      {"a stored order from an unanswered create", worked_to_done(), {create(0, {10})},
       {{1000, done}, {1001, stored(OrderFate::kOpen, OrderStatus::NEW, {{10, ItemStatus::NEW}})}}, 0, 0, 0, 0},
      {"stored orders beyond the unanswered creates", worked_to_done(), {create(0, {10})},
       {{1000, done},
        {1001, stored(OrderFate::kOpen, OrderStatus::NEW, {{10, ItemStatus::NEW}})},
        {1002, stored(OrderFate::kOpen, OrderStatus::NEW, {{10, ItemStatus::NEW}})}},
       0, 1, 0, 0},
      {"a step acknowledged that skips one",
       {create(1000, {10}), item(1000, 10, ItemStatus::DONE)},
       {},
       {{1000, stored(OrderFate::kOpen, OrderStatus::DONE, {{10, ItemStatus::DONE}})}},
       0, 0, 1, 0},
      {"a delivery acknowledged before DONE", {create(1000, {10}), of_order(K::kDeliver, 1000)}, {},
       {{1000, stored(OrderFate::kDelivered, OrderStatus::DELIVERED, {{10, ItemStatus::NEW}})}}, 0, 0, 1, 0},
      {"an id created twice", {create(1000, {10}), create(1000, {10})}, {},
       {{1000, stored(OrderFate::kOpen, OrderStatus::NEW, {{10, ItemStatus::NEW}})}}, 0, 0, 1, 0},
  };
  for (const LedgerCase& c : cases) {
    // A ledger for each case, as it gathers state with every step.
    Ledger ledger;
    for (const LedgerStep& s : c.acknowledged) ledger.acknowledged(s);
    // Told after the acknowledged steps: an unanswered delivery makes sense only once the order
    // has reached DONE.
    for (const LedgerStep& s : c.unanswered) ledger.unanswered(s);
    const LedgerCheck check = check_ledger(ledger, c.store);
    EXPECT_EQ(check.lost, c.lost) << c.name;
    EXPECT_EQ(check.unknown, c.unknown) << c.name;
    EXPECT_EQ(check.unfollowed, c.unfollowed) << c.name;
    EXPECT_EQ(check.in_doubt, c.in_doubt) << c.name;
    // An order in doubt is no fault, so in_doubt is left out of the sum.
    EXPECT_EQ(check.clean(), c.lost + c.unknown + c.unfollowed == 0) << c.name;
    // A failed check must also say what is wrong, and a passed one must not.
    EXPECT_EQ(check.problems.empty(), check.clean()) << c.name;
  }
}

// Each writer keeps its own ledger, so an id given out twice can show only when they are merged.
// Orders 1000 and 1001 go together without a problem; the second 1000 makes one.
TEST(SoakLedger, MergingFindsAnIdHandedToTwoWriters) {
  Ledger a, b, c;
  a.acknowledged(create(1000, {10}));
  b.acknowledged(create(1001, {10}));
  c.acknowledged(create(1000, {10}));
  a.merge(b);
  EXPECT_EQ(a.problem_count(), 0u);
  a.merge(c);
  EXPECT_EQ(a.problem_count(), 1u);
  // The duplicate adds no third order, yet its create still counts among the three changes.
  EXPECT_EQ(a.orders().size(), 2u);
  EXPECT_EQ(a.changes(), 3u);
}

// ---- the boards -----------------------------------------------------------

OrderTable table_of(const std::string& body) {
  OrderTable table;
  std::string why;
  // EXPECT and not ASSERT, which can be used only in functions that return void. A text that does
  // not parse fails the test with the parser's reason.
  EXPECT_TRUE(parse_table(body, table, why)) << why;
  return table;
}

// One order with one item, both NEW since 09:00:00. The sequences below that start from it give it
// id 5, so the next change must be 6.
const char kSnapshot[] =
    R"({"orders":[{"order_id":1000,"status":"NEW","created_at":"2026-12-24T09:00:00.000Z",)"
    R"("updated_at":"2026-12-24T09:00:00.000Z","items":[{"item_id":10,"description":"green tea",)"
    R"("quantity":2,"status":"NEW","updated_at":"2026-12-24T09:00:00.000Z","station":"kitchen"}]}]})";

// The three things a StreamBoard is given for each event, in the order apply takes them.
struct Event {
  const char* name;
  std::uint64_t id;
  std::string data;
};

// Order 1000 started, done, and its item taken back one step; order 1001
// from a point-of-sale, voided; order 999 recalled.
std::vector<Event> worked_events() {
  // The ids run from 5 to 15 without a gap, as the board refuses a jump. Each item step is
  // followed by the order status it leads to. The last event is of a kind the board does not know:
  // it must be accepted and change no order.
  return {
      {"snapshot", 5, kSnapshot},
      {"item", 6, R"({"order_id":1000,"item_id":10,"status":"IN_PROGRESS","at":"2026-12-24T09:00:01.000Z"})"},
      {"order_status", 7, R"({"order_id":1000,"status":"IN_PROGRESS","at":"2026-12-24T09:00:01.000Z"})"},
      {"item", 8, R"({"order_id":1000,"item_id":10,"status":"DONE","at":"2026-12-24T09:00:02.000Z"})"},
      {"order_status", 9, R"({"order_id":1000,"status":"DONE","at":"2026-12-24T09:00:02.000Z"})"},
      {"item", 10,
       R"({"order_id":1000,"item_id":10,"status":"IN_PROGRESS","at":"2026-12-24T09:00:03.000Z","correction":true})"},
      {"order_status", 11,
       R"({"order_id":1000,"status":"IN_PROGRESS","at":"2026-12-24T09:00:03.000Z","correction":true})"},
      {"order", 12,
       R"({"order_id":1001,"status":"NEW","created_at":"2026-12-24T09:00:04.000Z","updated_at":"2026-12-24T09:00:04.000Z",)"
       R"("customer":"Zoë","priority":"rush","items":[{"item_id":1,"description":"Burger, no onions","quantity":1,)"
       R"("status":"NEW","updated_at":"2026-12-24T09:00:04.000Z","notes":["no onions"],"station":"grill"}]})"},
      {"void", 13, R"({"order_id":1001,"reason":"rung in twice","at":"2026-12-24T09:00:05.000Z"})"},
      {"recall", 14,
       R"({"order_id":999,"status":"DONE","created_at":"2026-12-24T08:50:00.000Z","updated_at":"2026-12-24T08:55:00.000Z",)"
       R"("recalled_at":"2026-12-24T09:00:06.000Z","items":[{"item_id":10,"description":"udon","quantity":1,)"
       R"("status":"DONE","updated_at":"2026-12-24T08:55:00.000Z","station":"kitchen"}]})"},
      {"heartbeat-like kind of the future", 15, "{}"},
  };
}

// The table after worked_events: the correction brings back the time at
// which the item and the order first reached IN_PROGRESS.
const char kWorkedTable[] =
    R"({"orders":[{"order_id":999,"status":"DONE","created_at":"2026-12-24T08:50:00.000Z",)"
    R"("updated_at":"2026-12-24T08:55:00.000Z","items":[{"item_id":10,"description":"udon","quantity":1,)"
    R"("status":"DONE","updated_at":"2026-12-24T08:55:00.000Z","station":"kitchen"}]},)"
    R"({"order_id":1000,"status":"IN_PROGRESS","created_at":"2026-12-24T09:00:00.000Z",)"
    R"("updated_at":"2026-12-24T09:00:01.000Z","items":[{"item_id":10,"description":"green tea",)"
    R"("quantity":2,"status":"IN_PROGRESS","updated_at":"2026-12-24T09:00:01.000Z","station":"kitchen"}]}]})";

// Applies the events in order and expects each to be accepted. A refusal is reported with its
// reason, and the rest are still applied.
StreamBoard stream_of(const std::vector<Event>& events) {
  StreamBoard board;
  for (const Event& e : events) {
    std::string why;
    EXPECT_TRUE(board.apply(e.name, e.id, e.data, why)) << e.name << " " << e.id << ": " << why;
  }
  return board;
}

TEST(SoakBoards, AStreamRebuiltFromItsEventsEqualsTheTable) {
  const StreamBoard board = stream_of(worked_events());
  // The event of unknown kind counts as well; if its id were passed over, the next change would
  // look like a gap.
  EXPECT_EQ(board.last_id(), 15u);
  // An empty text means no difference. The voided order 1001 must be gone, and the recalled 999
  // must be there although the snapshot did not have it.
  EXPECT_EQ(stream_differs(board, table_of(kWorkedTable)), "");
}

TEST(SoakBoards, AStreamThatDiffersFromTheTableSaysWhere) {
  const StreamBoard board = stream_of(worked_events());
  struct Case {
    const char* name;
    // Only the first match is replaced, so each text takes in the field that follows it: a status
    // before "created_at", or a time before "items", belongs to the order and not to its item.
    std::string from, to;  // kWorkedTable with one text replaced
    const char* expected;
  };
  // Changing 999 to 998 makes two differences, 998 missing from the stream and 999 missing from
  // the table; the one expected here is about 998.
  const std::vector<Case> cases = {
      {"a status", R"("status":"IN_PROGRESS","created_at")", R"("status":"DONE","created_at")", "order 1000: stream"},
      {"the time a correction brought back", R"("updated_at":"2026-12-24T09:00:01.000Z","items")",
       R"("updated_at":"2026-12-24T09:00:03.000Z","items")", "order 1000: stream"},
      {"an order the stream lacks", R"("order_id":999)", R"("order_id":998)",
       "order 998 is in the table, not on the stream's board"},
  };
  for (const Case& c : cases) {
    std::string table = kWorkedTable;
    // If the text to replace were not found, replace would throw out_of_range, so a case that no
    // longer fits kWorkedTable cannot pass unnoticed.
    table.replace(table.find(c.from), c.from.size(), c.to);
    // rfind from position 0 can match only at the start, so this asks whether the message begins
    // with the expected text; the rest of it is not compared.
    EXPECT_EQ(stream_differs(board, table_of(table)).rfind(c.expected, 0), 0u) << c.name;
  }
  // Both 999 and 1000 are missing from this table; the message names the lower one.
  EXPECT_EQ(stream_differs(board, table_of(R"({"orders":[]})")), "order 999 is on the stream's board, not in the table");
}

// Each case ends in an event that must be refused, after others that must be accepted.
TEST(SoakBoards, AStreamRefusesWhatBreaksItsSequence) {
  struct Case {
    const char* name;
    std::vector<Event> events;  // the last one must be refused
  };
  // Where the order or the item is unknown, or an order comes a second time, the ids are in
  // sequence, so the refusal must come from the content and not from a gap.
  const std::vector<Case> cases = {
      {"a change before the snapshot",
       {{"order_status", 1, R"({"order_id":1000,"status":"DONE","at":"2026-12-24T09:00:02.000Z"})"}}},
      {"a change lost (ids 6, then 8)",
       {{"snapshot", 5, kSnapshot},
        {"item", 6, R"({"order_id":1000,"item_id":10,"status":"IN_PROGRESS","at":"2026-12-24T09:00:01.000Z"})"},
        {"order_status", 8, R"({"order_id":1000,"status":"IN_PROGRESS","at":"2026-12-24T09:00:01.000Z"})"}}},
      {"a change repeated",
       {{"snapshot", 5, kSnapshot},
        {"item", 6, R"({"order_id":1000,"item_id":10,"status":"IN_PROGRESS","at":"2026-12-24T09:00:01.000Z"})"},
        {"item", 6, R"({"order_id":1000,"item_id":10,"status":"IN_PROGRESS","at":"2026-12-24T09:00:01.000Z"})"}}},
      {"an order not on the board",
       {{"snapshot", 5, kSnapshot},
        {"order_status", 6, R"({"order_id":1007,"status":"DONE","at":"2026-12-24T09:00:02.000Z"})"}}},
      {"an item not on the board",
       {{"snapshot", 5, kSnapshot},
        {"item", 6, R"({"order_id":1000,"item_id":99,"status":"DONE","at":"2026-12-24T09:00:02.000Z"})"}}},
      {"a second order event for one id",
       {{"snapshot", 5, R"({"orders":[]})"},
        {"order", 6, R"({"order_id":1,"status":"NEW","created_at":"2026-12-24T09:00:00.000Z","updated_at":"2026-12-24T09:00:00.000Z","items":[{"item_id":1,"description":"x","quantity":1,"status":"NEW","updated_at":"2026-12-24T09:00:00.000Z"}]})"},
        {"order", 7, R"({"order_id":1,"status":"NEW","created_at":"2026-12-24T09:00:00.000Z","updated_at":"2026-12-24T09:00:00.000Z","items":[{"item_id":1,"description":"x","quantity":1,"status":"NEW","updated_at":"2026-12-24T09:00:00.000Z"}]})"}}},
      {"data that is not JSON", {{"snapshot", 5, "{orders"}}},
  };
  for (const Case& c : cases) {
    StreamBoard board;
    std::string why;
    // Goes over all but the last event. Written as i + 1 < size, since size() - 1 would wrap round
    // for an empty list. A case with a single event skips the loop.
    for (std::size_t i = 0; i + 1 < c.events.size(); ++i)
      ASSERT_TRUE(board.apply(c.events[i].name, c.events[i].id, c.events[i].data, why)) << c.name << ": " << why;
    const Event& last = c.events.back();
    EXPECT_FALSE(board.apply(last.name, last.id, last.data, why)) << c.name;
    // A refusal has to give its reason.
    EXPECT_FALSE(why.empty()) << c.name;
  }
}

TEST(SoakBoards, ACorrectionOfAStatusReachedBeforeTheSnapshotLeavesItsTimeUnknown) {
  // The stream never saw when item 10 reached IN_PROGRESS: after the
  // correction its time is unknown and the comparison leaves it out.
  const std::string snapshot_done =
      R"({"orders":[{"order_id":1000,"status":"DONE","created_at":"2026-12-24T09:00:00.000Z",)"
      R"("updated_at":"2026-12-24T09:00:02.000Z","items":[{"item_id":10,"description":"green tea",)"
      R"("quantity":2,"status":"DONE","updated_at":"2026-12-24T09:00:02.000Z","station":"kitchen"}]}]})";
  // The snapshot shows item 10 already DONE, so the stream has no earlier time to go back to when
  // the correction arrives.
  const StreamBoard board = stream_of(
      {{"snapshot", 9, snapshot_done},
       {"item", 10,
        R"({"order_id":1000,"item_id":10,"status":"IN_PROGRESS","at":"2026-12-24T09:00:03.000Z","correction":true})"},
       {"order_status", 11,
        R"({"order_id":1000,"status":"IN_PROGRESS","at":"2026-12-24T09:00:03.000Z","correction":true})"}});
  std::string table = kWorkedTable;
  // Cuts order 999 out of the table: the text from order 1000 to the end brings its own closing
  // brackets, so only the opening needs to be put back. The table says 09:00:01, a time this
  // stream never had, and the two must still count as equal.
  EXPECT_EQ(stream_differs(board, table_of(R"({"orders":[)" + table.substr(table.find("{\"order_id\":1000")))), "");
}

// Feeds protocol lines to a display's board, each decoded into a message first. The board is put
// into a snapshot before the first line.
Display::Board display_of(const std::vector<std::string>& lines) {
  Display::Board board;
  board.begin_snapshot(Display::Clock::now());
  for (const std::string& line : lines) {
    Message m;
    Wire::decode(line, m);
    board.apply(m, Display::Clock::now());
  }
  return board;
}

// An order that is hard to carry in the display's protocol: a comma in a description, two notes on
// one item, and a customer and stations that the line has no place for.
const char kPosTable[] =
    R"({"orders":[{"order_id":1001,"status":"NEW","created_at":"2026-12-24T09:00:04.000Z",)"
    R"("updated_at":"2026-12-24T09:00:04.000Z","customer":"Zoë","items":[{"item_id":1,)"
    R"("description":"Burger, no onions","quantity":2,"status":"NEW","updated_at":"2026-12-24T09:00:04.000Z",)"
    R"("notes":["no onions","extra cheese"],"station":"grill"},{"item_id":2,"description":"Fries",)"
    R"("quantity":1,"status":"NEW","updated_at":"2026-12-24T09:00:04.000Z","station":"fryer"}]}]})";

TEST(SoakBoards, ADisplayIsHeldToTheTextItsProtocolCarries) {
  // Commas separate the fields here, so the one in the description travels as a full-width comma.
  // The notes follow in brackets, joined by a slash, and the quantity comes last. The comparison
  // must put the table's text into this form before it can find the two equal.
  const std::string order =
      "DISP_ORDER|1001,NEW,1001:1:NEW:Burger， no onions (no onions / extra cheese):2;1001:2:NEW:Fries:1";
  const OrderTable table = table_of(kPosTable);
  EXPECT_EQ(display_differs(display_of({order}), table), "");
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* expected;
  };
  // Most cases start from the matching line and add one message, so the difference comes from that
  // message. DELIVERED takes the order off the board, which is why it is then reported as missing
  // and not as having another status.
  const std::vector<Case> cases = {
      {"an item step missed", {order, "DISP_ITEM_UPDATE|1001|2|IN_PROGRESS"}, "order 1001 item 2: board"},
      {"a status", {order, "DISP_ORDER_UPDATE|1001|IN_PROGRESS"}, "order 1001: board IN_PROGRESS, table NEW"},
      {"the notes left out", {"DISP_ORDER|1001,NEW,1001:1:NEW:Burger， no onions:2;1001:2:NEW:Fries:1"},
       "order 1001 item 1: board"},
      {"an order delivered", {order, "DISP_ORDER_UPDATE|1001|DELIVERED"}, "order 1001 is in the table, not on the board"},
      {"an order too many", {order, "DISP_ORDER|1002,NEW,1002:1:NEW:tea:1"}, "order 1002 is on the board, not in the table"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display_differs(display_of(c.lines), table).rfind(c.expected, 0), 0u) << c.name;
  }
}

// The bucket maps an order's id, as text, to the order's JSON. The comparison goes both ways: an
// order without a key and a key without an order are each reported.
TEST(SoakBoards, TheBucketHoldsEveryOpenOrderAsTheTable) {
  const OrderTable table = table_of(kPosTable);
  // The table's own JSON, so the first comparison has nothing to find.
  const std::string value = table.at(1001).dump();
  EXPECT_EQ(bucket_differs({{"1001", value}}, table), "");
  std::string other = value;
  // Replaces the first "NEW" with its quotes, five characters. Whether that is the order's status
  // or an item's, order 1001 must be reported.
  other.replace(other.find("\"NEW\""), 5, "\"IN_PROGRESS\"");
  EXPECT_EQ(bucket_differs({{"1001", other}}, table).rfind("order 1001: bucket", 0), 0u);
  EXPECT_EQ(bucket_differs({}, table), "order 1001 is in the table, not in the bucket");
  // Key 1000 holds the value of order 1001, but it is the key that has no order in the table and
  // gets named.
  EXPECT_EQ(bucket_differs({{"1001", value}, {"1000", value}}, table), "key 1000 is in the bucket, not in the table");
}

}  // namespace
