// The limits that keep hostile and broken peers from costing the server
// without bound: the real server on a free loopback port, each limit with a
// small setting, checked by counts and states.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "network.h"
#include "processes.h"
#include "server_process.h"
#include "waiting.h"

namespace {

using TestSupport::Connection;
using TestSupport::eventually;
using TestSupport::Seconds;
using TestSupport::ServerOptions;
using TestSupport::ServerProcess;

const std::string kCommError = "Error communicating with client: ";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the diagnostics rate limit has let through and counted so far.
struct DiagnosticTally {
  long written = 0;     // lines starting with prefix
  long suppressed = 0;  // the sum of "N diagnostics suppressed"
  long report_lines = 0;
  std::size_t longest = 0;
};

DiagnosticTally tally(const std::string& err, const std::string& prefix) {
  DiagnosticTally t;
  const std::string report = " diagnostics suppressed";
  for (const std::string& line : lines_of(err)) {
    t.longest = std::max(t.longest, line.size());
    if (line.rfind(prefix, 0) == 0) ++t.written;
    const std::size_t at = line.find(report);
    if (at != std::string::npos && at + report.size() == line.size()) {
      t.suppressed += std::stol(line.substr(0, at));
      ++t.report_lines;
    }
  }
  return t;
}

TEST(LimitsEndToEnd, JunkFloodWritesBoundedLinesAndCountsTheRest) {
  ServerOptions options;
  // Every sender must get its diagnostic, however many wait at once.
  options.env = {{"ORDERBOARD_MAX_PENDING_PER_ADDRESS", "1000"}};
  ServerProcess server(options);
  ASSERT_TRUE(server.ready());
  const std::string junk(9990, '#');
  constexpr int kSenders = 300;
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::unique_ptr<Connection>> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.push_back(std::make_unique<Connection>(server.port()));
      ASSERT_TRUE(senders.back()->send_frame(junk));
    }
    for (auto& c : senders) EXPECT_TRUE(c->peer_closed());
  }
  // Every diagnostic is either written or counted in a report line.
  DiagnosticTally t;
  eventually([&] {
    // The start line is the operator's, not the flood's.
    t = tally(TestSupport::without_start_notes(server.stderr_text()), kCommError);
    return t.written + t.suppressed >= kSenders;
  });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(t.written + t.suppressed, kSenders) << server.stderr_text();
  // 20 a second, counting every second the flood and its reporting took.
  EXPECT_LE(t.written, 20 * (static_cast<long>(seconds) + 2));
  EXPECT_LE(t.report_lines, static_cast<long>(seconds) + 2);
  // Only the size of the junk is logged, never the junk itself.
  EXPECT_LT(t.longest, 100u);
  EXPECT_EQ(server.stderr_text().find("####"), std::string::npos);
}

ServerOptions with_env(std::vector<std::pair<std::string, std::string>> env) {
  ServerOptions options;
  options.env = std::move(env);
  return options;
}

std::unique_ptr<Connection> logged_in(const ServerProcess& server, const std::string& mode,
                                      const std::string& source = "") {
  auto c = std::make_unique<Connection>(server.port(), source);
  EXPECT_EQ(c->login(mode, "alice", "secret"), "OK|successful login");
  return c;
}


// --- Login timeout ----------------------------------------------------------

struct UnfinishedLogin {
  std::string name;
  std::vector<std::string> pieces;  // sent one after another, 300 ms apart
};

class LimitsEndToEndLoginTimeout : public ::testing::TestWithParam<UnfinishedLogin> {};

TEST_P(LimitsEndToEndLoginTimeout, ClosesTheConnectionWithoutAReply) {
  ServerProcess server(with_env({{"ORDERBOARD_LOGIN_TIMEOUT", "1"}}));
  ASSERT_TRUE(server.ready());
  Connection c(server.port());
  for (const std::string& piece : GetParam().pieces) {
    if (!c.send_raw(piece)) break;  // closed already
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(c.peer_closed(Seconds(10)));
  EXPECT_EQ(c.receive(Seconds(0)), std::nullopt) << "no reply";
  // A timed-out peer is no error of its own making worth a line.
  auto marker = logged_in(server, "UPDATER");
  EXPECT_EQ(server.stderr_text().find("Error"), std::string::npos) << server.stderr_text();
}

// Trickling a byte at a time buys no time: the deadline is for the whole
// LOGIN, not for each read.
std::vector<std::string> trickle(const std::string& bytes) {
  std::vector<std::string> pieces;
  for (char c : bytes) pieces.push_back(std::string(1, c));
  return pieces;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LimitsEndToEndLoginTimeout,
    ::testing::Values(UnfinishedLogin{"Silent", {}},
                      UnfinishedLogin{"HalfALength", {"00"}},
                      UnfinishedLogin{"TrickledLogin", trickle("0027LOGIN|UPDATER|alice/secret\n")}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(LimitsEndToEnd, LoggedInConnectionsOutliveTheLoginTimeout) {
  ServerProcess server(with_env({{"ORDERBOARD_LOGIN_TIMEOUT", "1"}}));
  ASSERT_TRUE(server.ready());
  auto updater = logged_in(server, "UPDATER");
  auto display = logged_in(server, "DISPLAY");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(updater->request("ORDER_NEW|1,NEW,1:1:NEW:tea:1"), "OK|Created order id 1000");
  std::optional<std::string> change;
  for (int i = 0; i < 5 && (!change || *change == "DISP_HEARTBEAT"); ++i) change = display->receive();
  EXPECT_EQ(change, "DISP_ORDER|1000,NEW,1000:1:NEW:tea:1");
}

// --- Connection caps --------------------------------------------------------

TEST(LimitsEndToEnd, ConnectionBeyondTheCapGetsAnErrorAndIsClosed) {
  ServerProcess server(with_env({{"ORDERBOARD_MAX_CLIENTS", "3"}}));
  ASSERT_TRUE(server.ready());
  auto updater = logged_in(server, "UPDATER");
  auto display = logged_in(server, "DISPLAY");
  auto silent = std::make_unique<Connection>(server.port());
  Connection refused(server.port());
  EXPECT_EQ(refused.receive(), "ERROR|max number of clients reached");
  EXPECT_TRUE(refused.peer_closed());
  // The ones inside the cap go on being served.
  EXPECT_EQ(updater->request("ORDER_NEW|1,NEW,1:1:NEW:tea:1"), "OK|Created order id 1000");
  // A place that comes free can be taken again.
  silent.reset();
  EXPECT_TRUE(eventually([&] {
    Connection again(server.port());
    return again.login("UPDATER", "alice", "secret") == "OK|successful login";
  }));
}

TEST(LimitsEndToEnd, PendingConnectionsPerAddressAreCappedAndOthersStillLogIn) {
  constexpr int kCap = 4;
  ServerProcess server(with_env({{"ORDERBOARD_MAX_PENDING_PER_ADDRESS", std::to_string(kCap)}}));
  ASSERT_TRUE(server.ready());
  std::vector<std::unique_ptr<Connection>> waiting;
  for (int i = 0; i < kCap; ++i) {
    waiting.push_back(std::make_unique<Connection>(server.port(), "127.0.0.2"));
  }
  // A flood beyond the cap is closed at once, without a word.
  for (int i = 0; i < 50; ++i) {
    Connection excess(server.port(), "127.0.0.2");
    EXPECT_TRUE(excess.peer_closed());
    EXPECT_EQ(excess.receive(Seconds(0)), std::nullopt);
  }
  // Another address is not held up by it.
  auto other = logged_in(server, "UPDATER", "127.0.0.1");
  EXPECT_EQ(other->request("ORDER_NEW|1,NEW,1:1:NEW:tea:1"), "OK|Created order id 1000");
  // The waiting ones can still log in, and a login frees a place.
  EXPECT_EQ(waiting[0]->login("UPDATER", "alice", "secret"), "OK|successful login");
  EXPECT_TRUE(eventually([&] {
    auto next = std::make_unique<Connection>(server.port(), "127.0.0.2");
    const bool kept = !next->peer_closed(Seconds(0.2));
    if (kept) waiting.push_back(std::move(next));
    return kept;
  }));
  EXPECT_EQ(waiting.back()->login("DISPLAY", "alice", "secret"), "OK|successful login");
}

// --- Display buffer ---------------------------------------------------------

// GCC says so with macros, clang with __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORDERBOARD_TEST_SANITIZED
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(ORDERBOARD_TEST_SANITIZED)
constexpr bool kSanitized = true;  // their shadow memory and quarantine swamp the figure
#else
constexpr bool kSanitized = false;
#endif

// Reads a display's feed on its own thread until the frame `last` arrives
// (or nothing comes for 20 s), counting the changes.
class ReadingDisplay {
 public:
  ReadingDisplay(std::unique_ptr<Connection> connection, std::string last)
      : c(std::move(connection)), thread([this, last] {
          while (auto frame = c->receive(Seconds(20))) {
            if (*frame == "DISP_HEARTBEAT") continue;
            ++changes;
            if (*frame == last) {
              saw_last = true;
              break;
            }
          }
        }) {}
  ~ReadingDisplay() {
    if (thread.joinable()) thread.join();
  }
  // Waits for the reader to end; the number of changes it got.
  long finish() {
    thread.join();
    return changes;
  }
  bool saw_last = false;

 private:
  std::unique_ptr<Connection> c;
  long changes = 0;
  std::thread thread;
};

TEST(LimitsEndToEnd, DisplayThatStopsReadingIsDroppedAtItsBufferLimit) {
  constexpr long kLimit = 4L * 1024 * 1024;
  constexpr int kOrders = 6000;  // about 60 MB of DISP_ORDER frames
  ServerProcess server(with_env({{"ORDERBOARD_DISPLAY_BUFFER", std::to_string(kLimit)}}));
  ASSERT_TRUE(server.ready());
  auto updater = logged_in(server, "UPDATER");
  auto stalled = logged_in(server, "DISPLAY");  // reads its login reply, then nothing
  const int last_id = 1000 + kOrders - 1;
  ReadingDisplay reading(logged_in(server, "DISPLAY"),
                         "DISP_ORDER_UPDATE|" + std::to_string(last_id) + "|DELIVERED");
  const long peak_before = server.memory_kib("VmHWM");

  const std::string description(9900, 'x');
  for (int id = 1000; id <= last_id; ++id) {
    const std::string n = std::to_string(id);
    ASSERT_EQ(updater->request("ORDER_NEW|1,NEW,1:1:NEW:" + description + ":1"),
              "OK|Created order id " + n);
    ASSERT_EQ(updater->request("ITEM_UPDATE|" + n + "|1|IN_PROGRESS"), "OK|successful item update");
    ASSERT_EQ(updater->request("ITEM_UPDATE|" + n + "|1|DONE"), "OK|successful item update");
    ASSERT_EQ(updater->request("ORDER_UPDATE|" + n + "|DELIVERED"), "OK|Order " + n + " delivered");
  }
  // The reading display got every change: six per order.
  EXPECT_EQ(reading.finish(), 6L * kOrders);
  EXPECT_TRUE(reading.saw_last);
  // The stalled one was cut off, said so, and its queue went with it.
  EXPECT_TRUE(server.wait_for_stderr(" disconnected: more than " + std::to_string(kLimit) +
                                     " bytes of changes waiting"))
      << server.stderr_text();
  EXPECT_TRUE(stalled->peer_closed(Seconds(20)));
  if (!kSanitized) {
    const long grown_kib = server.memory_kib("VmHWM") - peak_before;
    EXPECT_LT(grown_kib, 2 * kLimit / 1024 + 8 * 1024) << "peak grew by " << grown_kib << " KiB";
  }
  // Reconnecting starts from a snapshot: nothing is open any more.
  auto again = logged_in(server, "DISPLAY");
  EXPECT_EQ(again->receive(), "DISP_HEARTBEAT");
}

// A board larger than the buffer and than the sockets take: a display that
// logs in and never reads it is dropped at the next change, like one that
// stops reading its changes; and stalled displays share the one encoding
// of the board instead of each holding a copy.
TEST(LimitsEndToEnd, DisplayThatNeverReadsItsSnapshotIsDroppedAtItsBufferLimit) {
  constexpr long kLimit = 4L * 1024 * 1024;
  constexpr int kOrders = 3000;  // about 30 MB of DISP_ORDER frames
  constexpr int kStalled = 8;
  ServerProcess server(with_env({{"ORDERBOARD_DISPLAY_BUFFER", std::to_string(kLimit)}}));
  ASSERT_TRUE(server.ready());
  auto updater = logged_in(server, "UPDATER");
  const std::string description(9900, 'x');
  for (int id = 1000; id < 1000 + kOrders; ++id) {
    ASSERT_EQ(updater->request("ORDER_NEW|1,NEW,1:1:NEW:" + description + ":1"),
              "OK|Created order id " + std::to_string(id));
  }
  const long peak_before = server.memory_kib("VmHWM");
  std::vector<std::unique_ptr<Connection>> stalled;
  for (int i = 0; i < kStalled; ++i) stalled.push_back(logged_in(server, "DISPLAY"));
  // Changes until every one of them has been dropped for its buffer: the
  // first change after its writer has taken the board passes the limit.
  const std::string dropped =
      " disconnected: more than " + std::to_string(kLimit) + " bytes of changes waiting";
  const auto dropped_count = [&] {
    const std::string log = server.stderr_text();
    int n = 0;
    for (auto at = log.find(dropped); at != std::string::npos; at = log.find(dropped, at + 1)) ++n;
    return n;
  };
  for (int k = 0; k < 100 && dropped_count() < kStalled; ++k) {
    const std::string id = std::to_string(1000 + k);
    ASSERT_EQ(updater->request("ITEM_UPDATE|" + id + "|1|IN_PROGRESS"), "OK|successful item update");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(dropped_count(), kStalled) << server.stderr_text();
  for (const auto& display : stalled) EXPECT_TRUE(display->peer_closed(Seconds(20)));
  if (!kSanitized) {
    // One encoding of the 30 MB board for all of them, not one each.
    const long grown_kib = server.memory_kib("VmHWM") - peak_before;
    EXPECT_LT(grown_kib, 3 * 30 * 1024) << "peak grew by " << grown_kib << " KiB";
  }
}

// --- Client side --------------------------------------------------------------

// A server that accepts but never answers (stuck, or flooded) must not keep
// the updater waiting for its login reply forever.
TEST(LimitsEndToEnd, UpdaterGivesUpOnALoginReplyThatNeverComes) {
  TestSupport::LoopbackListener listener;
  TestSupport::ChildOptions options;
  options.argv = {TestSupport::binary_path("updater"), "127.0.0.1", listener.port_text()};
  options.stdin_text = "alice\nsecret\n";
  TestSupport::ChildProcess updater(options);
  UniqueFd accepted = listener.accept();
  ASSERT_TRUE(accepted.valid());
  EXPECT_EQ(updater.wait_exit(Seconds(30)), 1);
  EXPECT_NE(updater.stderr_text().find("Error: no reply from server\n"), std::string::npos)
      << updater.stderr_text();
}

struct SilentServerCase {
  std::string name;
  std::vector<std::string> options;  // of the display
  int status;                        // -1: still running, retrying
  std::string output;                // expected on stdout or stderr
};

class LimitsEndToEndDisplayLoginReply : public ::testing::TestWithParam<SilentServerCase> {};

// The display gives up on a login reply after 10 s too: with --once it
// ends, otherwise it tries again.
TEST_P(LimitsEndToEndDisplayLoginReply, GivesUpOnALoginReplyThatNeverComes) {
  const SilentServerCase& c = GetParam();
  TestSupport::LoopbackListener listener;
  TestSupport::ChildOptions options;
  options.argv = {TestSupport::binary_path("display")};
  options.argv.insert(options.argv.end(), c.options.begin(), c.options.end());
  options.argv.push_back("127.0.0.1");
  options.argv.push_back(listener.port_text());
  options.stdin_text = "alice\nsecret\n";
  TestSupport::ChildProcess display(options);
  UniqueFd first = listener.accept(Seconds(20));
  ASSERT_TRUE(first.valid());
  if (c.status >= 0) {
    EXPECT_EQ(display.wait_exit(Seconds(30)), c.status);
    EXPECT_NE(display.stderr_text().find(c.output), std::string::npos) << display.stderr_text();
  } else {
    EXPECT_TRUE(display.wait_for_stdout(c.output, Seconds(30))) << display.stdout_text();
    UniqueFd second = listener.accept(Seconds(20));
    EXPECT_TRUE(second.valid()) << "no second attempt";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LimitsEndToEndDisplayLoginReply,
    ::testing::Values(SilentServerCase{"Once", {"--log", "--once"}, 1,
                                       "Error: no reply from server\n"},
                      SilentServerCase{"Retrying", {"--log"}, -1,
                                       "waiting for server: no reply from server"}),
    [](const auto& param_info) { return param_info.param.name; });

// --- Password guessing ---------------------------------------------------------

// However many connections one address opens, its wrong guesses beyond the
// first ten are let through at about 20 a second; another address logs in
// meanwhile, and every attempt leaves its audit line.
TEST(LimitsEndToEnd, WrongPasswordsFromOneAddressAreHeldToTheGuessRate) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  constexpr int kGuessers = 8;
  std::atomic<bool> stop{false};
  std::atomic<long> refused{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> guessers;
  for (int g = 0; g < kGuessers; ++g) {
    guessers.emplace_back([&, g] {
      for (int i = 0; !stop; ++i) {
        Connection c(server.port(), "127.0.0.2", Seconds(5));
        const auto reply = c.login("UPDATER", "alice", "guess" + std::to_string(g * 100000 + i));
        if (reply == "ERROR|invalid username/password") ++refused;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto other = logged_in(server, "UPDATER", "127.0.0.1");
  EXPECT_EQ(other->request("ORDER_NEW|1,NEW,1:1:NEW:tea:1"), "OK|Created order id 1000");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  for (auto& t : guessers) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Ten free, then one per 50 ms; one more turn per guesser may be under
  // way when the clock is read.
  EXPECT_LE(refused.load(), 10 + static_cast<long>(20 * seconds) + kGuessers);
  EXPECT_GE(refused.load(), 10);
  const std::vector<std::string> audit = TestSupport::audit_lines_so_far(server);
  long from_guessers = 0;
  for (const std::string& line : audit) {
    if (line.rfind("login refused: user alice, mode UPDATER, from 127.0.0.2:", 0) == 0) {
      ++from_guessers;
    }
    EXPECT_EQ(line.find("guess"), std::string::npos) << line;
  }
  // Refused lines may be held back by the diagnostics rate, never invented.
  EXPECT_LE(from_guessers, refused.load());
  EXPECT_GE(from_guessers, 1);
}

}  // namespace
