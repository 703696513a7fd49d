// The change feed on its own: the wake-up tree, and the fan-out that holds
// changes and boards until they are released.
#include "feed/fan_out.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "feed/board.h"
#include "feed/subscriber.h"
#include "feed/wakeups.h"
#include "server/message_queue.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Counts its wake-ups; passes the chain on at once, or keeps it for the
// test to pass on by hand.
class CountingTarget : public Wakeable {
 public:
  explicit CountingTarget(bool pass_at_once) : pass_at_once_(pass_at_once) {}
  void wake(WakeChain next) override {
    ++wakes;
    if (pass_at_once_) {
      next.pass_on();
    } else {
      kept = next;
    }
  }
  std::atomic<int> wakes{0};
  WakeChain kept;

 private:
  const bool pass_at_once_;
};

std::vector<std::shared_ptr<CountingTarget>> targets(int n, bool pass_at_once) {
  std::vector<std::shared_ptr<CountingTarget>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_shared<CountingTarget>(pass_at_once));
  return out;
}

std::vector<std::shared_ptr<Wakeable>> as_wakeables(
    const std::vector<std::shared_ptr<CountingTarget>>& in) {
  return {in.begin(), in.end()};
}

TEST(WakeChain, WakesEveryTargetExactlyOnce) {
  for (int n : {1, 2, 3, 7, 100, 1000}) {
    SCOPED_TRACE(n);
    const auto all = targets(n, true);
    WakeChain::wake_all(as_wakeables(all));
    for (const auto& target : all) ASSERT_EQ(target->wakes, 1);
  }
}

// The thread that releases wakes eight targets; each woken one wakes eight
// more.
TEST(WakeChain, TheWakerWakesEightAndEachWokenEightMore) {
  const auto all = targets(80, false);
  WakeChain::wake_all(as_wakeables(all));
  const auto woken = [&] {
    int n = 0;
    for (const auto& target : all) n += target->wakes;
    return n;
  };
  EXPECT_EQ(woken(), 8);
  all[0]->kept.pass_on();
  EXPECT_EQ(woken(), 16);
  all[0]->kept.pass_on();
  EXPECT_EQ(woken(), 16) << "a chain passed on twice";
  for (int i = 1; i < 8; ++i) all[i]->kept.pass_on();
  EXPECT_EQ(woken(), 72);
  all[8]->kept.pass_on();  // the last eight, of 80
  EXPECT_EQ(woken(), 80);
  for (const auto& target : all) EXPECT_EQ(target->wakes, 1);
  // A kept link holds the batch, which holds its target: let go.
  for (const auto& target : all) target->kept = WakeChain();
}

// A display's queue passes the chain on from its own thread once it is up;
// one whose consumer does not wait passes it on at once, and a closed one
// too, so nobody further down waits for a display that is gone or busy.
TEST(WakeChain, QueuePassesOnWhenItsConsumerWakesOrAtOnceWhenItDoesNotWait) {
  {
    auto idle = std::make_shared<MessageQueue>();
    auto behind = targets(1, true);
    WakeChain::wake_all({idle, behind[0]});
    EXPECT_EQ(behind[0]->wakes, 1) << "a queue nobody waits on held the chain";
  }
  {
    auto waiting = std::make_shared<MessageQueue>();
    auto behind = targets(1, true);
    std::atomic<bool> started{false};
    std::thread consumer([&] {
      started = true;
      MessageQueue::Batch batch;
      waiting->take(batch);
    });
    while (!started) std::this_thread::yield();
    // Until the consumer waits, the chain goes on at once: either way the
    // one behind is woken, well within the consumer's second.
    std::this_thread::sleep_for(50ms);
    waiting->append(std::make_shared<const std::string>("0006line\n"));
    WakeChain::wake_all({waiting, behind[0]});
    consumer.join();
    EXPECT_EQ(behind[0]->wakes, 1);
  }
}

// Inside a batch a signal goes out once, when the outermost batch ends;
// outside one at once.
TEST(WakeChain, BatchSendsEachSignalOnceAtItsEnd) {
  struct Counting : WakeBatch::Signal {
    void send() override { ++sent; }
    int sent = 0;
  } a, b;
  WakeBatch::send_later(&a);
  EXPECT_EQ(a.sent, 1);
  {
    WakeBatch outer;
    {
      WakeBatch inner;
      WakeBatch::send_later(&a);
      WakeBatch::send_later(&b);
      WakeBatch::send_later(&a);
    }
    EXPECT_EQ(a.sent, 1) << "sent before the batch ended";
  }
  EXPECT_EQ(a.sent, 2);
  EXPECT_EQ(b.sent, 1);
}

// Records what the fan-out hands it, in order.
class Recorder : public Subscriber {
 public:
  std::shared_ptr<Wakeable> on_board(const std::shared_ptr<const Board>& board) override {
    events.push_back("board@" + std::to_string(board->last_sequence()));
    return wake;
  }
  std::shared_ptr<Wakeable> on_change(const Change& change) override {
    events.push_back(std::to_string(change.sequence));
    return wake;
  }
  std::vector<std::string> events;
  std::shared_ptr<Wakeable> wake;
};

Change change(std::uint64_t sequence) {
  Change c;
  c.sequence = sequence;
  return c;
}

std::shared_ptr<const Board> board_at(std::uint64_t sequence) {
  Snapshot snapshot;
  snapshot.last_sequence = sequence;
  return std::make_shared<const Board>(std::move(snapshot));
}

using Events = std::vector<std::string>;

TEST(FanOut, HoldsChangesUntilReleasedThenHandsThemOnInOrder) {
  FanOut fan_out;
  Recorder a;
  fan_out.subscribe(&a, board_at(0));
  EXPECT_EQ(a.events, Events{"board@0"});
  for (std::uint64_t s = 1; s <= 4; ++s) fan_out.publish(change(s));
  EXPECT_EQ(a.events, Events{"board@0"}) << "a change went out before its release";
  fan_out.release(2);
  EXPECT_EQ(a.events, (Events{"board@0", "1", "2"}));
  fan_out.release(2);
  fan_out.release(1);
  EXPECT_EQ(a.events.size(), 3u) << "a release handed a change on twice";
  fan_out.release(4);
  EXPECT_EQ(a.events, (Events{"board@0", "1", "2", "3", "4"}));
  EXPECT_EQ(fan_out.released(), 4u);
}

// A board that includes a change not yet released waits for it, and the
// changes it includes never come after it.
TEST(FanOut, BoardWaitsForItsLastChangeAndIsFollowedOnlyByLaterOnes) {
  FanOut fan_out;
  Recorder early, late;
  fan_out.subscribe(&early, board_at(0));
  fan_out.publish(change(1));
  fan_out.publish(change(2));
  fan_out.subscribe(&late, board_at(2));
  fan_out.publish(change(3));
  EXPECT_TRUE(late.events.empty()) << "the board went out before what it shows was released";
  fan_out.release(1);
  EXPECT_TRUE(late.events.empty());
  fan_out.release(3);
  EXPECT_EQ(early.events, (Events{"board@0", "1", "2", "3"}));
  EXPECT_EQ(late.events, (Events{"board@2", "3"}));
}

TEST(FanOut, UnsubscribedGetsNothingMore) {
  FanOut fan_out;
  Recorder gone, stays;
  fan_out.subscribe(&gone, board_at(0));
  fan_out.subscribe(&stays, board_at(0));
  fan_out.publish(change(1));
  fan_out.unsubscribe(&gone);
  fan_out.unsubscribe(&gone);  // nothing happens the second time
  fan_out.release(1);
  EXPECT_EQ(gone.events, Events{"board@0"});
  EXPECT_EQ(stays.events, (Events{"board@0", "1"}));
}

// What the subscribers ask to wake is woken after the release, once each.
TEST(FanOut, WakesWhatTheSubscribersAskFor) {
  FanOut fan_out(5);
  const auto wakes = targets(3, true);
  std::vector<Recorder> recorders(3);
  for (int i = 0; i < 3; ++i) {
    recorders[i].wake = i == 1 ? nullptr : wakes[i];
    fan_out.subscribe(&recorders[i], board_at(5));
  }
  EXPECT_EQ(wakes[0]->wakes, 0) << "subscribe must leave the wake-up to its caller";
  fan_out.publish(change(6));
  fan_out.release(6);
  EXPECT_EQ(wakes[0]->wakes, 1);
  EXPECT_EQ(wakes[1]->wakes, 0);
  EXPECT_EQ(wakes[2]->wakes, 1);
}

// Outside a ReleaseAfterReply a release is at once; inside, the outermost
// scope releases the highest sequence asked for when it ends.
TEST(ReleaseAfterReply, HoldsReleasesUntilTheOutermostScopeEnds) {
  FanOut fan_out;
  Recorder a;
  fan_out.subscribe(&a, board_at(0));
  for (std::uint64_t s = 1; s <= 3; ++s) fan_out.publish(change(s));
  ReleaseAfterReply::release(fan_out, 1);
  EXPECT_EQ(fan_out.released(), 1u);
  {
    ReleaseAfterReply outer;
    {
      ReleaseAfterReply inner;
      ReleaseAfterReply::release(fan_out, 3);
      ReleaseAfterReply::release(fan_out, 2);
    }
    EXPECT_EQ(fan_out.released(), 1u) << "released before the reply was out";
  }
  EXPECT_EQ(fan_out.released(), 3u);
  EXPECT_EQ(a.events, (Events{"board@0", "1", "2", "3"}));
}

}  // namespace
