#include "server/message_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<Message> text_message(const std::string& text) {
  return std::make_shared<Message>(MessageType::OK, text);
}

std::optional<std::string> dequeued_text(MessageQueue& queue) {
  std::shared_ptr<Message> message = queue.dequeue();
  if (!message) return std::nullopt;
  return message->get_text();
}

// Seconds that one dequeue took, and whether it came back empty.
std::pair<double, bool> timed_dequeue(MessageQueue& queue) {
  auto start = Clock::now();
  bool empty = queue.dequeue() == nullptr;
  return {std::chrono::duration<double>(Clock::now() - start).count(), empty};
}

TEST(MessageQueue, EmptyQueueTimesOutWithEmptyPointer) {
  MessageQueue queue;
  auto [seconds, empty] = timed_dequeue(queue);
  EXPECT_TRUE(empty);
  EXPECT_GE(seconds, 0.9);
}

TEST(MessageQueue, QueuedMessageComesOutAsTheSameObjectThenTheQueueIsEmptyAgain) {
  MessageQueue queue;
  auto message = text_message("first");
  queue.enqueue(message);
  EXPECT_EQ(queue.dequeue(), message);
  auto [seconds, empty] = timed_dequeue(queue);
  EXPECT_TRUE(empty) << "a message came out twice";
  EXPECT_GE(seconds, 0.9);
}

TEST(MessageQueue, BurstDrainsInOrderWithoutTimeOuts) {
  MessageQueue queue;
  constexpr int kBurst = 1000;
  for (int i = 0; i < kBurst; ++i) queue.enqueue(text_message(std::to_string(i)));
  for (int i = 0; i < kBurst; ++i) {
    auto text = dequeued_text(queue);
    ASSERT_TRUE(text) << "time-out at message " << i;
    ASSERT_EQ(*text, std::to_string(i));
  }
}

TEST(MessageQueue, WaitingConsumerWakesForALateMessage) {
  MessageQueue queue;
  std::optional<std::string> got;
  std::thread consumer([&] { got = dequeued_text(queue); });
  std::this_thread::sleep_for(100ms);
  queue.enqueue(text_message("late"));
  consumer.join();
  EXPECT_EQ(got, "late");
}

// Producers enqueue while holding a lock of their own, as the registry
// does, and record the order in which they got it: the consumer must see
// exactly that order.
TEST(MessageQueue, FirstInFirstOutAcrossProducers) {
  MessageQueue queue;
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  std::mutex order_lock;
  std::vector<std::string> enqueue_order;

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        std::string text = std::to_string(p) + "/" + std::to_string(i);
        std::lock_guard<std::mutex> guard(order_lock);
        enqueue_order.push_back(text);
        queue.enqueue(text_message(text));
      }
    });
  }
  std::vector<std::string> received;
  for (int n = 0; n < kProducers * kEach; ++n) {
    auto text = dequeued_text(queue);
    if (!text) break;
    received.push_back(*text);
  }
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(received, enqueue_order);
}

TEST(MessageQueue, DestroyingQueueReleasesWhatIsLeft) {
  std::weak_ptr<Message> first, second;
  std::shared_ptr<Message> taken;
  {
    MessageQueue queue;
    auto a = text_message("a");
    auto b = text_message("b");
    first = a;
    second = b;
    queue.enqueue(a);
    queue.enqueue(b);
    queue.enqueue(text_message("c"));
    taken = queue.dequeue();
  }
  EXPECT_FALSE(first.expired()) << "the dequeued message belongs to the caller";
  EXPECT_EQ(taken->get_text(), "a");
  EXPECT_TRUE(second.expired()) << "a queued message outlived its queue";
}

}  // namespace
