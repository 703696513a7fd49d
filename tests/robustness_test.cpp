// The real server against peers that stall, idle, flood or send garbage:
// one peer must never be able to hurt the others, the order table or the
// secrets. Every wait is bounded; all traffic is on loopback.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exceptions.h"
#include "message.h"
#include "network.h"
#include "server_process.h"
#include "waiting.h"
#include "wire/codec.h"

using namespace TestSupport;

namespace {

using Clock = std::chrono::steady_clock;

// Distinctive, so that it can be searched for in everything the server says.
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "Tr0ub4dor-and-3";

ServerOptions server_options() {
  ServerOptions options;
  options.accounts = {{kUser, kPassword}};
  return options;
}

bool thread_count_becomes(const ServerProcess& server, int expected, Seconds timeout) {
  return eventually([&] { return server.thread_count() == expected; }, timeout);
}

// A connection logged in with the account, or null after a test failure.
std::unique_ptr<Connection> logged_in(const ServerProcess& server, const std::string& mode) {
  auto connection = std::make_unique<Connection>(server.port());
  if (!connection->connected()) return nullptr;
  const auto reply = connection->login(mode, kUser, kPassword);
  EXPECT_EQ(reply, std::optional<std::string>("OK|successful login")) << mode;
  if (reply != "OK|successful login") return nullptr;
  return connection;
}

// The soft descriptor limit of this process raised to at least wanted, if
// the hard limit allows.
bool allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// User plus system CPU time of a process, from /proc/<pid>/stat.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends at the last ')': state is
  // the first of them, utime the 12th and stime the 13th.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The diagnostics in log that the rate limit held back: each "N
// diagnostics suppressed" line counts N.
std::size_t held_back_count(const std::string& log) {
  const std::string marker = " diagnostics suppressed";
  std::size_t held = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > marker.size() &&
        line.compare(line.size() - marker.size(), marker.size(), marker) == 0) {
      held += std::stoul(line.substr(0, line.size() - marker.size()));
    }
  }
  return held;
}

// --- A display that never reads ----------------------------------------------

// One order's life: created with one item whose description makes its
// DISP_ORDER about 8 KB, advanced twice, delivered (unless kept open); the
// requests and the display messages each causes.
struct OrderScript {
  std::vector<std::string> requests;
  std::vector<std::string> replies;
  std::vector<std::string> display;
};

OrderScript order_script(int id, bool deliver) {
  const std::string n = std::to_string(id);
  const std::string item = ":1:NEW:" + std::string(8000, 'x') + ":1";
  OrderScript script;
  script.requests = {"ORDER_NEW|1,NEW,1" + item};
  script.replies = {"OK|Created order id " + n};
  script.display = {"DISP_ORDER|" + n + ",NEW," + n + item};
  if (!deliver) return script;
  script.requests.insert(script.requests.end(),
                         {"ITEM_UPDATE|" + n + "|1|IN_PROGRESS", "ITEM_UPDATE|" + n + "|1|DONE",
                          "ORDER_UPDATE|" + n + "|DELIVERED"});
  script.replies.insert(
      script.replies.end(),
      {"OK|successful item update", "OK|successful item update", "OK|Order " + n + " delivered"});
  script.display.insert(
      script.display.end(),
      {"DISP_ITEM_UPDATE|" + n + "|1|IN_PROGRESS", "DISP_ORDER_UPDATE|" + n + "|IN_PROGRESS",
       "DISP_ITEM_UPDATE|" + n + "|1|DONE", "DISP_ORDER_UPDATE|" + n + "|DONE",
       "DISP_ORDER_UPDATE|" + n + "|DELIVERED"});
  return script;
}

TEST(StalledDisplay, IsDroppedWhileUpdatersAndOtherDisplaysGetEverything) {
  // 1,250 delivered orders and 10 left open: 5,010 changes, about 10 MB of
  // DISP_ORDER, far more than the socket buffers of the stalled display hold.
  constexpr int kDelivered = 1250;
  constexpr int kOpen = 10;
  std::vector<OrderScript> scripts;
  std::vector<std::string> feed;
  for (int i = 0; i < kDelivered + kOpen; ++i) {
    scripts.push_back(order_script(1000 + i, i < kDelivered));
    feed.insert(feed.end(), scripts.back().display.begin(), scripts.back().display.end());
  }

  ServerProcess server(server_options());
  ASSERT_TRUE(server.ready());
  const int idle_threads = settled_thread_count(server);
  auto updater = logged_in(server, "UPDATER");
  auto stalled = logged_in(server, "DISPLAY");  // reads its login reply, then nothing
  const std::string last = feed.back();
  auto reader = logged_in(server, "DISPLAY");
  ASSERT_TRUE(updater && stalled && reader);
  DisplayFeed reading(
      std::move(reader), [&](const std::string& m) { return m == last; }, Seconds(120));
  ASSERT_EQ(server.thread_count(), idle_threads + 3);

  for (const OrderScript& script : scripts) {
    for (std::size_t i = 0; i < script.requests.size(); ++i) {
      ASSERT_EQ(updater->request(script.requests[i]), script.replies[i]);
    }
  }
  EXPECT_EQ(first_difference(reading.wait(), feed), "");

  // Each write to it fails after 10 s without progress. While its kernel
  // squeezes its full receive queue a little more room appears, and a write
  // that made some progress starts the next one with a fresh 10 s: about
  // 30 s in all on Linux.
  EXPECT_TRUE(thread_count_becomes(server, idle_threads + 2, Seconds(60)))
      << "threads: " << server.thread_count();
  // What reached the stalled display is the feed, in order, cut off.
  std::vector<std::string> stalled_got;
  for (std::size_t i = 0; i <= feed.size(); ++i) {
    auto message = stalled->receive(Seconds(2));
    if (!message) break;
    if (*message != "DISP_HEARTBEAT") stalled_got.push_back(*message);
  }
  EXPECT_TRUE(stalled->peer_closed(Seconds(5)));
  ASSERT_LT(stalled_got.size(), feed.size());
  EXPECT_EQ(first_difference(stalled_got, {feed.begin(), feed.begin() + stalled_got.size()}), "");

  // Reconnecting gets a fresh snapshot: the open orders, oldest first.
  auto again = logged_in(server, "DISPLAY");
  ASSERT_TRUE(again);
  for (int i = kDelivered; i < kDelivered + kOpen; ++i) {
    EXPECT_EQ(again->receive(), scripts[static_cast<std::size_t>(i)].display.front());
  }

  updater.reset();
  stalled.reset();
  again.reset();
  reading.close();
  EXPECT_TRUE(thread_count_becomes(server, idle_threads, Seconds(10)))
      << "threads: " << server.thread_count();
}

// --- Idle and excess connections -----------------------------------------------

TEST(IdleConnections, AThousandThatNeverLogInDelayNoUpdater) {
  constexpr int kIdle = 1000;
  if (!allow_descriptors(kIdle + 200)) GTEST_SKIP() << "too few descriptors for this test";
  ServerOptions options = server_options();
  // All of them come from one address; the per-address cap has its own test.
  options.env.push_back({"ORDERBOARD_MAX_PENDING_PER_ADDRESS", std::to_string(2 * kIdle)});
  ServerProcess server(options);
  ASSERT_TRUE(server.ready());
  const int idle_threads = settled_thread_count(server);

  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Connection>(server.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  EXPECT_TRUE(thread_count_becomes(server, idle_threads + kIdle, Seconds(30)))
      << "threads: " << server.thread_count();

  auto updater = logged_in(server, "UPDATER");
  ASSERT_TRUE(updater);
  EXPECT_EQ(updater->request("ORDER_NEW|1,NEW,1:1:NEW:tea:1"), "OK|Created order id 1000");

  idle.clear();
  EXPECT_TRUE(thread_count_becomes(server, idle_threads + 1, Seconds(30)))
      << "threads: " << server.thread_count();
  EXPECT_EQ(updater->request("ITEM_UPDATE|1000|1|IN_PROGRESS"), "OK|successful item update");
}

TEST(DescriptorLimit, ServerOutOfDescriptorsNeitherSpinsNorStopsServing) {
  ServerOptions options = server_options();
  options.prefix = {"prlimit", "--nofile=64:64"};
  ServerProcess server(options);
  ASSERT_TRUE(server.ready());
  auto updater = logged_in(server, "UPDATER");
  ASSERT_TRUE(updater);

  // More than the 64 descriptors: the kernel completes every handshake, the
  // server can accept only some.
  std::vector<std::unique_ptr<Connection>> flood;
  for (int i = 0; i < 100; ++i) {
    flood.push_back(std::make_unique<Connection>(server.port()));
    ASSERT_TRUE(flood.back()->connected());
  }
  ASSERT_TRUE(server.wait_for_stderr("accept failed: Too many open files"));

  // Every failed accept reports, written or held back by the rate limit.
  const auto reports_so_far = [&server] {
    const std::string log = server.stderr_text();
    return count_of(log, "accept failed: ") + held_back_count(log);
  };
  const std::size_t reports_before = reports_so_far();
  const double cpu_before = cpu_seconds(server.pid());
  const auto start = Clock::now();
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(updater->request("ORDER_UPDATE|" + std::to_string(1000 + i) + "|DELIVERED"),
              "ERROR|No order with id " + std::to_string(1000 + i));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds(server.pid()) - cpu_before;
  const std::size_t reports = reports_so_far() - reports_before;
  EXPECT_LT(cpu, wall / 2) << "the accept loop spins";
  // A spinning loop fails its accept thousands of times a second; one that
  // pauses 100 ms, about ten. (The written lines alone could not tell: the
  // rate limit keeps them under kDiagnosticsPerSecond, spinning or not.)
  EXPECT_LT(static_cast<double>(reports), 30 * wall) << reports << " reports in " << wall << " s";

  flood.clear();
  Connection newcomer(server.port());
  EXPECT_EQ(newcomer.request(std::string("LOGIN|UPDATER|") + kUser + "/" + kPassword, Seconds(15)),
            "OK|successful login");
  EXPECT_EQ(updater->request("ORDER_NEW|1,NEW,1:1:NEW:tea:1"), "OK|Created order id 1000");
}

}  // namespace
