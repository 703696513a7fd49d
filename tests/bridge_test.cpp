// The bridge's parts in-process: the order mirror against the real
// registry, the bounded queue the registry hands changes to, and the
// window of messages waiting for JetStream's answers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/change_queue.h"
#include "bridge/order_mirror.h"
#include "bridge/outbound_window.h"
#include "server/server.h"
#include "files.h"
#include "json/order_json.h"
#include "wire/order_text.h"

namespace {

const CredentialTable& credentials() {
  static const CredentialTable table =
      CredentialTable::parse("alice:" + TestSupport::hash_password("secret") + "\n", "test");
  return table;
}

// Every change the registry publishes, kept in order.
class Recorder : public Subscriber {
 public:
  std::shared_ptr<Wakeable> on_board(const std::shared_ptr<const Board>& board) override {
    snapshot = board->snapshot();
    return nullptr;
  }
  std::shared_ptr<Wakeable> on_change(const Change& change) override {
    changes.push_back(change);
    return nullptr;
  }
  Snapshot snapshot;
  std::vector<Change> changes;
};

std::shared_ptr<Order> new_order(const std::string& items) {
  return decode_order("1,NEW," + items);
}

nlohmann::json mirror_json(const OrderMirror& mirror) {
  std::vector<std::shared_ptr<const Order>> orders;
  for (const auto& entry : mirror.orders()) orders.push_back(entry.second);
  return orders_json(orders);
}

// Orders in every state: created, partly and fully done, delivered, one
// created already IN_PROGRESS; and a refused step, which is no change. The
// orders get the ids first, first + 1 and first + 2.
void workload(Server& server, int first = 1000) {
  const int tea = first, ramen = first + 1, gyoza = first + 2;
  server.create_order(new_order("1:10:NEW:green tea:2;1:11:NEW:rice ball:3"));
  server.create_order(new_order("1:1:NEW:ramen:1"));
  server.create_order(new_order("1:5:IN_PROGRESS:gyoza:6;1:6:NEW:miso:1"));
  server.update_item(tea, 10, ItemStatus::IN_PROGRESS);
  server.update_item(tea, 10, ItemStatus::DONE);
  server.update_item(ramen, 1, ItemStatus::IN_PROGRESS);
  server.update_item(ramen, 1, ItemStatus::DONE);
  server.update_order(ramen, OrderStatus::DELIVERED);
  server.update_item(gyoza, 6, ItemStatus::DONE);  // refused: not the next step
  server.update_item(gyoza, 5, ItemStatus::DONE);
}

TEST(OrderMirror, FollowsTheRegistryToTheSameJsonTimesIncluded) {
  Server server(credentials());
  server.create_order(new_order("1:3:NEW:before:1"));  // in the snapshot already
  Recorder recorder;
  server.subscribe(&recorder);
  OrderMirror mirror;
  mirror.reset(recorder.snapshot);
  workload(server, 1001);
  server.unsubscribe(&recorder);
  ASSERT_FALSE(recorder.changes.empty());
  for (const Change& change : recorder.changes) {
    int order_id = 0;
    ASSERT_EQ(mirror.apply(change, order_id), OrderMirror::Applied::CHANGED) << change.sequence;
  }
  const Snapshot truth = server.snapshot();
  EXPECT_EQ(mirror.last_sequence(), truth.last_sequence);
  EXPECT_EQ(mirror_json(mirror), orders_json(truth.orders));
  EXPECT_EQ(mirror.orders().size(), 3u);
  EXPECT_EQ(mirror.find(1002), nullptr);  // the ramen, delivered
}

TEST(OrderMirror, IgnoresWhatItHasAndRefusesToSkipAGap) {
  Server server(credentials());
  Recorder recorder;
  server.subscribe(&recorder);
  workload(server);
  server.unsubscribe(&recorder);
  ASSERT_GE(recorder.changes.size(), 3u);

  OrderMirror mirror;
  mirror.reset(Snapshot{});
  int order_id = 0;
  EXPECT_EQ(mirror.apply(recorder.changes[1], order_id), OrderMirror::Applied::GAP);
  EXPECT_EQ(mirror.last_sequence(), 0u);
  EXPECT_TRUE(mirror.orders().empty());
  ASSERT_EQ(mirror.apply(recorder.changes[0], order_id), OrderMirror::Applied::CHANGED);
  EXPECT_EQ(order_id, 1000);
  EXPECT_EQ(mirror.apply(recorder.changes[0], order_id), OrderMirror::Applied::OLD);
  EXPECT_EQ(mirror.orders().size(), 1u);

  // A reset from a later snapshot makes the changes it holds old.
  mirror.reset(server.snapshot());
  EXPECT_EQ(mirror.apply(recorder.changes.back(), order_id), OrderMirror::Applied::OLD);
  EXPECT_EQ(mirror_json(mirror), orders_json(server.snapshot().orders));
}

Change numbered(std::uint64_t sequence) {
  return Change{sequence, 0, std::make_shared<const Message>(MessageType::DISP_HEARTBEAT), nullptr};
}

// Each entry as text: "7" for change 7, "4-5" for the skipped run 4..5.
std::vector<std::string> texts(const std::vector<QueuedChange>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    out.push_back(entry.is_skip() ? std::to_string(entry.skipped.first) + "-" +
                                        std::to_string(entry.skipped.last)
                                  : std::to_string(entry.change.sequence));
  }
  return out;
}

TEST(ChangeQueue, KeepsTheRunsThatDoNotFitInPlaceAndHandsOutEverythingInOrder) {
  ChangeQueue queue(3);
  for (std::uint64_t s = 1; s <= 5; ++s) queue.push(numbered(s));
  EXPECT_EQ(queue.size(), 3u);
  std::vector<QueuedChange> taken;
  EXPECT_EQ(queue.take(taken, 2), 2u);
  queue.push(numbered(6));
  queue.push(numbered(7));  // full again: 3, 6 and 7 wait
  queue.push(numbered(8));
  queue.push(numbered(9));
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.take(taken, 100), 5u);
  EXPECT_EQ(texts(taken), (std::vector<std::string>{"1", "2", "3", "4-5", "6", "7", "8-9"}));
  EXPECT_EQ(taken[3].skipped.count(), 2u);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.take(taken, 100), 0u);
}

TEST(ChangeQueueConcurrency, AWaitEndsOnceEnoughChangesCameOrAWake) {
  ChangeQueue queue(10);
  std::thread pusher([&] {
    queue.push(numbered(1));
    queue.push(numbered(2));
  });
  // Waits far longer than the test may take: only the pushes can end it.
  while (queue.size() < 2) queue.wait(std::chrono::hours(1), 2);
  pusher.join();
  std::vector<QueuedChange> taken;
  EXPECT_EQ(queue.take(taken, 10), 2u);

  std::thread waker([&] { queue.wake(); });
  queue.wait(std::chrono::hours(1), 0);
  waker.join();
  // A wake before the wait ends the next one at once, changes or not.
  queue.wake();
  queue.wait(std::chrono::hours(1), 5);
  EXPECT_EQ(queue.size(), 0u);
}

EventPtr event(std::uint64_t sequence) {
  return std::make_shared<const OutboundEvent>(
      OutboundEvent{sequence, "item", "{}"});
}

// What the window gave back, as text: "e7" for event 7, "k1000" for the
// key of order 1000.
std::vector<std::string> texts(const ToResend& again) {
  std::vector<std::string> out;
  for (const auto& e : again.events) out.push_back("e" + std::to_string(e->sequence));
  for (int id : again.orders) out.push_back("k" + std::to_string(id));
  return out;
}

using Clock = OutboundWindow::Clock;

// Tokens 1..6: events 1, 2, the key of 1000, events 3, 4, the key of 1001.
OutboundWindow sent_six(Clock::time_point at) {
  OutboundWindow window(6, std::chrono::seconds(2));
  window.sent(1, event(1), 0, at);
  window.sent(2, event(2), 0, at);
  window.sent(3, nullptr, 1000, at);
  window.sent(4, event(3), 0, at);
  window.sent(5, event(4), 0, at);
  window.sent(6, nullptr, 1001, at);
  return window;
}

TEST(OutboundWindow, HoldsAtMostItsLimitAndFreesRoomForEveryStoredAnswerInAnyOrder) {
  const auto start = Clock::now();
  OutboundWindow window = sent_six(start);
  EXPECT_FALSE(window.has_room());
  ToResend again;
  window.acknowledged(5, true, again);  // the events' and the keys' answers interleave
  EXPECT_TRUE(window.has_room());
  window.acknowledged(3, true, again);
  window.acknowledged(5, true, again);  // twice: counted once
  window.acknowledged(99, false, again);  // unknown: ignored
  EXPECT_EQ(window.in_flight(), 4u);
  EXPECT_TRUE(again.events.empty() && again.orders.empty());
  for (std::uint64_t token : {1, 2, 4, 6}) window.acknowledged(token, true, again);
  EXPECT_EQ(window.in_flight(), 0u);
  EXPECT_EQ(window.next_deadline(), Clock::time_point::max());
  EXPECT_FALSE(window.expire(start + std::chrono::hours(1), again));
  EXPECT_TRUE(again.events.empty() && again.orders.empty());
}

struct TakeBackCase {
  const char* name;
  std::vector<std::uint64_t> stored;  // answered first, in this order
  std::uint64_t refused;              // 0: none
  int seconds_later;                  // then expire() that much after the sends; -1: abandon()
  std::vector<std::string> again;
  std::size_t left;                   // unacknowledged afterwards
};

TEST(OutboundWindow, TakesBackWhatFailedWithEverythingUnansweredAfterItInOrder) {
  const TakeBackCase cases[] = {
      // A refusal: the refused one and the later unanswered ones; the
      // earlier unanswered one stays, the stored one is not sent again.
      {"refused", {4}, 2, 0, {"e2", "e4", "k1000", "k1001"}, 1},
      {"refused_first", {}, 1, 0, {"e1", "e2", "e3", "e4", "k1000", "k1001"}, 0},
      // Not overdue yet: nothing; overdue: all unanswered from the oldest on.
      {"not_yet_overdue", {1}, 0, 1, {}, 5},
      {"overdue", {1, 5}, 0, 3, {"e2", "e3", "k1000", "k1001"}, 0},
      {"link_lost", {2, 3}, 0, -1, {"e1", "e3", "e4", "k1001"}, 0},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    OutboundWindow window = sent_six(start);
    ToResend again;
    for (std::uint64_t token : c.stored) window.acknowledged(token, true, again);
    if (c.refused != 0) window.acknowledged(c.refused, false, again);
    if (c.seconds_later > 0) {
      window.expire(start + std::chrono::seconds(c.seconds_later), again);
    } else if (c.seconds_later < 0) {
      window.abandon(again);
    }
    EXPECT_EQ(texts(again), c.again) << c.name;
    EXPECT_EQ(window.in_flight(), c.left) << c.name;
    // The answers of what was taken back no longer count.
    ToResend late;
    for (std::uint64_t token = 1; token <= 6; ++token) window.acknowledged(token, false, late);
    EXPECT_EQ(late.events.size() + late.orders.size(), c.left) << c.name;
  }
}

}  // namespace
