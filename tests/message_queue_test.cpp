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

std::shared_ptr<const std::string> line(const std::string& text) {
  return std::make_shared<const std::string>(text);
}

// Appends as the registry does: wakes when the queue says so.
void push(MessageQueue& queue, const std::string& text, bool counted = true) {
  if (queue.append(line(text), counted) == MessageQueue::Appended::WAKE_NEEDED) queue.wake();
}

std::optional<std::string> dequeued_text(MessageQueue& queue) {
  auto taken = queue.dequeue();
  if (!taken) return std::nullopt;
  return *taken;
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

TEST(MessageQueue, QueuedLineComesOutAsTheSharedObjectThenTheQueueIsEmptyAgain) {
  MessageQueue queue;
  auto first = line("first");
  EXPECT_EQ(queue.append(first), MessageQueue::Appended::QUEUED) << "nobody waits yet";
  EXPECT_EQ(queue.dequeue(), first);
  auto [seconds, empty] = timed_dequeue(queue);
  EXPECT_TRUE(empty) << "a line came out twice";
  EXPECT_GE(seconds, 0.9);
}

TEST(MessageQueue, BurstDrainsInOrderWithoutTimeOuts) {
  MessageQueue queue;
  constexpr int kBurst = 1000;
  for (int i = 0; i < kBurst; ++i) push(queue, std::to_string(i));
  for (int i = 0; i < kBurst; ++i) {
    auto text = dequeued_text(queue);
    ASSERT_TRUE(text) << "time-out at line " << i;
    ASSERT_EQ(*text, std::to_string(i));
  }
}

// While the consumer waits, the first append asks for one wake-up and the
// next ones ride on it: a burst costs one system call, not one per line.
TEST(MessageQueue, WaitingConsumerNeedsOneWakeUpForABurst) {
  MessageQueue queue;
  std::vector<std::string> got;
  std::thread consumer([&] {
    for (int i = 0; i < 10 && got.size() < 3; ++i) {
      if (auto text = dequeued_text(queue)) got.push_back(*text);
    }
  });
  std::this_thread::sleep_for(100ms);
  const MessageQueue::Appended first = queue.append(line("late"));
  const MessageQueue::Appended second = queue.append(line("later"));
  const MessageQueue::Appended third = queue.append(line("latest"));
  queue.wake();
  consumer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"late", "later", "latest"}));
  if (first != MessageQueue::Appended::WAKE_NEEDED) GTEST_SKIP() << "the consumer was not waiting yet";
  EXPECT_EQ(second, MessageQueue::Appended::QUEUED);
  EXPECT_EQ(third, MessageQueue::Appended::QUEUED);
}

TEST(MessageQueue, WaitingConsumerWakesForALateLine) {
  MessageQueue queue;
  std::optional<std::string> got;
  std::thread consumer([&] { got = dequeued_text(queue); });
  std::this_thread::sleep_for(100ms);
  push(queue, "late");
  consumer.join();
  EXPECT_EQ(got, "late");
}

// Producers append while holding a lock of their own, as the registry
// does, and record the order in which they got it: the consumer must see
// exactly that order.
TEST(MessageQueue, FirstInFirstOutAcrossProducers) {
  MessageQueue queue;
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  std::mutex order_lock;
  std::vector<std::string> append_order;

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        std::string text = std::to_string(p) + "/" + std::to_string(i);
        bool wake = false;
        {
          std::lock_guard<std::mutex> guard(order_lock);
          append_order.push_back(text);
          wake = queue.append(line(text)) == MessageQueue::Appended::WAKE_NEEDED;
        }
        if (wake) queue.wake();  // after the lock, as the registry does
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
  EXPECT_EQ(received, append_order);
}

TEST(MessageQueue, DestroyingQueueReleasesWhatIsLeft) {
  std::weak_ptr<const std::string> first, second;
  std::shared_ptr<const std::string> taken;
  {
    MessageQueue queue;
    auto a = line("a");
    auto b = line("b");
    first = a;
    second = b;
    queue.append(a);
    queue.append(b);
    queue.append(line("c"));
    taken = queue.dequeue();
  }
  EXPECT_FALSE(first.expired()) << "the dequeued line belongs to the caller";
  EXPECT_EQ(*taken, "a");
  EXPECT_TRUE(second.expired()) << "a queued line outlived its queue";
}

// --- Byte limit ----------------------------------------------------------------

// Each line "xxxxx" is 10 frame bytes (four digits, five bytes, newline).
constexpr std::size_t kFrame = 10;

TEST(MessageQueue, CountsTheFrameBytesOfCountedLinesOnly) {
  MessageQueue queue(100 * kFrame);
  push(queue, "snap1", false);
  push(queue, "live1");
  push(queue, "live2");
  EXPECT_EQ(queue.counted_bytes(), 2 * kFrame);
  EXPECT_EQ(dequeued_text(queue), "snap1");
  EXPECT_EQ(queue.counted_bytes(), 2 * kFrame);
  EXPECT_EQ(dequeued_text(queue), "live1");
  EXPECT_EQ(queue.counted_bytes(), kFrame);
}

struct LimitCase {
  std::string name;
  int snapshot_lines;  // uncounted, queued first
  int live_lines;      // counted
  bool overflows;
};

class MessageQueueLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(MessageQueueLimit, OverflowsOnlyWhenLiveLinesPassTheLimit) {
  const LimitCase& c = GetParam();
  constexpr std::size_t kLimit = 4 * kFrame;
  MessageQueue queue(kLimit);
  for (int i = 0; i < c.snapshot_lines; ++i) push(queue, "snap" + std::to_string(i % 10), false);
  for (int i = 0; i < c.live_lines; ++i) push(queue, "live" + std::to_string(i % 10));
  EXPECT_EQ(queue.overflowed(), c.overflows);
  if (c.overflows) {
    // Nothing is held any more, nothing more is taken, nothing comes out.
    EXPECT_EQ(queue.counted_bytes(), 0u);
    push(queue, "after");
    EXPECT_EQ(queue.counted_bytes(), 0u);
    EXPECT_EQ(queue.dequeue(), nullptr);
  } else {
    EXPECT_EQ(queue.counted_bytes(), static_cast<std::size_t>(c.live_lines) * kFrame);
    for (int i = 0; i < c.snapshot_lines + c.live_lines; ++i) EXPECT_TRUE(queue.dequeue());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MessageQueueLimit,
                         ::testing::Values(LimitCase{"UpToTheLimit", 0, 4, false},
                                           LimitCase{"OneLineMore", 0, 5, true},
                                           LimitCase{"LargeSnapshotIsNotCounted", 50, 4, false},
                                           LimitCase{"SnapshotAndTooManyLiveLines", 50, 5, true}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(MessageQueue, DrainingMakesRoomAgain) {
  MessageQueue queue(2 * kFrame);
  for (int i = 0; i < 100; ++i) {
    push(queue, "line" + std::to_string(i % 10));
    ASSERT_TRUE(queue.dequeue()) << "line " << i;
  }
  EXPECT_FALSE(queue.overflowed());
}

TEST(MessageQueue, OverflowWakesAWaitingConsumerAtOnce) {
  MessageQueue queue(kFrame);
  std::optional<bool> empty_and_overflowed;
  std::thread consumer([&] {
    for (int i = 0; i < 5 && !empty_and_overflowed; ++i) {
      auto taken = queue.dequeue();
      if (queue.overflowed()) empty_and_overflowed = taken == nullptr;
    }
  });
  std::this_thread::sleep_for(100ms);
  // One line fits, but the consumer may take it; lines keep coming until
  // the limit is passed.
  for (int i = 0; i < 1000 && !queue.overflowed(); ++i) {
    const std::string text = i % 2 == 0 ? "aaaaa" : "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
    push(queue, text);
  }
  consumer.join();
  EXPECT_TRUE(queue.overflowed());
  EXPECT_EQ(empty_and_overflowed, true);
}

}  // namespace
