// The display writers on their own, over socketpairs: what a queue gets
// reaches the peer at once, a quiet one gets heartbeats, the last frame
// ends it.
#include "server/display_writers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "io/framing.h"
#include "io/unique_fd.h"
#include "network.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TestSupport::Connection;
using TestSupport::Seconds;

const bool sigpipe_ignored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

// One display: the server's end handed to a writer, the test's end to read.
struct WrittenDisplay {
  explicit WrittenDisplay(DisplayWriters& owner) : writers(owner) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_end.reset(fds[0]);
    peer = std::make_unique<Connection>(Connection::Adopt{fds[1]});
    handle = writers.add(server_end.get(), queue);
  }
  ~WrittenDisplay() { writers.remove(handle); }
  void push(const std::string& text) {
    if (queue->append(std::make_shared<const std::string>(frame_text(text))) ==
        MessageQueue::Appended::WAKE_NEEDED) {
      queue->wake();
    }
  }
  DisplayWriters& writers;
  std::shared_ptr<MessageQueue> queue = std::make_shared<MessageQueue>();
  UniqueFd server_end;
  std::unique_ptr<Connection> peer;
  std::shared_ptr<DisplayWriters::Display> handle;
};

// The wake-up, not the heartbeat's scan a second later, brings a change.
TEST(DisplayWritersConcurrency, WhatTheQueueGetsReachesThePeerAtOnce) {
  DisplayWriters writers(2);
  WrittenDisplay a(writers), b(writers), c(writers);
  std::this_thread::sleep_for(100ms);  // all three idle, their writers asleep
  const auto pushed = Clock::now();
  a.push("DISP_ORDER_UPDATE|1000|DONE");
  c.push("DISP_ORDER_UPDATE|1001|DONE");
  EXPECT_EQ(a.peer->receive(Seconds(2)), "DISP_ORDER_UPDATE|1000|DONE");
  EXPECT_EQ(c.peer->receive(Seconds(2)), "DISP_ORDER_UPDATE|1001|DONE");
  EXPECT_LT(Clock::now() - pushed, 600ms) << "the writer saw the change only at its scan";
  // A burst comes out complete and in order.
  for (int i = 0; i < 500; ++i) b.push("DISP_ITEM_UPDATE|1000|" + std::to_string(i) + "|DONE");
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(b.peer->receive(Seconds(2)), "DISP_ITEM_UPDATE|1000|" + std::to_string(i) + "|DONE");
  }
}

TEST(DisplayWritersConcurrency, QuietDisplayGetsAHeartbeatAboutEverySecond) {
  DisplayWriters writers(1);
  WrittenDisplay display(writers);
  const auto start = Clock::now();
  EXPECT_EQ(display.peer->receive(Seconds(3)), "DISP_HEARTBEAT");
  EXPECT_EQ(display.peer->receive(Seconds(3)), "DISP_HEARTBEAT");
  const auto spent = Clock::now() - start;
  EXPECT_GE(spent, 1900ms);
  EXPECT_LT(spent, 2600ms);
}

TEST(DisplayWritersConcurrency, LastFrameIsWrittenThenTheSocketShutDown) {
  DisplayWriters writers(1);
  WrittenDisplay display(writers);
  display.push("DISP_ORDER_UPDATE|1000|DONE");
  display.queue->append_last(std::make_shared<const std::string>(frame_text("ERROR|server stopping")));
  display.queue->wake();
  EXPECT_EQ(display.peer->receive(Seconds(2)), "DISP_ORDER_UPDATE|1000|DONE");
  EXPECT_EQ(display.peer->receive(Seconds(2)), "ERROR|server stopping");
  EXPECT_TRUE(display.peer->peer_closed(Seconds(2)));
}

}  // namespace
