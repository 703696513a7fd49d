// The bounds on password checks, the dummy hash that hides unknown users,
// and the audit line of a login.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "auth/credentials.h"
#include "auth/login_audit.h"
#include "auth/login_limits.h"
#include "auth/password_hash.h"
#include "files.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// --- Dummy hash ---------------------------------------------------------------

struct MixedTable {
  std::string name;
  std::vector<std::pair<std::string, unsigned long>> schemes;  // prefix and cost, in file order
  std::size_t costliest;                                        // index into schemes
};

class DummyHash : public ::testing::TestWithParam<MixedTable> {};

// An unknown user must cost what the dearest account costs, or the time of
// a refusal tells which names exist: whatever account comes first.
TEST_P(DummyHash, HasTheCostliestSchemeAndCostOfTheTable) {
  std::string content;
  std::vector<std::string> keys;
  int n = 0;
  for (const auto& [prefix, cost] : GetParam().schemes) {
    const std::string hash = TestSupport::hash_password("pw" + std::to_string(n), prefix, cost);
    keys.push_back(PasswordHash::cost_key(hash));
    content += "user" + std::to_string(n++) + ":" + hash + "\n";
  }
  const CredentialTable table = CredentialTable::parse(content, "test");
  EXPECT_EQ(table.dummy_cost_key(), keys[GetParam().costliest]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DummyHash,
    ::testing::Values(MixedTable{"CheapFirst", {{"$6$", 1000}, {"$y$", 0}}, 1},
                      MixedTable{"DearFirst", {{"$y$", 0}, {"$6$", 1000}}, 0},
                      MixedTable{"SameSchemeMoreRounds", {{"$6$", 1000}, {"$6$", 200000}, {"$6$", 5000}}, 1},
                      MixedTable{"BcryptAboveSha", {{"$6$", 1000}, {"$2b$", 10}}, 1},
                      MixedTable{"OneAccount", {{"$6$", 1000}}, 0}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(CredentialCheck, TellsWhetherTheNameIsAnAccount) {
  const CredentialTable table =
      CredentialTable::parse("alice:" + TestSupport::hash_password("secret") + "\n", "test");
  struct Case {
    std::string field;
    bool accepted;
    bool known;
    std::string user;
  };
  for (const Case& c : {Case{"alice/secret", true, true, "alice"},
                        Case{"alice/wrong", false, true, "alice"},
                        Case{"alice/", false, true, "alice"},
                        Case{"carol/secret", false, false, "carol"},
                        // Without a '/' the field may be a password: no name.
                        Case{"alice", false, false, ""},
                        Case{"secret", false, false, ""}}) {
    SCOPED_TRACE(c.field);
    const CredentialTable::Check check = table.check(c.field);
    EXPECT_EQ(check.accepted, c.accepted);
    EXPECT_EQ(check.known_user, c.known);
    EXPECT_EQ(check.user, c.user);
  }
}

// --- Audit line ---------------------------------------------------------------

struct AuditCase {
  std::string name;
  std::string outcome;
  std::string user;
  bool known;
  std::string expected;
};

class AuditLine : public ::testing::TestWithParam<AuditCase> {};

TEST_P(AuditLine, NamesOutcomeUserModeAndSource) {
  const AuditCase& c = GetParam();
  EXPECT_EQ(login_audit_line(c.outcome, c.user, c.known, "UPDATER", PeerAddress{"127.0.0.2", 4711}),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuditLine,
    ::testing::Values(
        AuditCase{"Accepted", "accepted", "alice", true,
                  "login accepted: user alice, mode UPDATER, from 127.0.0.2:4711"},
        AuditCase{"RefusedWithReason", "refused: no right to UPDATER", "bob", true,
                  "login refused: no right to UPDATER: user bob, mode UPDATER, from 127.0.0.2:4711"},
        AuditCase{"UnknownNameOnlyBySize", "refused", "Secr3tPw", false,
                  "login refused: unknown user (8 bytes), mode UPDATER, from 127.0.0.2:4711"},
        AuditCase{"Escaped", "refused", "a\nb", true,
                  "login refused: user a\\x0ab, mode UPDATER, from 127.0.0.2:4711"},
        AuditCase{"CutTo64Bytes", "refused", std::string(100, 'u'), true,
                  "login refused: user " + std::string(64, 'u') +
                      "..., mode UPDATER, from 127.0.0.2:4711"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(AuditLine, ShowsAnIpv6SourceInBrackets) {
  EXPECT_EQ(login_audit_line("accepted", "alice", true, "DISPLAY", PeerAddress{"::1", 80}),
            "login accepted: user alice, mode DISPLAY, from [::1]:80");
}

// --- Check slots and pacing ------------------------------------------------------

TEST(LoginLimitsConcurrency, NoMoreChecksAtOnceThanSlots) {
  LoginLimits::Settings settings;
  settings.verifications = 3;
  LoginLimits limits(settings);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<std::thread> logins;
  for (int i = 0; i < 12; ++i) {
    logins.emplace_back([&, i] {
      auto permit = limits.begin("10.0.0." + std::to_string(i), Clock::now() + 30s);
      ASSERT_TRUE(permit);
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(20ms);
      --running;
    });
  }
  for (auto& t : logins) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
}

TEST(LoginLimits, AWaitForACheckEndsAtTheDeadline) {
  LoginLimits::Settings settings;
  settings.verifications = 1;
  LoginLimits limits(settings);
  auto held = limits.begin("10.0.0.1", Clock::now() + 10s);
  ASSERT_TRUE(held);
  EXPECT_FALSE(limits.begin("10.0.0.2", Clock::now() + 50ms));
  held.release();
  EXPECT_TRUE(limits.begin("10.0.0.2", Clock::now() + 10s));
}

// Failed checks beyond the free ones let the address through one per pace:
// within a window, no more attempts than the window holds paces.
TEST(LoginLimits, FailuresBeyondTheFreeOnesArePacedPerAddress) {
  LoginLimits::Settings settings;
  settings.free_failures = 10;
  settings.pace = 100ms;
  LoginLimits limits(settings);
  for (int i = 0; i < 10; ++i) {
    auto permit = limits.begin("10.0.0.9", Clock::now());
    ASSERT_TRUE(permit) << "free failure " << i;
    permit.failed();
  }
  EXPECT_TRUE(limits.paced("10.0.0.9"));
  EXPECT_FALSE(limits.paced("10.0.0.8"));
  // With a window of half a second, at most six turns (0, 100, ..., 500 ms).
  const auto deadline = Clock::now() + 500ms;
  int let_through = 0;
  while (auto permit = limits.begin("10.0.0.9", deadline)) {
    ++let_through;
    permit.failed();
  }
  EXPECT_GE(let_through, 1);
  EXPECT_LE(let_through, 6);
  // Another address is not held up.
  EXPECT_TRUE(limits.begin("10.0.0.8", Clock::now()));
}

// Attempts in progress count too: many connections at once from one
// address cannot all use the same free failures. The next one waits for a
// check in progress to end instead of being paced.
TEST(LoginLimitsConcurrency, AttemptsInProgressHoldTheFreeFailures) {
  LoginLimits::Settings settings;
  settings.free_failures = 3;
  settings.pace = 10s;
  LoginLimits limits(settings);
  std::vector<LoginLimits::Permit> held;
  for (int i = 0; i < 3; ++i) held.push_back(limits.begin("10.0.0.5", Clock::now()));
  for (const auto& permit : held) EXPECT_TRUE(permit);
  EXPECT_FALSE(limits.begin("10.0.0.5", Clock::now() + 50ms));
  EXPECT_FALSE(limits.paced("10.0.0.5"));  // no failure yet
  // A success gives its free failure back, to the check that waits for it.
  auto waiting = std::async(std::launch::async,
                            [&] { return limits.begin("10.0.0.5", Clock::now() + 10s); });
  held[0].release();
  LoginLimits::Permit fourth = waiting.get();
  EXPECT_TRUE(fourth);
  // A failure uses its free failure up; while the last one is held,
  // nothing more goes.
  held[1].failed();
  held[2].failed();
  EXPECT_FALSE(limits.begin("10.0.0.5", Clock::now() + 50ms));
  // With that one failing too, none is left: the address goes at the pace
  // (the first turn is now, the next only after 10 s).
  fourth.failed();
  EXPECT_TRUE(limits.paced("10.0.0.5"));
  EXPECT_TRUE(limits.begin("10.0.0.5", Clock::now()));
  EXPECT_FALSE(limits.begin("10.0.0.5", Clock::now() + 50ms));
}

// Only failures are paced: a hundred right passwords at once from one
// address all get their check (with a pace of an hour, any paced one
// beyond the first would miss its deadline), while after the free
// failures a wrong one gets one turn, then none within the deadline.
TEST(LoginLimitsConcurrency, SuccessesFromOneAddressAreNeverPaced) {
  LoginLimits::Settings settings;
  settings.verifications = 64;
  settings.free_failures = 10;
  settings.pace = std::chrono::hours(1);
  LoginLimits limits(settings);
  std::atomic<int> granted{0};
  std::atomic<int> most{0};
  std::atomic<int> running{0};
  std::vector<std::thread> logins;
  for (int i = 0; i < 100; ++i) {
    logins.emplace_back([&] {
      auto permit = limits.begin("10.0.0.7", Clock::now() + 20s);
      if (!permit) return;
      ++granted;
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);  // the hash
      --running;
      permit.release();
    });
  }
  for (auto& t : logins) t.join();
  EXPECT_EQ(granted, 100);
  EXPECT_LE(most, 10);  // never more in progress than free failures
  EXPECT_FALSE(limits.paced("10.0.0.7"));

  // Twenty wrong passwords at once: ten free failures, one paced turn.
  std::atomic<int> wrong_granted{0};
  std::vector<std::thread> guesses;
  for (int i = 0; i < 20; ++i) {
    guesses.emplace_back([&] {
      auto permit = limits.begin("10.0.0.7", Clock::now() + 500ms);
      if (!permit) return;
      ++wrong_granted;
      std::this_thread::sleep_for(5ms);
      permit.failed();
    });
  }
  for (auto& t : guesses) t.join();
  EXPECT_EQ(wrong_granted, 11);
  EXPECT_TRUE(limits.paced("10.0.0.7"));
}

}  // namespace
