// The real server binary on a free loopback port, driven over TCP.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "network.h"
#include "privileged_port.h"
#include "processes.h"
#include "server_process.h"
#include "waiting.h"

namespace {

using TestSupport::ChildProcess;
using TestSupport::Connection;
using TestSupport::Seconds;
using TestSupport::ServerProcess;

// Logs an updater in on a new connection.
std::unique_ptr<Connection> updater(const ServerProcess& server) {
  auto c = std::make_unique<Connection>(server.port());
  // A failed login is reported but does not stop the test; the connection is returned all the
  // same.
  EXPECT_EQ(c->login("UPDATER", "alice", "secret"), "OK|successful login");
  return c;
}

std::unique_ptr<Connection> display(const ServerProcess& server) {
  auto c = std::make_unique<Connection>(server.port());
  // Takes just the login reply off the connection. A snapshot, if there is one, is still waiting
  // to be read.
  EXPECT_EQ(c->login("DISPLAY", "alice", "secret"), "OK|successful login");
  return c;
}

// The next message of a display that is not a heartbeat.
std::optional<std::string> next_change(Connection& c, Seconds timeout = Seconds(5)) {
  // The timeout applies to each receive, so the whole wait may last up to twenty times as long.
  // Twenty heartbeats in a row count as no change, and so does a receive that yields nothing.
  for (int i = 0; i < 20; ++i) {
    auto line = c.receive(timeout);
    if (!line || *line != "DISP_HEARTBEAT") return line;
  }
  return std::nullopt;
}

// Standard error, start-up notes aside, is exactly want: waits (bounded)
// for want, then takes everything the server wrote before a marker line.
void expect_diagnostics(ServerProcess& server, const std::string& want) {
  // With an empty want there is nothing to wait for, and the comparison below shows that the
  // server wrote no diagnostics.
  if (!want.empty()) {
    EXPECT_TRUE(server.wait_for_stderr(want)) << server.stderr_text();
  }
  EXPECT_EQ(TestSupport::diagnostics_so_far(server), want);
}

TEST(ServerEndToEnd, LoginReplyIsExactlyOneFrame) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  Connection c(server.port());
  ASSERT_TRUE(c.send_frame("LOGIN|UPDATER|alice/secret"));
  // Four digits of length, then 20 bytes: the 19 characters of the reply and its newline. Reading
  // raw bytes checks the framing itself, which receive() takes off.
  EXPECT_EQ(c.receive_bytes(24), "0020OK|successful login\n");
  EXPECT_EQ(c.request("QUIT|bye"), "OK|bye");
  EXPECT_TRUE(c.peer_closed());
  expect_diagnostics(server, "");
}

TEST(ServerEndToEnd, RefusalsKeepTheConnectionOpen) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  auto c = updater(server);
  // An updater cannot choose the id of a new order; it must send 1 in its place, and the server's
  // reply names the real one.
  EXPECT_EQ(c->request("ORDER_NEW|2,NEW,2:10:NEW:tea:1"), "ERROR|order id of new order must be 1");
  EXPECT_EQ(c->request("ORDER_NEW|1,NEW,1:10:NEW:tea:1;1:10:NEW:rice:1"),
            "ERROR|duplicate item id 10");
  EXPECT_EQ(c->request("ORDER_NEW|1,NEW,1:10:DONE:tea:1"),
            "ERROR|order with every item DONE must have status DONE");
  // The request has 9996 characters, so its length still fits the four digits of a frame. The same
  // order announced to a display, with a four-digit id in two places, would have 10003 and would
  // not fit.
  EXPECT_EQ(c->request("ORDER_NEW|1,NEW,1:1:NEW:" + std::string(9970, 'x') + ":1"),
            "ERROR|order too large");
  EXPECT_EQ(c->request("ITEM_UPDATE|1000|10|IN_PROGRESS"), "ERROR|No order with id 1000");
  // The refused orders above used up no id, so the first one accepted still gets 1000.
  EXPECT_EQ(c->request("ORDER_NEW|1,NEW,1:10:NEW:tea:1"), "OK|Created order id 1000");
  // A refused step leaves the item as it was: it is still NEW, and the next request can move it to
  // IN_PROGRESS.
  EXPECT_EQ(c->request("ITEM_UPDATE|1000|10|DONE"),
            "ERROR|Invalid item status update from NEW to DONE");
  EXPECT_EQ(c->request("ITEM_UPDATE|1000|10|IN_PROGRESS"), "OK|successful item update");
  EXPECT_EQ(c->request("ITEM_UPDATE|1000|10|DONE"), "OK|successful item update");
  // The order's single item is DONE, which has made the order DONE too and so ready for delivery.
  EXPECT_EQ(c->request("ORDER_UPDATE|1000|DELIVERED"), "OK|Order 1000 delivered");
  // The text after QUIT does not matter; the reply is the same as for "QUIT|bye".
  EXPECT_EQ(c->request("QUIT|anything"), "OK|bye");
  EXPECT_TRUE(c->peer_closed());
  expect_diagnostics(server, "");
}

TEST(ServerEndToEnd, DisplayGetsOkThenAscendingSnapshotThenLiveChanges) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  auto u = updater(server);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(u->request("ORDER_NEW|1,NEW,1:1:NEW:o" + std::to_string(i) + ":1"),
              "OK|Created order id " + std::to_string(1000 + i));
  }
  // Sent before the display connects, so the snapshot must show the present state. The item's step
  // has also moved its order to IN_PROGRESS.
  ASSERT_EQ(u->request("ITEM_UPDATE|1001|1|IN_PROGRESS"), "OK|successful item update");
  Connection d(server.port());
  ASSERT_TRUE(d.send_frame("LOGIN|DISPLAY|alice/secret"));
  // Plain receive instead of next_change: not even a heartbeat may come between the login reply
  // and the end of the snapshot.
  EXPECT_EQ(d.receive(), "OK|successful login");
  EXPECT_EQ(d.receive(), "DISP_ORDER|1000,NEW,1000:1:NEW:o0:1");
  EXPECT_EQ(d.receive(), "DISP_ORDER|1001,IN_PROGRESS,1001:1:IN_PROGRESS:o1:1");
  EXPECT_EQ(d.receive(), "DISP_ORDER|1002,NEW,1002:1:NEW:o2:1");
  ASSERT_EQ(u->request("ITEM_UPDATE|1001|1|DONE"), "OK|successful item update");
  ASSERT_EQ(u->request("ORDER_UPDATE|1001|DELIVERED"), "OK|Order 1001 delivered");
  // The last item's step to DONE produces two messages, first the item's and then the order's.
  // Delivery then adds one for the order alone.
  EXPECT_EQ(next_change(d), "DISP_ITEM_UPDATE|1001|1|DONE");
  EXPECT_EQ(next_change(d), "DISP_ORDER_UPDATE|1001|DONE");
  EXPECT_EQ(next_change(d), "DISP_ORDER_UPDATE|1001|DELIVERED");
}

TEST(ServerEndToEnd, IdleDisplayGetsHeartbeatsAboutEverySecond) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  auto d = display(server);
  // Taken after the login reply has been read, so part of the first idle second may already be
  // over. The lower bound of 1600 milliseconds leaves room for that.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(d->receive(Seconds(3)), "DISP_HEARTBEAT");
  // Two heartbeats cannot come sooner than two idle seconds allow.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1600));
}

TEST(ServerEndToEnd, BurstOfChangesArrivesCompleteAndInOrder) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  // Logged in while the table is empty, so all fifty orders reach it as live changes and none
  // through the snapshot.
  auto d = display(server);
  auto u = updater(server);
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    const std::string id = std::to_string(1000 + i);
    // Waiting for each reply fixes the ids in advance. The display is not read until the loop is
    // over, so the server must get all the changes through to a peer that is slow to read.
    ASSERT_EQ(u->request("ORDER_NEW|1,NEW,1:1:NEW:a:1"), "OK|Created order id " + id);
    expected.push_back("DISP_ORDER|" + id + ",NEW," + id + ":1:NEW:a:1");
  }
  // Heartbeats may come between changes when the updater stalls for a
  // second; the changes themselves are all there, once each, in order.
  for (const std::string& want : expected) EXPECT_EQ(next_change(*d), want);
}

TEST(ServerEndToEnd, SeveralUpdatersAndDisplaysAtOnce) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  std::vector<std::unique_ptr<Connection>> displays;
  // The displays come first for the same reason as in the burst test: what they receive must not
  // depend on how far the updaters have got.
  for (int i = 0; i < 3; ++i) displays.push_back(display(server));
  constexpr int kUpdaters = 4, kOrders = 25;
  std::vector<std::thread> threads;
  // Atomic because the four updater threads all add to it.
  std::atomic<int> created{0};
  for (int u = 0; u < kUpdaters; ++u) {
    threads.emplace_back([&] {
      Connection c(server.port());
      // Leaving here needs no report of its own: the missing orders make the total below fall
      // short.
      if (c.login("UPDATER", "alice", "secret") != "OK|successful login") return;
      for (int i = 0; i < kOrders; ++i) {
        auto reply = c.request("ORDER_NEW|1,NEW,1:1:NEW:a:1");
        if (reply && reply->rfind("OK|Created order id ", 0) == 0) ++created;
      }
      c.request("QUIT|bye");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), kUpdaters * kOrders);
  // Every display sees every order once, ids in creation order.
  for (auto& d : displays) {
    // The orders are alike but for their ids, which run from 1000 to 1099. Which updater created
    // which one does not matter.
    for (int i = 0; i < kUpdaters * kOrders; ++i) {
      const std::string id = std::to_string(1000 + i);
      EXPECT_EQ(next_change(*d), "DISP_ORDER|" + id + ",NEW," + id + ":1:NEW:a:1");
    }
  }
}

TEST(ServerEndToEnd, SilentPeersDelayNobody) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  std::vector<std::unique_ptr<Connection>> silent;
  // These connect and never log in. They are kept in the vector so that they stay open until the
  // test ends.
  for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<Connection>(server.port()));
  // One that stops mid-frame, one that logs in and then says nothing.
  silent.front()->send_raw("0030LOGIN|UPD");
  auto mute = updater(server);
  auto d = display(server);
  auto u = updater(server);
  // A server that served one peer at a time would never answer.
  EXPECT_EQ(u->request("ORDER_NEW|1,NEW,1:1:NEW:a:1", Seconds(10)), "OK|Created order id 1000");
  EXPECT_EQ(next_change(*d, Seconds(10)), "DISP_ORDER|1000,NEW,1000:1:NEW:a:1");
}

TEST(ServerEndToEnd, ThreadCountReturnsAfterConnectionsEnd) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  // A first connection, served and ended, lets any helper thread of the
  // runtime (a sanitizer's, say) start before the count is taken.
  updater(server)->request("QUIT|bye");
  // The baseline for both checks below, so it must be a count that has come to rest.
  const int before = TestSupport::settled_thread_count(server);
  {
    // The inner block ends the connections: leaving it destroys the vector and the updater, and
    // the threads that served them can finish.
    std::vector<std::unique_ptr<Connection>> many;
    for (int i = 0; i < 30; ++i) many.push_back(std::make_unique<Connection>(server.port()));
    auto u = updater(server);  // served: every connection has its thread
    // Thirty silent connections and the updater make 31 threads on top of the baseline.
    EXPECT_GE(server.thread_count(), before + 31);
  }
  // Threads end some time after their peers have gone, so the count is polled. It must come back
  // to exactly the old value; one thread left behind would fail the test.
  EXPECT_TRUE(TestSupport::eventually([&] { return server.thread_count() == before; }))
      << "threads: " << server.thread_count() << ", before: " << before;
}

// "Max open files  <soft>  <hard>  files" of /proc/<pid>/limits.
std::string open_file_limits(pid_t pid) {
  // The numbers are read from the kernel's view of the running server, so they show the limit in
  // force and not what the server says about it.
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      // "Max open files" has 14 characters; what follows is blanks, the soft limit and the hard
      // limit. If the line is not found the result is empty and matches no expected pair.
      std::istringstream fields(line.substr(14));
      std::string soft, hard;
      fields >> soft >> hard;
      return soft + " " + hard;
    }
  }
  return "";
}

TEST(ServerProgram, RaisesItsDescriptorLimitToTheHardLimitAndSaysWhenThatIsLow) {
  TestSupport::ServerOptions options;
  // prlimit starts the server with a soft limit of 100 and a hard limit of 200. A process may
  // raise its soft limit up to the hard one without special rights, so 200 is the most it can
  // reach.
  options.prefix = {"prlimit", "--nofile=100:200"};
  ServerProcess server(options);
  ASSERT_TRUE(server.ready());
  EXPECT_EQ(open_file_limits(server.pid()), "200 200");
  const std::string warning =
      "Warning: open file limit is 200 (hard limit), below the 16384 wanted; fewer "
      "connections can be served\n";
  EXPECT_TRUE(server.wait_for_stderr(warning)) << server.stderr_text();
  const std::string err = TestSupport::stderr_before_marker(server);
  // The note comes before the start line: every connection is served
  // with the limit it names.
  EXPECT_EQ(err.substr(0, err.find('\n') + 1), warning) << err;
  // The warning itself is taken out as a start-up note, so nothing may remain.
  EXPECT_EQ(TestSupport::without_start_notes(err), "") << err;
  auto c = updater(server);
}

// --- the program's command line and start-up --------------------------------

TEST(ServerProgram, UsageNamesTheProgramAsInvokedAndExitsOne) {
  // No argument and too many are wrong by number. "--port" and "-h" are wrong although there is
  // just one, because neither is a port.
  const std::vector<std::vector<std::string>> wrong = {
      {}, {"9000", "extra"}, {"1", "2", "3"}, {"--port"}, {"-h"}};
  for (const auto& args : wrong) {
    TestSupport::ChildOptions options;
    options.path = TestSupport::binary_path("server");
    // The name given as argv[0] differs from the path that is run, so the usage line can only have
    // it from argv[0].
    options.argv = {"my-server"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    ChildProcess p(options);
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_EQ(p.stderr_text(), "Usage: my-server [ADDR:]PORT\n");
  }
}

TEST(ServerProgram, PortInUseExitsOneAfterItsErrorLine) {
  ServerProcess first;
  ASSERT_TRUE(first.ready());
  TestSupport::ChildOptions options;
  options.argv = {TestSupport::binary_path("server"), first.port_text()};
  // The second server shares the credential file of the first, which is known to load, so the port
  // is what stops it.
  options.env = {{"ORDERBOARD_CREDENTIALS", first.credentials_path()}};
  ChildProcess second(options);
  EXPECT_EQ(second.wait_exit(), 1);
  // Binding happens after start-up notes may have been written, so they are taken out before the
  // comparison.
  EXPECT_EQ(TestSupport::without_start_notes(second.stderr_text()),
            "Error: cannot listen on port " + first.port_text() + ": Address already in use\n");
}

TEST(ServerProgram, PortWithoutTheRightToBindItSaysPermissionDenied) {
  const auto privileged = TestSupport::privileged_port_without_rights();
  if (!privileged) GTEST_SKIP() << "every port may be bound here";
  TestSupport::TempDir dir;
  TestSupport::ChildOptions options;
  options.argv = privileged->prefix;
  options.argv.push_back(TestSupport::binary_path("server"));
  options.argv.push_back("127.0.0.1:" + std::to_string(privileged->port));
  // The program to run is the first word of the command: the prefix's own program if there is a
  // prefix, else the server.
  options.path = options.argv.front();
  options.env = {{"ORDERBOARD_CREDENTIALS", TestSupport::write_credentials(dir, {{"alice", "secret"}})}};
  ChildProcess server(options);
  EXPECT_EQ(server.wait_exit(), 1);
  // An address given on the command line comes back in the message as it was written, whereas a
  // bare port is called "port" and its number.
  EXPECT_EQ(TestSupport::without_start_notes(server.stderr_text()),
            "Error: cannot listen on 127.0.0.1:" + std::to_string(privileged->port) +
                ": Permission denied\n");
}

struct CredentialFileCase {
  std::string name;
  std::string content;  // "" with missing = true: no file at all
  bool missing;
  std::string reason;  // after "Error: PATH"
};

// Adds nothing to the base class; it exists so that the cases below can be passed to TEST_P.
class ServerCredentialFile : public ::testing::TestWithParam<CredentialFileCase> {};

TEST_P(ServerCredentialFile, ErrorNamesFileAndLineAndExitsOneBeforeListening) {
  const CredentialFileCase& c = GetParam();
  TestSupport::TempDir dir;
  // For a missing file just the path is made and nothing is written there.
  const std::string path =
      c.missing ? dir.file("credentials") : TestSupport::write_file(dir, "credentials", c.content);
  const int port = TestSupport::free_port();
  ChildProcess p({TestSupport::binary_path("server"), std::to_string(port)},
                 {{"ORDERBOARD_CREDENTIALS", path}});
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_EQ(TestSupport::without_start_notes(p.stderr_text()), "Error: " + path + c.reason + "\n");
}

std::vector<CredentialFileCase> credential_file_cases() {
  const std::string h = TestSupport::hash_password("secret");
  return {{"Missing", "", true, ": cannot open: No such file or directory"},
          {"Empty", "", false, ": no accounts"},
          {"Malformed", "alice:" + h + "\nbob\n", false, ":2: expected username:hash"},
          {"Duplicate", "alice:" + h + "\n#\nalice:" + h + "\n", false,
           ":3: duplicate user name alice"},
          {"BareWordHash", "alice:secret\n", false,
           ":1: unsupported or malformed hash for user alice (use yescrypt, bcrypt or "
           "sha512-crypt)"}};
}

// The case's name becomes the end of the test's name, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ServerCredentialFile, ::testing::ValuesIn(credential_file_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(ServerProgram, CredentialFileOthersCanReadIsWarnedAboutAndServed) {
  TestSupport::ServerOptions options;
  // Group and others may read this file. That is worth a warning but does not stop the server, as
  // the login at the end shows.
  options.credentials_mode = 0644;
  ServerProcess server(options);
  ASSERT_TRUE(server.ready());
  expect_diagnostics(server, "Warning: " + server.credentials_path() +
                                 " can be read by group or others; password hashes can be "
                                 "attacked offline\n");
  auto c = updater(server);
}

TEST(ServerProgram, WithoutTheVariableReadsTheSystemFile) {
  struct stat info {};
  // The message expected below needs the system file to be absent. Where it exists, the server
  // could start and never exit.
  if (::stat("/etc/orderboard/credentials", &info) == 0) {
    GTEST_SKIP() << "this machine has a system credential file";
  }
  TestSupport::ChildOptions options;
  options.argv = {TestSupport::binary_path("server"), std::to_string(TestSupport::free_port())};
  // The variable may be set in the environment the tests run in, and the child must not inherit
  // it.
  options.unset_env = {"ORDERBOARD_CREDENTIALS"};
  ChildProcess p(options);
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_EQ(TestSupport::without_start_notes(p.stderr_text()),
            "Error: /etc/orderboard/credentials: cannot open: No such file or directory\n");
}

}  // namespace
