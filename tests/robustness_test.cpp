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
#include "test_support.h"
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

// The id in "OK|Created order id N", or -1.
int created_id(const std::optional<std::string>& reply) {
  const std::string prefix = "OK|Created order id ";
  if (!reply || reply->rfind(prefix, 0) != 0) return -1;
  return std::stoi(reply->substr(prefix.size()));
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

// "" when got equals want, else where they first differ (lines cut short:
// some are 8 KB long).
std::string first_difference(const std::vector<std::string>& got,
                             const std::vector<std::string>& want) {
  const std::size_t common = std::min(got.size(), want.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (got[i] != want[i]) {
      return "message " + std::to_string(i) + " is " + got[i].substr(0, 80) + " instead of " +
             want[i].substr(0, 80);
    }
  }
  if (got.size() == want.size()) return "";
  return std::to_string(got.size()) + " messages instead of " + std::to_string(want.size());
}

std::string frame(const std::string& data) {
  char length[8];
  std::snprintf(length, sizeof length, "%04zu", data.size() + 1);
  return length + data + "\n";
}

// A display logged in on the calling thread (so it is registered before
// anything the caller does next), whose feed a thread of its own then
// collects, heartbeats left out, until stop_at says so, the connection
// closes or the timeout passes.
class DisplayFeed {
 public:
  DisplayFeed(const ServerProcess& server, std::function<bool(const std::string&)> stop_at,
              Seconds timeout)
      : connection(logged_in(server, "DISPLAY")) {
    if (!connection) return;
    reader = std::thread([this, stop_at, timeout] {
      const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
      while (Clock::now() < deadline) {
        auto message = connection->receive(Seconds(10));
        if (!message) break;
        if (*message == "DISP_HEARTBEAT") continue;
        changes.push_back(*message);
        if (stop_at(*message)) break;
      }
    });
  }
  ~DisplayFeed() { wait(); }

  bool ready() const { return connection != nullptr; }

  // Everything collected, once the reader has stopped.
  const std::vector<std::string>& wait() {
    if (reader.joinable()) reader.join();
    return changes;
  }

  // Waits for the reader, then hangs up.
  void close() {
    wait();
    connection.reset();
  }

 private:
  std::unique_ptr<Connection> connection;
  std::vector<std::string> changes;
  std::thread reader;
};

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
  DisplayFeed reading(
      server, [&](const std::string& m) { return m == last; }, Seconds(120));
  ASSERT_TRUE(updater && stalled && reading.ready());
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

  const std::size_t reports_before = count_of(server.stderr_text(), "accept failed: ");
  const double cpu_before = cpu_seconds(server.pid());
  const auto start = Clock::now();
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(updater->request("ORDER_UPDATE|" + std::to_string(1000 + i) + "|DELIVERED"),
              "ERROR|No order with id " + std::to_string(1000 + i));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds(server.pid()) - cpu_before;
  const std::size_t reports = count_of(server.stderr_text(), "accept failed: ") - reports_before;
  EXPECT_LT(cpu, wall / 2) << "the accept loop spins";
  // A spinning loop reports thousands of times a second; one that pauses
  // 100 ms, about ten.
  EXPECT_LT(static_cast<double>(reports), 30 * wall) << reports << " reports in " << wall << " s";

  flood.clear();
  Connection newcomer(server.port());
  EXPECT_EQ(newcomer.request(std::string("LOGIN|UPDATER|") + kUser + "/" + kPassword, Seconds(15)),
            "OK|successful login");
  EXPECT_EQ(updater->request("ORDER_NEW|1,NEW,1:1:NEW:tea:1"), "OK|Created order id 1000");
}

// --- Malformed byte streams ----------------------------------------------------

struct MalformedStream {
  const char* name;
  bool login_first;    // log in as an updater before sending bytes
  std::string bytes;   // what the peer sends
  bool end_of_stream;  // then shuts down its writing side
  std::string logged;  // the one diagnostic line it causes, "" for none
};

// A connection whose first message breaks the protocol; its diagnostic
// marks a point in standard error that everything before it has passed.
const char kMarkerLine[] =
    "Error communicating with client: client did not send LOGIN as first message";

// Waits (bounded) for the start-up note the server writes when the hard
// descriptor limit it inherits from us is low, so that the note is not taken
// for output of the case.
void wait_for_limit_warning(ServerProcess& server) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY ||
      limit.rlim_max >= 16384) {
    return;
  }
  EXPECT_TRUE(server.wait_for_stderr("wanted; fewer connections can be served\n"))
      << server.stderr_text();
}

void PrintTo(const MalformedStream& stream, std::ostream* os) {
  *os << stream.name;
}

class MalformedStreams : public testing::TestWithParam<MalformedStream> {};

TEST_P(MalformedStreams, EndOnlyTheirOwnConnectionWithTheDocumentedDiagnostic) {
  const MalformedStream& stream = GetParam();
  ServerProcess server(server_options());
  ASSERT_TRUE(server.ready());
  wait_for_limit_warning(server);
  auto bystander = logged_in(server, "UPDATER");
  ASSERT_TRUE(bystander);
  EXPECT_EQ(bystander->request("ORDER_NEW|1,NEW,1:1:NEW:tea:1"), "OK|Created order id 1000");
  const std::string stderr_before = server.stderr_text();

  auto peer = stream.login_first ? logged_in(server, "UPDATER")
                                 : std::make_unique<Connection>(server.port());
  ASSERT_TRUE(peer && peer->connected());
  peer->send_raw(stream.bytes);  // may fail half-way once the server hangs up
  if (stream.end_of_stream) ::shutdown(peer->fd(), SHUT_WR);
  EXPECT_TRUE(peer->peer_closed(Seconds(10))) << "the server kept the connection";
  EXPECT_EQ(peer->receive(Seconds(0)), std::nullopt) << "a malformed stream got a reply";

  EXPECT_EQ(bystander->request("ITEM_UPDATE|1000|1|IN_PROGRESS"), "OK|successful item update");
  Connection marker(server.port());
  marker.send_frame("QUIT|bye");
  ASSERT_TRUE(server.wait_for_stderr(kMarkerLine));
  const std::string logged = server.stderr_text().substr(stderr_before.size());
  EXPECT_EQ(logged, (stream.logged.empty() ? "" : stream.logged + "\n") + kMarkerLine + "\n");
}

const std::string kGarbage = [] {
  std::string text;
  while (text.size() < 256 * 1024) text += "garbage, and more garbage; ";
  return text;
}();

const std::string kComm = "Error communicating with client: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedStreams,
    testing::Values(
        MalformedStream{"NonDigitLength", false, "12a4QUIT|bye\n", false, ""},
        MalformedStream{"SignedLength", false, "+008QUIT|bye\n", false, ""},
        MalformedStream{"BlankInLength", false, " 009QUIT|bye\n", false, ""},
        MalformedStream{"ZeroLength", false, "0000\n", false, ""},
        MalformedStream{"LengthLongerThanWhatFollows", false, "0050QUIT|bye\n", true, ""},
        MalformedStream{"EndlessGarbage", false, kGarbage, false, ""},
        MalformedStream{"NulInLength", false, std::string("00") + '\0' + "9QUIT|bye\n", false, ""},
        MalformedStream{"FrameCutOffMidway", false, "0009QUI", true, ""},
        MalformedStream{"NoNewlineWhereTheFrameEnds", false, "0009QUIT|byeX", false, ""},
        MalformedStream{"NulInMessageType", false, frame(std::string("QU\0IT\x01|bye", 10)), false,
                        kComm + "invalid message type (6 bytes)"},
        MalformedStream{"NewlineAndEscapeInMessageType", false, frame("QU\nIT\x1b[2J|bye"), false,
                        kComm + "invalid message type (9 bytes)"},
        MalformedStream{"EmptyFirstFrame", false, frame(""), false, kComm + "empty message"},
        MalformedStream{"LoginWithPasswordButWrongMode", false,
                        frame(std::string("LOGIN|ADMIN|") + kUser + "/" + kPassword), false,
                        kComm + "invalid client mode in LOGIN message"},
        MalformedStream{"GarbageAfterLogin", true, kGarbage, false, ""},
        MalformedStream{"BadIntegerAfterLogin", true, frame("ITEM_UPDATE|x|1|NEW"), false,
                        kComm + "invalid int value in encoded message"},
        MalformedStream{"DisplayMessageFromUpdater", true, frame("DISP_HEARTBEAT"), false,
                        kComm + "Unexpected DISP_HEARTBEAT message sent by updater client"},
        MalformedStream{"RequestCutOffAfterLogin", true, "0031ITEM_UPDATE|1000", true, ""}),
    [](const testing::TestParamInfo<MalformedStream>& param) { return param.param.name; });

// --- Secrets -------------------------------------------------------------------

struct LoginAttempt {
  const char* name;
  std::string bytes;    // everything the peer sends
  std::string replies;  // every reply frame's data, each followed by "\n"
};

void PrintTo(const LoginAttempt& attempt, std::ostream* os) {
  *os << attempt.name;
}

class LoginSecrets : public testing::TestWithParam<LoginAttempt> {};

TEST_P(LoginSecrets, PasswordNeverShowsOnStandardErrorOrInAReply) {
  const LoginAttempt& attempt = GetParam();
  ServerProcess server(server_options());
  ASSERT_TRUE(server.ready());

  Connection peer(server.port());
  ASSERT_TRUE(peer.connected());
  peer.send_raw(attempt.bytes);
  ::shutdown(peer.fd(), SHUT_WR);
  std::string replies;
  while (auto reply = peer.receive(Seconds(5))) replies += *reply + "\n";
  EXPECT_TRUE(peer.peer_closed(Seconds(5)));
  EXPECT_EQ(replies, attempt.replies);

  Connection marker(server.port());
  marker.send_frame("QUIT|bye");
  ASSERT_TRUE(server.wait_for_stderr(kMarkerLine));
  EXPECT_EQ(replies.find(kPassword), std::string::npos) << replies;
  EXPECT_EQ(server.stderr_text().find(kPassword), std::string::npos) << server.stderr_text();
}

const std::string kRight = std::string(kUser) + "/" + kPassword;
const std::string kRefused = "ERROR|invalid username/password\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginSecrets,
    testing::Values(
        LoginAttempt{"OtherUser", frame(std::string("LOGIN|UPDATER|bob/") + kPassword), kRefused},
        LoginAttempt{"UserInOtherCase", frame(std::string("LOGIN|UPDATER|Alice/") + kPassword),
                     kRefused},
        LoginAttempt{"TrailingBlank", frame("LOGIN|DISPLAY|" + kRight + " "), kRefused},
        LoginAttempt{"PasswordWithoutUser", frame(std::string("LOGIN|UPDATER|") + kPassword),
                     kRefused},
        LoginAttempt{"PasswordAsUserAndPassword",
                     frame(std::string("LOGIN|UPDATER|") + kPassword + "/" + kPassword), kRefused},
        LoginAttempt{"WrongMode", frame("LOGIN|ADMIN|" + kRight), ""},
        LoginAttempt{"ExtraField", frame("LOGIN|UPDATER|" + kRight + "|more"), ""},
        LoginAttempt{"MisspelledType", frame("LOGON|UPDATER|" + kRight), ""},
        LoginAttempt{"CredentialsWithoutLoginPrefix", frame(kRight), ""},
        LoginAttempt{"PasswordAsOrderStatus", frame("ORDER_NEW|1," + std::string(kPassword) + ",1:1:NEW:a:1"), ""},
        LoginAttempt{"QuitCarryingThePassword", frame("QUIT|" + kRight), ""},
        LoginAttempt{"PasswordWithOneCharacterMore",
                     frame("LOGIN|UPDATER|" + kRight + "x") + frame("LOGIN|UPDATER|" + kRight),
                     kRefused},
        LoginAttempt{"SecondLoginAfterALogin",
                     frame("LOGIN|UPDATER|" + kRight) + frame("LOGIN|UPDATER|" + kRight),
                     "OK|successful login\n"},
        LoginAttempt{"FrameShorterThanTheLogin", "0012LOGIN|UPDATER|" + kRight + "\n", ""},
        LoginAttempt{"LoginCutOff", "0099LOGIN|UPDATER|" + kRight, ""}),
    [](const testing::TestParamInfo<LoginAttempt>& param) { return param.param.name; });

// --- Many updaters and displays at once ------------------------------------------

// What one order goes through: created with two items, then the first
// `steps` of: item 1 starts, item 2 starts, item 1 done, item 2 done,
// delivered.
struct OrderPlan {
  int id = -1;
  int steps = 0;
};

constexpr int kMaxSteps = 5;

std::string item_text(int id, int item, const std::string& status) {
  return std::to_string(id) + ":" + std::to_string(item) + ":" + status + ":dish " +
         std::to_string(item) + ":" + std::to_string(item);
}

// The display messages of an order's life, in order.
std::vector<std::string> plan_feed(const OrderPlan& plan) {
  const std::string n = std::to_string(plan.id);
  std::vector<std::string> feed = {"DISP_ORDER|" + n + ",NEW," + item_text(plan.id, 1, "NEW") +
                                   ";" + item_text(plan.id, 2, "NEW")};
  const std::vector<std::vector<std::string>> step_feeds = {
      {"DISP_ITEM_UPDATE|" + n + "|1|IN_PROGRESS", "DISP_ORDER_UPDATE|" + n + "|IN_PROGRESS"},
      {"DISP_ITEM_UPDATE|" + n + "|2|IN_PROGRESS"},
      {"DISP_ITEM_UPDATE|" + n + "|1|DONE"},
      {"DISP_ITEM_UPDATE|" + n + "|2|DONE", "DISP_ORDER_UPDATE|" + n + "|DONE"},
      {"DISP_ORDER_UPDATE|" + n + "|DELIVERED"}};
  for (int s = 0; s < plan.steps; ++s) {
    feed.insert(feed.end(), step_feeds[s].begin(), step_feeds[s].end());
  }
  return feed;
}

// The order a display message is about, or -1 if it does not decode.
int order_of(const std::string& line) {
  Message message;
  try {
    Wire::decode(line, message);
  } catch (const InvalidMessage&) {
    return -1;
  }
  return message.get_order() ? message.get_order()->get_order_id() : message.get_order_id();
}

// An open order as a display sees it: "STATUS item:STATUS item:STATUS".
using BoardView = std::map<int, std::string>;

std::string order_state(const Order& order) {
  std::string state = std::to_string(static_cast<int>(order.get_status()));
  for (const auto& item : order.get_items()) {
    state += " " + std::to_string(item->get_item_id()) + ":" +
             std::to_string(static_cast<int>(item->get_status()));
  }
  return state;
}

// The board a display's feed builds; a message that does not fit (unknown
// order or item, undecodable line) is a test failure.
BoardView rebuild(const std::vector<std::string>& feed) {
  std::map<int, std::shared_ptr<Order>> orders;
  for (const std::string& line : feed) {
    Message message;
    try {
      Wire::decode(line, message);
    } catch (const InvalidMessage& e) {
      ADD_FAILURE() << "undecodable display message " << line << ": " << e.what();
      continue;
    }
    const int id = message.get_order_id();
    switch (message.get_type()) {
      case MessageType::DISP_ORDER:
        EXPECT_TRUE(orders.emplace(message.get_order()->get_order_id(), message.get_order()).second)
            << "order announced twice: " << line;
        break;
      case MessageType::DISP_ITEM_UPDATE: {
        if (orders.count(id) == 0) {
          ADD_FAILURE() << "update of an unknown order: " << line;
          break;
        }
        for (const auto& item : orders[id]->get_items()) {
          if (item->get_item_id() == message.get_item_id())
            item->set_status(message.get_item_status());
        }
        break;
      }
      case MessageType::DISP_ORDER_UPDATE:
        if (orders.count(id) == 0) {
          ADD_FAILURE() << "update of an unknown order: " << line;
        } else if (message.get_order_status() == OrderStatus::DELIVERED) {
          orders.erase(id);
        } else {
          orders[id]->set_status(message.get_order_status());
        }
        break;
      default:
        ADD_FAILURE() << "not a display message: " << line;
    }
  }
  BoardView view;
  for (const auto& [id, order] : orders) view[id] = order_state(*order);
  return view;
}

BoardView final_board(const std::vector<OrderPlan>& plans) {
  static const char* const kStates[] = {"1 1:1 2:1", "2 1:2 2:1", "2 1:2 2:2", "2 1:3 2:2",
                                        "3 1:3 2:3"};
  BoardView view;
  for (const OrderPlan& plan : plans) {
    if (plan.steps < kMaxSteps) view[plan.id] = kStates[plan.steps];
  }
  return view;
}

// Runs one updater's share: every order created, taken through its steps,
// with one refused step for every third order. Returns the plans, with the
// ids the server gave; a wrong reply is a test failure.
std::vector<OrderPlan> run_updater(const ServerProcess& server, int orders, int offset,
                                   std::atomic<int>& requests_done) {
  std::vector<OrderPlan> plans;
  auto updater = logged_in(server, "UPDATER");
  if (!updater) return plans;
  for (int j = 0; j < orders; ++j) {
    OrderPlan plan;
    plan.steps = (j + offset) % (kMaxSteps + 1);
    plan.id = created_id(updater->request("ORDER_NEW|1,NEW," + item_text(1, 1, "NEW") + ";" +
                                          item_text(1, 2, "NEW")));
    if (plan.id < 0) {
      ADD_FAILURE() << "order not created";
      return plans;
    }
    const std::string n = std::to_string(plan.id);
    if (j % 3 == 0) {
      EXPECT_EQ(updater->request("ITEM_UPDATE|" + n + "|1|DONE"),
                "ERROR|Invalid item status update from NEW to DONE");
    }
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"ITEM_UPDATE|" + n + "|1|IN_PROGRESS", "OK|successful item update"},
        {"ITEM_UPDATE|" + n + "|2|IN_PROGRESS", "OK|successful item update"},
        {"ITEM_UPDATE|" + n + "|1|DONE", "OK|successful item update"},
        {"ITEM_UPDATE|" + n + "|2|DONE", "OK|successful item update"},
        {"ORDER_UPDATE|" + n + "|DELIVERED", "OK|Order " + n + " delivered"}};
    for (int s = 0; s < plan.steps; ++s) {
      EXPECT_EQ(updater->request(steps[s].first), steps[s].second);
    }
    plans.push_back(plan);
    requests_done += 1 + plan.steps;
  }
  updater->request("QUIT|bye");
  return plans;
}

TEST(ConcurrencyStress, EveryDisplayRebuildsTheFinalBoardFromItsFeed) {
  constexpr int kUpdaters = 16;
  constexpr int kOrdersEach = 150;
  constexpr int kDisplays = 8;
  ServerProcess server(server_options());
  ASSERT_TRUE(server.ready());
  const int idle_threads = settled_thread_count(server);

  const std::string kEnd = ":end of test:";
  auto at_end = [&](const std::string& m) { return m.find(kEnd) != std::string::npos; };
  std::vector<std::unique_ptr<DisplayFeed>> displays;
  for (int d = 0; d < kDisplays; ++d) {
    displays.push_back(std::make_unique<DisplayFeed>(server, at_end, Seconds(120)));
    ASSERT_TRUE(displays.back()->ready());
  }

  std::atomic<int> requests_done{0};
  std::vector<std::vector<OrderPlan>> plans(kUpdaters);
  std::vector<std::thread> updaters;
  for (int u = 0; u < kUpdaters; ++u) {
    updaters.emplace_back(
        [&, u] { plans[u] = run_updater(server, kOrdersEach, u, requests_done); });
  }
  // One display joins half-way: its snapshot and its live feed must fit.
  (void)eventually([&] { return requests_done >= kUpdaters * kOrdersEach * 2; }, Seconds(60));
  auto late = std::make_unique<DisplayFeed>(server, at_end, Seconds(120));
  for (std::thread& updater : updaters) updater.join();

  std::vector<OrderPlan> all;
  for (const auto& share : plans) all.insert(all.end(), share.begin(), share.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kUpdaters * kOrdersEach));
  auto closer = logged_in(server, "UPDATER");
  ASSERT_TRUE(closer);
  OrderPlan end_plan{created_id(closer->request("ORDER_NEW|1,NEW,1:1:NEW" + kEnd + "1")), 0};
  ASSERT_GT(end_plan.id, 0);
  BoardView expected = final_board(all);
  expected[end_plan.id] = "1 1:1";

  // Every change once and in order, for each order; the same total order
  // on every display.
  const std::vector<std::string>& first = displays.front()->wait();
  std::map<int, std::vector<std::string>> by_order;
  for (const std::string& m : first) by_order[order_of(m)].push_back(m);
  for (const OrderPlan& plan : all) {
    EXPECT_EQ(first_difference(by_order[plan.id], plan_feed(plan)), "") << "order " << plan.id;
  }
  EXPECT_EQ(by_order.size(), all.size() + 1);  // and the end marker
  for (const auto& display : displays) {
    EXPECT_EQ(first_difference(display->wait(), first), "");
    EXPECT_EQ(rebuild(display->wait()), expected);
  }
  ASSERT_TRUE(late->ready());
  EXPECT_EQ(rebuild(late->wait()), expected);

  displays.clear();
  late.reset();
  closer.reset();
  EXPECT_TRUE(thread_count_becomes(server, idle_threads, Seconds(30)))
      << "threads: " << server.thread_count();
}

}  // namespace
