// The bridge's parts in-process: the order mirror against the real
// registry, and the bounded queue the registry hands changes to.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/change_queue.h"
#include "bridge/order_mirror.h"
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
class Recorder : public ChangeListener {
 public:
  void on_snapshot(const Snapshot& s) override { snapshot = s; }
  void on_change(const Change& change) override { changes.push_back(change); }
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
  server.add_listener(&recorder);
  OrderMirror mirror;
  mirror.reset(recorder.snapshot);
  workload(server, 1001);
  server.remove_listener(&recorder);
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
  server.add_listener(&recorder);
  workload(server);
  server.remove_listener(&recorder);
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
  return Change{sequence, 0, std::make_shared<const Message>(MessageType::DISP_HEARTBEAT)};
}

TEST(ChangeQueue, DropsAndCountsWhatDoesNotFitAndHandsOutTheRestInOrder) {
  ChangeQueue queue(3);
  for (std::uint64_t s = 1; s <= 5; ++s) queue.push(numbered(s));
  EXPECT_EQ(queue.size(), 3u);
  std::vector<Change> taken;
  EXPECT_EQ(queue.take(taken, 2, std::chrono::milliseconds(0)), 2u);
  queue.push(numbered(6));
  EXPECT_EQ(queue.take(taken, 10, std::chrono::milliseconds(0)), 0u);  // counted once
  std::vector<std::uint64_t> sequences;
  for (const auto& change : taken) sequences.push_back(change.sequence);
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 2, 3, 6}));
  EXPECT_EQ(queue.size(), 0u);
}

TEST(ChangeQueueConcurrency, AWaitingTakeEndsWithAPushOrAWake) {
  ChangeQueue queue(10);
  std::vector<Change> taken;
  std::thread pusher([&] { queue.push(numbered(1)); });
  // Waits far longer than the test may take: only the push can end it.
  while (taken.empty()) queue.take(taken, 10, std::chrono::hours(1));
  pusher.join();
  EXPECT_EQ(taken.at(0).sequence, 1u);

  std::thread waker([&] { queue.wake(); });
  queue.pause(std::chrono::hours(1));
  waker.join();
  taken.clear();
  std::thread second_waker([&] { queue.wake(); });
  queue.take(taken, 10, std::chrono::hours(1));
  second_waker.join();
  EXPECT_TRUE(taken.empty());
}

}  // namespace
