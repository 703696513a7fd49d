/*
 * Feeds hand-made send and receive records to check_fanout and checks the counts and latency
 * figures it returns. The fixture builds the changes two updaters sent, and view() turns a list of
 * (updater, position) pairs into what one display received. Two complete views give the clean
 * case; the fault table then alters the second display's view in one way per row and names the
 * counter that must show it.
 */
#include "fanout_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

DisplayKey item_key(int order_id, int item_id, ItemStatus s) {
  return display_key(MessageType::DISP_ITEM_UPDATE, order_id, item_id, static_cast<int>(s));
}

// Two updaters, three changes each, sent at 100 ns steps.
class FanoutCheckTest : public ::testing::Test {
 protected:
  // Change i of updater u is sent at 100 * (3 * u + i) ns: updater 0 at 0, 100 and 200, updater 1
  // at 300, 400 and 500. Order and item ids differ between changes, so no two share a key.
  void SetUp() override {
    for (int u = 0; u < 2; ++u) {
      sent.emplace_back();
      for (int i = 0; i < 3; ++i)
        sent.back().push_back(
            {item_key(1000 + u, 10 + i, ItemStatus::IN_PROGRESS), 100 * (3 * u + i)});
    }
  }

  // One display's view: the changes in the given order of (updater,
  // position), each received `delay` ns after it was sent.
  std::vector<Received> view(const std::vector<std::pair<int, int>>& order,
                             std::int64_t delay) const {
    std::vector<Received> out;
    for (auto [u, p] : order) {
      const SentChange& c = sent[static_cast<std::size_t>(u)][static_cast<std::size_t>(p)];
      out.push_back({c.key, c.sent_ns + delay});
    }
    return out;
  }

  // Mixes the updaters although their send times do not overlap; what it keeps is each updater's
  // own order, positions 0, 1, 2.
  const std::vector<std::pair<int, int>> interleaved{{0, 0}, {1, 0}, {0, 1},
                                                     {1, 1}, {0, 2}, {1, 2}};
  std::vector<std::vector<SentChange>> sent;
};

TEST_F(FanoutCheckTest, CompleteConsistentViewsAreClean) {
  FanoutCheck c = check_fanout(sent, {view(interleaved, 10), view(interleaved, 30)});
  EXPECT_TRUE(c.clean());
  EXPECT_EQ(c.changes, 6u);
  EXPECT_EQ(c.deliveries, 12u);
  Summary last = c.last_display.summarize();
  EXPECT_EQ(last.count, 6u);
  // Each change counts with its latest arrival, 30 ns after sending, which is 0.030 in
  // microseconds.
  EXPECT_DOUBLE_EQ(last.max_us, 0.030);  // the slower display decides
  Summary each = c.per_delivery.summarize();
  // Of the 12 deliveries six took 10 ns and six 30 ns, so the median must be the lower of the two
  // middle values, not their mean of 0.020.
  EXPECT_DOUBLE_EQ(each.p50_us, 0.010);
  EXPECT_DOUBLE_EQ(each.max_us, 0.030);
  EXPECT_EQ(c.first_sent_ns, 0);
  EXPECT_EQ(c.last_received_ns, 500 + 30);
}

struct Fault {
  const char* name;
  std::vector<std::pair<int, int>> second_view;
  std::vector<Received> extra;  // appended to the second view
  // A pointer to member, so that one test body can read a different counter for each row.
  std::size_t FanoutCheck::*counter;
  std::size_t expected;
};

// Takes the parameter through WithParamInterface because FanoutCheckTest is already a Test;
// TestWithParam would bring in a second Test base.
class FanoutFaultTest : public FanoutCheckTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(FanoutFaultTest, IsCountedAsItsKind) {
  const Fault& f = GetParam();
  std::vector<Received> second = view(f.second_view, 20);
  second.insert(second.end(), f.extra.begin(), f.extra.end());
  FanoutCheck c = check_fanout(sent, {view(interleaved, 10), second});
  EXPECT_FALSE(c.clean());
  EXPECT_EQ(c.*(f.counter), f.expected);
}

// "lost" leaves out (1, 1), and "reordered" puts updater 0's second change before its first.
// "other_interleaving" keeps each updater's own order and alters only how the two mix, so the
// difference lies in the comparison with the first display.
INSTANTIATE_TEST_SUITE_P(
    Faults, FanoutFaultTest,
    ::testing::Values(
        Fault{"lost", {{0, 0}, {1, 0}, {0, 1}, {0, 2}, {1, 2}}, {}, &FanoutCheck::missing, 1},
        Fault{"duplicate",
              {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}},
              {{item_key(1000, 10, ItemStatus::IN_PROGRESS), 900}},
              &FanoutCheck::duplicates,
              1},
        Fault{"reordered",
              {{0, 1}, {0, 0}, {1, 0}, {1, 1}, {0, 2}, {1, 2}},
              {},
              &FanoutCheck::reordered,
              1},
        Fault{"unexpected",
              {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}},
              {{item_key(4242, 10, ItemStatus::DONE), 900}},
              &FanoutCheck::unexpected,
              1},
        Fault{"other_interleaving",
              {{1, 0}, {1, 1}, {1, 2}, {0, 0}, {0, 1}, {0, 2}},
              {},
              &FanoutCheck::disagreeing,
              1}),
    [](const ::testing::TestParamInfo<Fault>& p) { return std::string(p.param.name); });

TEST_F(FanoutCheckTest, ChangeMissedByOneDisplayHasNoLastDisplayFigure) {
  // Drops (1, 2), so five of the six changes reach both displays and only those five get a figure.
  std::vector<std::pair<int, int>> without_last(interleaved.begin(), interleaved.end() - 1);
  FanoutCheck c = check_fanout(sent, {view(interleaved, 10), view(without_last, 10)});
  EXPECT_EQ(c.missing, 1u);
  EXPECT_EQ(c.last_display.size(), 5u);
}

TEST(FanoutCheck, NoDisplaysAndNoChangesIsClean) {
  FanoutCheck c = check_fanout({}, {});
  EXPECT_TRUE(c.clean());
  EXPECT_EQ(c.deliveries, 0u);
}

}  // namespace
