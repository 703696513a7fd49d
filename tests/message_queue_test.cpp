#include "server/message_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "feed/board.h"
#include "feed/wakeups.h"
#include "io/framing.h"
#include "wire/order_text.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A whole frame of text, as the queue holds them.
std::shared_ptr<const std::string> line(const std::string& text) {
  return std::make_shared<const std::string>(frame_text(text));
}

// The text inside a frame.
std::string unframed(const std::string& frame) { return frame.substr(4, frame.size() - 5); }

// Appends as the feed does: wakes when the queue says so.
void push(MessageQueue& queue, const std::string& text, bool counted = true) {
  if (queue.append(line(text), counted) == MessageQueue::Appended::WAKE_NEEDED) queue.wake();
}

// Everything one take brings, as texts (empty when nothing came), and
// whether it ends with the last frame. The written bytes stop counting.
std::vector<std::string> taken_texts(MessageQueue& queue, bool* last = nullptr) {
  MessageQueue::Batch batch;
  std::vector<std::string> texts;
  if (!queue.take(batch)) return texts;
  for (const auto& frame : batch.frames) texts.push_back(unframed(*frame));
  queue.written(batch.counted);
  if (last) *last = batch.last;
  return texts;
}

std::optional<std::string> dequeued_text(MessageQueue& queue) {
  const auto texts = taken_texts(queue);
  if (texts.empty()) return std::nullopt;
  EXPECT_EQ(texts.size(), 1u);
  return texts.front();
}

// Seconds that one take took, and whether it came back empty.
std::pair<double, bool> timed_dequeue(MessageQueue& queue) {
  auto start = Clock::now();
  MessageQueue::Batch batch;
  bool empty = !queue.take(batch);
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
  MessageQueue::Batch batch;
  ASSERT_TRUE(queue.take(batch));
  ASSERT_EQ(batch.frames.size(), 1u);
  EXPECT_EQ(batch.frames[0], first) << "the queue must hand on the shared frame, not a copy";
  auto [seconds, empty] = timed_dequeue(queue);
  EXPECT_TRUE(empty) << "a line came out twice";
  EXPECT_GE(seconds, 0.9);
}

// Everything queued since the last take comes out in one, in order: one
// gathered write per batch.
TEST(MessageQueue, BurstComesOutInOneTakeInOrder) {
  MessageQueue queue;
  constexpr int kBurst = 1000;
  std::vector<std::string> expected;
  for (int i = 0; i < kBurst; ++i) {
    push(queue, std::to_string(i));
    expected.push_back(std::to_string(i));
  }
  EXPECT_EQ(taken_texts(queue), expected);
  auto [seconds, empty] = timed_dequeue(queue);
  EXPECT_TRUE(empty) << "a line came out twice";
}

// While the consumer waits, the first append asks for one wake-up and the
// next ones ride on it: a burst costs one system call, not one per line.
TEST(MessageQueue, WaitingConsumerNeedsOneWakeUpForABurst) {
  MessageQueue queue;
  std::vector<std::string> got;
  std::thread consumer([&] {
    for (int i = 0; i < 10 && got.size() < 3; ++i) {
      for (const auto& text : taken_texts(queue)) got.push_back(text);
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

// The wake-up, not the one-second time-out, brings a line to a waiting
// consumer: well within the second, however loaded the machine.
TEST(MessageQueue, WaitingConsumerWakesForALateLine) {
  MessageQueue queue;
  std::optional<std::string> got;
  std::atomic<bool> waiting{false};
  Clock::time_point arrived;
  std::thread consumer([&] {
    waiting = true;
    got = dequeued_text(queue);
    arrived = Clock::now();
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(100ms);
  const Clock::time_point pushed = Clock::now();
  push(queue, "late");
  consumer.join();
  EXPECT_EQ(got, "late");
  EXPECT_LT(arrived - pushed, 600ms) << "the consumer saw the line only at its time-out";
}

// A consumer that takes without waiting (a display writer) is told once
// when something comes after it took everything, and not while it is busy
// with what it took.
TEST(MessageQueue, ConsumerIsToldOnceWhenSomethingComesAfterItTookEverything) {
  struct Counting : MessageQueue::Consumer {
    void ready() override { ++told; }
    int told = 0;
  };
  auto consumer = std::make_shared<Counting>();
  MessageQueue queue;
  queue.set_consumer(consumer);
  MessageQueue::Batch batch;
  EXPECT_FALSE(queue.take_now(batch)) << "nothing is there yet";
  push(queue, "first");
  push(queue, "second");
  EXPECT_EQ(consumer->told, 1) << "one wake-up for a burst";
  ASSERT_TRUE(queue.take_now(batch));
  EXPECT_EQ(batch.frames.size(), 2u);
  push(queue, "while busy");
  EXPECT_EQ(consumer->told, 1) << "a busy consumer comes back by itself";
  ASSERT_TRUE(queue.take_now(batch));
  EXPECT_FALSE(queue.take_now(batch));
  push(queue, "later");
  EXPECT_EQ(consumer->told, 2);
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
  while (received.size() < static_cast<std::size_t>(kProducers * kEach)) {
    const auto texts = taken_texts(queue);
    if (texts.empty()) break;
    received.insert(received.end(), texts.begin(), texts.end());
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
    MessageQueue::Batch batch;
    ASSERT_TRUE(queue.take(batch));
    taken = batch.frames.at(0);
    queue.append(b);
    queue.append(line("c"));
  }
  EXPECT_FALSE(first.expired()) << "the taken line belongs to the caller";
  EXPECT_EQ(unframed(*taken), "a");
  EXPECT_TRUE(second.expired()) << "a queued line outlived its queue";
}

// --- Byte limit ----------------------------------------------------------------

// Each line "xxxxx" is 10 frame bytes (four digits, five bytes, newline).
constexpr std::size_t kFrame = 10;

// Bytes count until the consumer says they are written, not when taken: a
// consumer stuck in a write still holds them.
TEST(MessageQueue, CountsTheFrameBytesOfCountedLinesUntilWritten) {
  MessageQueue queue(100 * kFrame);
  push(queue, "info1", false);
  push(queue, "live1");
  push(queue, "live2");
  EXPECT_EQ(queue.counted_bytes(), 2 * kFrame);
  MessageQueue::Batch batch;
  ASSERT_TRUE(queue.take(batch));
  EXPECT_EQ(batch.counted, 2 * kFrame);
  EXPECT_EQ(queue.counted_bytes(), 2 * kFrame);
  queue.written(kFrame);
  EXPECT_EQ(queue.counted_bytes(), kFrame);
  queue.written(kFrame);
  EXPECT_EQ(queue.counted_bytes(), 0u);
}

// The board a display starts from: shared, encoded once for every queue
// that takes it, and counted toward the limit from then on.
std::shared_ptr<const Board> board_of(int orders) {
  Snapshot snapshot;
  snapshot.last_sequence = 7;
  for (int i = 0; i < orders; ++i) {
    snapshot.orders.push_back(decode_order(std::to_string(1000 + i) + ",NEW," +
                                           std::to_string(1000 + i) + ":1:NEW:soup:1"));
  }
  return std::make_shared<const Board>(std::move(snapshot));
}

TEST(MessageQueue, BoardComesOutAsItsSharedFramesAndCounts) {
  const auto board = board_of(3);
  MessageQueue one(1000 * kFrame), other(1000 * kFrame);
  one.append_board(board);
  other.append_board(board);
  push(one, "live1");
  MessageQueue::Batch first, second;
  ASSERT_TRUE(one.take(first));
  ASSERT_TRUE(other.take(second));
  ASSERT_EQ(first.frames.size(), 2u);
  EXPECT_EQ(first.frames[0], second.frames[0]) << "each queue encoded the board again";
  EXPECT_EQ(*first.frames[0], "0038DISP_ORDER|1000,NEW,1000:1:NEW:soup:1\n"
                              "0038DISP_ORDER|1001,NEW,1001:1:NEW:soup:1\n"
                              "0038DISP_ORDER|1002,NEW,1002:1:NEW:soup:1\n");
  EXPECT_EQ(first.counted, first.frames[0]->size() + kFrame);
  EXPECT_EQ(one.counted_bytes(), first.counted);
}

// A display that never reads its board is dropped at the limit like any
// other: the board's bytes count, so the next change passes it.
TEST(MessageQueue, UnreadBoardMakesTheNextChangeOverflow) {
  const auto board = board_of(10);
  const std::size_t board_bytes = board->wire_frames()->size();
  MessageQueue queue(board_bytes + kFrame);
  queue.append_board(board);
  MessageQueue::Batch batch;
  ASSERT_TRUE(queue.take(batch));  // taken, never written
  push(queue, "live1");
  EXPECT_FALSE(queue.overflowed()) << "the board and one change fit";
  push(queue, "live2");
  EXPECT_TRUE(queue.overflowed());
}

// The last frame (the ERROR of a stop) ends the feed: the consumer hears
// so, and nothing appended after it comes out.
TEST(MessageQueue, LastFrameEndsTheFeed) {
  MessageQueue queue(4 * kFrame);
  push(queue, "live1");
  EXPECT_EQ(queue.append_last(line("ERROR|bye")), MessageQueue::Appended::QUEUED);
  push(queue, "live2");
  bool last = false;
  EXPECT_EQ(taken_texts(queue, &last), (std::vector<std::string>{"live1", "ERROR|bye"}));
  EXPECT_TRUE(last);
  EXPECT_EQ(queue.counted_bytes(), 0u) << "the last frame must not count";
}

struct LimitCase {
  std::string name;
  int snapshot_lines;  // uncounted (as a stop's ERROR), queued first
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
    MessageQueue::Batch batch;
    EXPECT_FALSE(queue.take(batch));
    EXPECT_TRUE(batch.frames.empty());
  } else {
    EXPECT_EQ(queue.counted_bytes(), static_cast<std::size_t>(c.live_lines) * kFrame);
    EXPECT_EQ(taken_texts(queue).size(), static_cast<std::size_t>(c.snapshot_lines + c.live_lines));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MessageQueueLimit,
                         ::testing::Values(LimitCase{"UpToTheLimit", 0, 4, false},
                                           LimitCase{"OneLineMore", 0, 5, true},
                                           LimitCase{"UncountedLinesAreNotCounted", 50, 4, false},
                                           LimitCase{"UncountedAndTooManyLiveLines", 50, 5, true}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(MessageQueue, DrainingMakesRoomAgain) {
  MessageQueue queue(2 * kFrame);
  for (int i = 0; i < 100; ++i) {
    push(queue, "line" + std::to_string(i % 10));
    ASSERT_EQ(taken_texts(queue).size(), 1u) << "line " << i;
  }
  EXPECT_FALSE(queue.overflowed());
}

TEST(MessageQueue, OverflowWakesAWaitingConsumerAtOnce) {
  MessageQueue queue(kFrame);
  std::optional<bool> empty_and_overflowed;
  std::atomic<bool> producer_done{false};
  // It may take any number of lines before the limit is passed (on a slow
  // machine one each time): it goes on until it sees the overflow, or
  // finds nothing once the producer has stopped.
  std::thread consumer([&] {
    while (!empty_and_overflowed) {
      MessageQueue::Batch batch;
      const bool took = queue.take(batch);
      if (took) queue.written(batch.counted);
      if (queue.overflowed()) empty_and_overflowed = !took && batch.frames.empty();
      if (!took && producer_done) break;
    }
  });
  std::this_thread::sleep_for(100ms);
  // One line fits, but the consumer may take it; lines keep coming until
  // the limit is passed.
  for (int i = 0; i < 1000 && !queue.overflowed(); ++i) {
    const std::string text = i % 2 == 0 ? "aaaaa" : "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
    push(queue, text);
  }
  producer_done = true;
  consumer.join();
  EXPECT_TRUE(queue.overflowed());
  EXPECT_EQ(empty_and_overflowed, true);
}

}  // namespace
