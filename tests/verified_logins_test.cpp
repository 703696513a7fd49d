// Remembered logins: a credential field that its table verified is
// accepted again without a hash, and nothing else is. VerifiedLogins on its
// own first, then the TCP login of the real server: a reload that changed
// a password (before or during its check) leaves the old one refused, a
// remembered password brings no mode the account lacks, and the bound on
// checks at once (ORDERBOARD_LOGIN_CHECKS) holds while a remembered login
// still gets in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "auth/verified_logins.h"
#include "files.h"
#include "network.h"
#include "server_process.h"
#include "waiting.h"

namespace {

using namespace TestSupport;

TEST(VerifiedLogins, RecallsOnlyTheExactFieldThatWasRemembered) {
  VerifiedLogins verified;
  verified.remember("alice/secret", "alice");
  EXPECT_EQ(verified.recall("alice/secret"), "alice");
  for (const char* other : {"alice/secreT", "alice/secret ", " alice/secret", "alice/secre",
                            "alice/secret/", "alice/", "Alice/secret", "bob/secret", "secret", ""}) {
    EXPECT_EQ(verified.recall(other), std::nullopt) << other;
  }
  // A field with a NUL byte is not the field before it.
  EXPECT_EQ(verified.recall(std::string("alice/secret\0x", 14)), std::nullopt);
}

TEST(VerifiedLogins, KeepsAtMostItsCapacityDroppingTheOldestFirst) {
  VerifiedLogins verified(3);
  for (const char* field : {"a/1", "b/2", "c/3"}) verified.remember(field, field);
  verified.remember("a/1", "a/1");  // already there: stays where it was
  EXPECT_EQ(verified.size(), 3u);
  verified.remember("d/4", "d/4");
  EXPECT_EQ(verified.size(), 3u);
  EXPECT_EQ(verified.recall("a/1"), std::nullopt);
  for (const char* field : {"b/2", "c/3", "d/4"}) EXPECT_EQ(verified.recall(field), field);
}

TEST(VerifiedLoginsConcurrency, ManyThreadsRememberAndRecallAtOnceWithinTheBound) {
  VerifiedLogins verified(64);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string user = "u" + std::to_string(t) + "-" + std::to_string(i);
        verified.remember(user + "/pw", user);
        const auto got = verified.recall(user + "/pw");
        if (got && *got != user) ++wrong;
        if (verified.recall(user + "/other")) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(verified.size(), 64u);
}

// --- the TCP login of the real server ---------------------------------------

const std::string kOk = "OK|successful login";
const std::string kRefused = "ERROR|invalid username/password";

std::string line_of(const std::string& user, const std::string& hash, const std::string& modes = "") {
  return user + ":" + hash + (modes.empty() ? "" : ":" + modes) + "\n";
}

// bcrypt at cost 13 takes about half a second here: long enough for a
// reload or another login to land while it runs.
std::string slow_hash(const std::string& password) {
  return hash_password(password, "$2b$", 13);
}
constexpr auto kIntoTheHash = std::chrono::milliseconds(200);
// Twice as slow, for a check that must surely have begun (its connection
// accepted and read under a loaded machine) before the next login comes,
// and still run while a third is answered.
std::string slower_hash(const std::string& password) {
  return hash_password(password, "$2b$", 14);
}
constexpr auto kWellIntoTheHash = std::chrono::milliseconds(400);

std::optional<std::string> log_in(const ServerProcess& server, const std::string& mode,
                                  const std::string& user, const std::string& password) {
  Connection connection(server.port());
  return connection.login(mode, user, password);
}

TEST(VerifiedLoginsEndToEnd, ARememberedPasswordIsRefusedOnceAReloadChangedIt) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  for (int i = 0; i < 2; ++i) ASSERT_EQ(log_in(server, "DISPLAY", "alice", "secret"), kOk);
  EXPECT_NE(reload_credentials(server, line_of("alice", hash_password("changed"))).find("Reloaded "),
            std::string::npos);
  EXPECT_EQ(log_in(server, "DISPLAY", "alice", "secret"), kRefused);
  EXPECT_EQ(log_in(server, "DISPLAY", "alice", "changed"), kOk);
  EXPECT_EQ(log_in(server, "DISPLAY", "alice", "changed"), kOk);
}

// The check of the old password runs against the old accounts and ends
// after the reload: what it proved must not be recalled under the new ones.
TEST(VerifiedLoginsEndToEnd, AReloadDuringASlowCheckLeavesTheOldPasswordRefused) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  reload_credentials(server, line_of("alice", slow_hash("old")));
  auto raced = std::async(std::launch::async, [&] { return log_in(server, "UPDATER", "alice", "old"); });
  std::this_thread::sleep_for(kIntoTheHash);
  reload_credentials(server, line_of("alice", hash_password("new")));
  raced.get();  // accepted by the old accounts, then closed: "account changed"
  EXPECT_TRUE(server.wait_for_stderr("login accepted: user alice, mode UPDATER"))
      << "the reload came before the check";
  EXPECT_EQ(log_in(server, "UPDATER", "alice", "old"), kRefused);
  EXPECT_EQ(log_in(server, "UPDATER", "alice", "new"), kOk);
}

TEST(VerifiedLoginsEndToEnd, ARememberedPasswordBringsNoModeTheAccountLacks) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  reload_credentials(server, line_of("kiosk", hash_password("pw"), "display"));
  ASSERT_EQ(log_in(server, "DISPLAY", "kiosk", "pw"), kOk);
  EXPECT_EQ(log_in(server, "UPDATER", "kiosk", "pw"), kRefused);
  EXPECT_TRUE(server.wait_for_stderr("login refused: no right to UPDATER: user kiosk, mode UPDATER"))
      << server.stderr_text();
  EXPECT_EQ(log_in(server, "DISPLAY", "kiosk", "pw"), kOk);
}

// With one check at a time, a slow check holds the only turn: a login that
// must be checked waits for it to end, one remembered does not. The
// checked login's own hash takes a quarter of a second, so that the order
// of the replies is the server's, not that of the test's threads waking.
TEST(VerifiedLoginsEndToEnd, OneCheckAtATimeHoldsAndARememberedLoginNeedsNoTurn) {
  ServerOptions options;
  options.env = {{"ORDERBOARD_LOGIN_CHECKS", "1"}};
  ServerProcess server(options);
  ASSERT_TRUE(server.ready());
  reload_credentials(server, line_of("alice", hash_password("secret")) +
                                 line_of("bob", hash_password("other", "$2b$", 12)) +
                                 line_of("slow", slower_hash("right")));
  ASSERT_EQ(log_in(server, "DISPLAY", "alice", "secret"), kOk);

  // Each login notes its place in the order the replies came.
  std::atomic<int> replies{0};
  auto timed = [&](const std::string& user, const std::string& password) {
    return std::async(std::launch::async, [&, user, password] {
      const auto reply = log_in(server, "DISPLAY", user, password);
      return std::make_pair(reply, ++replies);
    });
  };
  auto slow = timed("slow", "wrong");
  std::this_thread::sleep_for(kWellIntoTheHash);
  auto checked = timed("bob", "other");
  auto remembered = timed("alice", "secret");
  const auto remembered_reply = remembered.get();
  const auto slow_reply = slow.get();
  const auto checked_reply = checked.get();
  EXPECT_EQ(remembered_reply.first, kOk);
  EXPECT_EQ(slow_reply.first, kRefused);
  EXPECT_EQ(checked_reply.first, kOk);
  EXPECT_EQ(remembered_reply.second, 1) << "the remembered login waited for the slow check";
  EXPECT_EQ(slow_reply.second, 2) << "a second check ran beside the slow one";
  EXPECT_EQ(checked_reply.second, 3);
}

}  // namespace
