// The HTTP side's authentication in process, on a real credential table:
// what is remembered, for how long, and what forgets it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/credentials.h"
#include "auth/device_tokens.h"
#include "auth/login_limits.h"
#include "http/http_auth.h"
#include "files.h"

namespace {

using namespace std::chrono_literals;


// Holds one check, once it has been made against the accounts of its
// start, until released: where a reload lands in the middle of a slow hash.
class CheckGate {
 public:
  void arm() {
    std::lock_guard<std::mutex> guard(mutex_);
    armed_ = true;
  }
  // Called by the check: waits while armed, once.
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!armed_) return;
    armed_ = false;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
  }
  // Until a check is held (at most 10 s).
  bool wait_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> guard(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool held_ = false;
};

// The accounts a reload may replace, and how often a password was checked.
class Accounts {
 public:
  explicit Accounts(const std::string& text) { replace(text); }
  void replace(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    table_ = std::make_shared<CredentialTable>(CredentialTable::parse(text, "test"));
  }
  HttpAuth::Accounts callbacks() {
    return {[this](const std::string& field) {
              ++checks;
              const auto table = current();  // as a real check holds its table
              CredentialTable::Check check = table->check(field);
              gate.pass();
              return check;
            },
            [this](const std::string& user) { return current()->entry_of(user); }};
  }
  std::atomic<int> checks{0};
  CheckGate gate;

 private:
  std::shared_ptr<CredentialTable> current() {
    std::lock_guard<std::mutex> guard(mutex_);
    return table_;
  }
  std::mutex mutex_;
  std::shared_ptr<CredentialTable> table_;
};

const PeerAddress kFrom{"127.0.0.1", 4000};

std::string accounts_text(bool with_bob) {
  std::string text = "alice:" + TestSupport::hash_password("secret") + "\n";
  if (with_bob) text += "bob:" + TestSupport::hash_password("hunter2") + "\n";
  return text;
}

const std::string kAliceLine = "alice:" + TestSupport::hash_password("secret") + "\n";

TEST(HttpAuth, BasicHeadersAndCookies) {
  struct Case {
    std::string header;
    bool ok;
    std::string user, password;
  };
  const Case cases[] = {
      {"Basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},
      {"basic  YWxpY2U6c2VjcmV0", true, "alice", "secret"},
      {"Basic Ym9iOnBhOnNz", true, "bob", "pa:ss"},  // the first ':' splits
      {"Basic OnNlY3JldA==", true, "", "secret"},
      {"Basic YWxpY2U=", false, "", ""},            // no ':'
      {"Basic YWxpY2U6c2VjcmV0=", false, "", ""},   // bad length
      {"Basic YW=xpY2U6", false, "", ""},           // '=' inside
      {"Bearer YWxpY2U6c2VjcmV0", false, "", ""},
      {"Basic", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string user, password;
    EXPECT_EQ(parse_basic_authorization(c.header, user, password), c.ok) << c.header;
    if (c.ok) {
      EXPECT_EQ(user, c.user) << c.header;
      EXPECT_EQ(password, c.password) << c.header;
    }
  }
  EXPECT_EQ(cookie_value("a=1; orderboard_session=abc; b=2", "orderboard_session"), "abc");
  EXPECT_EQ(cookie_value("orderboard_session=abc", "orderboard_session"), "abc");
  EXPECT_EQ(cookie_value("xorderboard_session=abc", "orderboard_session"), "");
  EXPECT_EQ(cookie_value("orderboard_sessionx=abc", "orderboard_session"), "");
  EXPECT_EQ(cookie_value("", "orderboard_session"), "");
}

// A verified credential is checked once, a wrong one every time; a reload
// forgets every remembered credential, and a removed account is refused.
TEST(HttpAuth, VerifiedBasicCredentialsAreRememberedUntilTheAccountsChange) {
  Accounts accounts(accounts_text(true));
  LoginLimits limits;
  HttpAuth auth(accounts.callbacks(), limits, 60s);
  const std::string alice = "Basic YWxpY2U6c2VjcmV0";    // alice:secret
  const std::string bob = "Basic Ym9iOmh1bnRlcjI=";      // bob:hunter2
  const std::string wrong = "Basic Ym9iOmh1bnRlcjM=";    // bob:hunter3
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(auth.basic(alice, kFrom).outcome, HttpAuth::Outcome::kAccepted);
    EXPECT_EQ(auth.basic(bob, kFrom).user, "bob");
  }
  EXPECT_EQ(accounts.checks, 2);
  EXPECT_EQ(auth.remembered_credentials(), 2u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(auth.basic(wrong, kFrom).outcome, HttpAuth::Outcome::kRefused);
  EXPECT_EQ(accounts.checks, 4);
  EXPECT_EQ(auth.remembered_credentials(), 2u);

  // bob is removed: remembered or not, he is refused from now on.
  accounts.replace(accounts_text(false));
  auth.accounts_changed();
  EXPECT_EQ(auth.remembered_credentials(), 0u);
  EXPECT_EQ(auth.basic(bob, kFrom).outcome, HttpAuth::Outcome::kRefused);
  EXPECT_EQ(auth.basic(alice, kFrom).outcome, HttpAuth::Outcome::kAccepted);
  EXPECT_EQ(accounts.checks, 6);
}

TEST(HttpAuth, SessionsLiveWhileUsedAndEndAtLogoutOrWithTheirAccount) {
  Accounts accounts(accounts_text(true));
  LoginLimits limits;
  HttpAuth auth(accounts.callbacks(), limits, 60s);
  std::string token_a, token_b, none;
  EXPECT_EQ(auth.log_in("alice", "wrong", kFrom, none).outcome, HttpAuth::Outcome::kRefused);
  EXPECT_EQ(none, "");
  EXPECT_EQ(auth.log_in("alice", "secret", kFrom, token_a).user, "alice");
  EXPECT_EQ(auth.log_in("bob", "hunter2", kFrom, token_b).user, "bob");
  // 256 random bits as hex, different each time.
  EXPECT_EQ(token_a.size(), 64u);
  EXPECT_NE(token_a, token_b);
  EXPECT_EQ(auth.session_user(token_a), "alice");
  EXPECT_EQ(auth.session_user(token_b), "bob");
  EXPECT_EQ(auth.session_user(token_a.substr(1) + "0"), std::nullopt);
  EXPECT_EQ(auth.session_user(""), std::nullopt);

  auth.log_out(token_a);
  EXPECT_EQ(auth.session_user(token_a), std::nullopt);
  accounts.replace(accounts_text(false));
  auth.accounts_changed();
  EXPECT_EQ(auth.session_user(token_b), std::nullopt);
  EXPECT_EQ(auth.open_sessions(), 0u);

  // With no idle time at all, a session is over as soon as it is made.
  HttpAuth hasty(accounts.callbacks(), limits, 0s);
  std::string token;
  ASSERT_EQ(hasty.log_in("alice", "secret", kFrom, token).outcome, HttpAuth::Outcome::kAccepted);
  EXPECT_EQ(hasty.session_user(token), std::nullopt);
}

std::shared_ptr<const DeviceTokens> tokens_for(const std::vector<std::pair<std::string, std::string>>& name_token,
                                               const std::string& user = "alice") {
  std::string text;
  for (const auto& [name, token] : name_token) {
    text += DeviceTokens::line_of(name, user, DeviceTokens::digest_of(token)) + "\n";
  }
  return std::make_shared<const DeviceTokens>(DeviceTokens::parse(text, "tokens"));
}

// A device token logs in as its account (a page's session, or Bearer on
// each request), within the same limits as a password: wrong tokens use up
// an address's free failures, right ones do not.
TEST(HttpAuth, DeviceTokensLogInAsTheirAccountWithinTheLoginLimits) {
  Accounts accounts(accounts_text(true));
  LoginLimits::Settings settings;
  settings.free_failures = 3;
  LoginLimits limits(settings);
  const std::string bump = DeviceTokens::generate();
  HttpAuth auth(accounts.callbacks(), limits, 60s, 64, SessionKeeping(), tokens_for({{"bump-1", bump}}));
  std::string session;
  const HttpAuth::Result login = auth.log_in_device(bump, kFrom, session);
  EXPECT_EQ(login.outcome, HttpAuth::Outcome::kAccepted);
  EXPECT_EQ(login.user, "alice");
  EXPECT_EQ(login.device, "bump-1");
  EXPECT_EQ(auth.session_user(session), "alice");
  const HttpAuth::Result bearer = auth.bearer("Bearer " + bump, kFrom);
  EXPECT_EQ(bearer.outcome, HttpAuth::Outcome::kAccepted);
  EXPECT_EQ(bearer.user, "alice");
  EXPECT_EQ(auth.remembered_credentials(), 1u);
  EXPECT_EQ(auth.bearer("bearer  " + bump, kFrom).user, "alice");  // scheme in any case
  for (int i = 0; i < 5; ++i) EXPECT_EQ(auth.bearer("Bearer " + bump, kFrom).outcome, HttpAuth::Outcome::kAccepted);
  EXPECT_FALSE(limits.paced(kFrom.address));

  const std::string wrong = DeviceTokens::generate();
  std::string none;
  EXPECT_EQ(auth.log_in_device(wrong, kFrom, none).outcome, HttpAuth::Outcome::kRefused);
  EXPECT_EQ(none, "");
  EXPECT_EQ(auth.bearer("Bearer " + wrong, kFrom).outcome, HttpAuth::Outcome::kRefused);
  EXPECT_EQ(auth.bearer("Bearer not-a-token", kFrom).outcome, HttpAuth::Outcome::kRefused);
  EXPECT_TRUE(limits.paced(kFrom.address));
  EXPECT_EQ(auth.bearer("Bearer", kFrom).outcome, HttpAuth::Outcome::kRefused);  // no token: no check
  EXPECT_EQ(auth.bearer("Basic YWxpY2U6c2VjcmV0", kFrom).outcome, HttpAuth::Outcome::kRefused);
}

// Removing a token ends its sessions and what Bearer remembered at the
// reload; the account's password sessions go on. A device's sessions have
// no idle limit and a limit of their own.
TEST(HttpAuth, ADeviceSessionLastsUntilItsTokenGoes) {
  Accounts accounts(accounts_text(true));
  LoginLimits limits;
  const std::string bump = DeviceTokens::generate(), pos = DeviceTokens::generate();
  HttpAuth auth(accounts.callbacks(), limits, 0s, 2, SessionKeeping(), tokens_for({{"bump-1", bump}, {"pos", pos}}));
  std::string first, second, third, other, person;
  for (std::string* token : {&first, &second, &third}) {
    ASSERT_EQ(auth.log_in_device(bump, kFrom, *token).outcome, HttpAuth::Outcome::kAccepted);
  }
  ASSERT_EQ(auth.log_in_device(pos, kFrom, other).outcome, HttpAuth::Outcome::kAccepted);
  ASSERT_EQ(auth.log_in("alice", "secret", kFrom, person).outcome, HttpAuth::Outcome::kAccepted);
  // No idle time at all: a password session is over at once, a device's not.
  EXPECT_EQ(auth.session_user(person), std::nullopt);
  EXPECT_EQ(auth.session_end(person), "unused for 0 s");
  EXPECT_EQ(auth.session_end(first), "more than 2 logins of this device token at once");
  EXPECT_EQ(auth.session_user(second), "alice");
  EXPECT_EQ(auth.session_user(third), "alice");
  EXPECT_EQ(auth.session_user(other), "alice");
  ASSERT_EQ(auth.bearer("Bearer " + pos, kFrom).outcome, HttpAuth::Outcome::kAccepted);

  EXPECT_EQ(auth.accounts_changed(tokens_for({{"bump-1", bump}})), 1u);
  EXPECT_EQ(auth.session_end(other), "device token removed");
  EXPECT_EQ(auth.session_user(second), "alice");
  EXPECT_EQ(auth.bearer("Bearer " + pos, kFrom).outcome, HttpAuth::Outcome::kRefused);
  // Without new tokens a reload keeps the ones in force.
  EXPECT_EQ(auth.accounts_changed(), 0u);
  EXPECT_EQ(auth.session_user(third), "alice");
  // The same name for another account is another token.
  EXPECT_EQ(auth.accounts_changed(tokens_for({{"bump-1", bump}}, "bob")), 2u);
  EXPECT_EQ(auth.session_end(second), "device token removed");
  std::string bobs;
  const HttpAuth::Result login = auth.log_in_device(bump, kFrom, bobs);
  EXPECT_EQ(login.user, "bob");
}

// A new password (or other modes) must shut out whoever logged in with the
// old entry; the sessions of accounts left as they were go on.
TEST(HttpAuth, AReloadEndsTheSessionsOfChangedAccountsOnly) {
  struct Case {
    const char* name;
    std::string bob_line;
    bool bob_session_lives;
  };
  const Case cases[] = {
      {"Unchanged", "", true},
      {"NewPassword", "bob:" + TestSupport::hash_password("hunter3") + "\n", false},
      {"SamePasswordHashedAgain", "bob:" + TestSupport::hash_password("hunter2") + "\n", false},
  };
  for (const Case& c : cases) {
    const std::string bob_before = "bob:" + TestSupport::hash_password("hunter2") + "\n";
    Accounts accounts(kAliceLine + bob_before);
    LoginLimits limits;
    HttpAuth auth(accounts.callbacks(), limits, 60s);
    std::string token_a, token_b;
    ASSERT_EQ(auth.log_in("alice", "secret", kFrom, token_a).outcome, HttpAuth::Outcome::kAccepted);
    ASSERT_EQ(auth.log_in("bob", "hunter2", kFrom, token_b).outcome, HttpAuth::Outcome::kAccepted);
    accounts.replace(kAliceLine + (c.bob_line.empty() ? bob_before : c.bob_line));
    auth.accounts_changed();
    EXPECT_EQ(auth.session_user(token_a), "alice") << c.name;
    EXPECT_EQ(auth.session_user(token_b).has_value(), c.bob_session_lives) << c.name;
  }
}

// A reload that lands while a check runs (the check holds the old table,
// as a slow hash would): what the old accounts accepted is neither
// remembered nor made a session; the check is made again against the new
// accounts, which decide.
TEST(HttpAuthConcurrency, ACheckThatAReloadOvertakesKeepsNothingAndIsMadeAgain) {
  const std::string changed = "alice:" + TestSupport::hash_password("changed") + "\n";
  const std::string with_bob = kAliceLine + "bob:" + TestSupport::hash_password("hunter2") + "\n";
  struct Case {
    const char* name;
    std::string new_accounts;
    bool form;  // a form login, else Basic
    HttpAuth::Outcome outcome;
  };
  const Case cases[] = {
      {"BasicPasswordChanged", changed, false, HttpAuth::Outcome::kRefused},
      {"FormPasswordChanged", changed, true, HttpAuth::Outcome::kRefused},
      {"BasicAccountKept", with_bob, false, HttpAuth::Outcome::kAccepted},
      {"FormAccountKept", with_bob, true, HttpAuth::Outcome::kAccepted},
  };
  const std::string alice = "Basic YWxpY2U6c2VjcmV0";  // alice:secret
  for (const Case& c : cases) {
    Accounts accounts(kAliceLine);
    LoginLimits limits;
    HttpAuth auth(accounts.callbacks(), limits, 60s);
    accounts.gate.arm();
    std::string token;
    auto login = std::async(std::launch::async, [&] {
      return c.form ? auth.log_in("alice", "secret", kFrom, token) : auth.basic(alice, kFrom);
    });
    ASSERT_TRUE(accounts.gate.wait_held()) << c.name;
    accounts.replace(c.new_accounts);  // the reload: new accounts in force,
    EXPECT_EQ(auth.accounts_changed(), 0u) << c.name;  // then the web side told
    accounts.gate.release();
    EXPECT_EQ(login.get().outcome, c.outcome) << c.name;
    EXPECT_EQ(accounts.checks, 2) << c.name;
    const bool kept = c.outcome == HttpAuth::Outcome::kAccepted;
    EXPECT_EQ(auth.remembered_credentials(), !c.form && kept ? 1u : 0u) << c.name;
    EXPECT_EQ(auth.open_sessions(), c.form && kept ? 1u : 0u) << c.name;
    EXPECT_EQ(auth.session_user(token).has_value(), c.form && kept) << c.name;
    // The old password, asked again, is checked against the new accounts.
    EXPECT_EQ(auth.basic(alice, kFrom).outcome, c.outcome) << c.name;
  }
}

// A reload that lands once the check is over but before its result is
// kept: the session keeps the entry it was checked against, so the reload
// still ends it.
TEST(HttpAuthConcurrency, ASessionKeepsTheEntryItsPasswordWasCheckedAgainst) {
  Accounts accounts(kAliceLine);
  LoginLimits limits;
  HttpAuth auth(accounts.callbacks(), limits, 60s);
  accounts.gate.arm();
  std::string token;
  auto login = std::async(std::launch::async, [&] { return auth.log_in("alice", "secret", kFrom, token); });
  ASSERT_TRUE(accounts.gate.wait_held());
  // The new accounts are in force before the check is kept; the web side
  // hears of them only afterwards.
  accounts.replace("alice:" + TestSupport::hash_password("changed") + "\n");
  accounts.gate.release();
  EXPECT_EQ(login.get().outcome, HttpAuth::Outcome::kAccepted);
  EXPECT_EQ(auth.accounts_changed(), 1u);
  EXPECT_EQ(auth.session_user(token), std::nullopt);
}

// One account logging in without end cannot push another's session out;
// its own sessions are bounded, the one unused longest going first.
TEST(HttpAuthConcurrency, SessionsAreBoundedPerAccountAndNeverEvictAnotherAccounts) {
  Accounts accounts(accounts_text(true));
  LoginLimits limits;
  {
    HttpAuth auth(accounts.callbacks(), limits, 60s, 3);
    std::string bob, first, second, third, fourth;
    ASSERT_EQ(auth.log_in("bob", "hunter2", kFrom, bob).outcome, HttpAuth::Outcome::kAccepted);
    for (std::string* token : {&first, &second, &third}) {
      ASSERT_EQ(auth.log_in("alice", "secret", kFrom, *token).outcome, HttpAuth::Outcome::kAccepted);
    }
    EXPECT_EQ(auth.session_user(first), "alice");  // used: second is now unused longest
    ASSERT_EQ(auth.log_in("alice", "secret", kFrom, fourth).outcome, HttpAuth::Outcome::kAccepted);
    EXPECT_EQ(auth.sessions_of("alice"), 3u);
    EXPECT_EQ(auth.session_user(second), std::nullopt);
    for (const std::string* token : {&first, &third, &fourth}) EXPECT_EQ(auth.session_user(*token), "alice");
    EXPECT_EQ(auth.session_user(bob), "bob");
  }
  // With the defaults, more logins of one account than the whole table
  // used to hold (4096) leave another account's one session alone.
  HttpAuth auth(accounts.callbacks(), limits, 60s);
  std::string bob;
  ASSERT_EQ(auth.log_in("bob", "hunter2", kFrom, bob).outcome, HttpAuth::Outcome::kAccepted);
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4104 / 8; ++i) {
        std::string token;
        if (auth.log_in("alice", "secret", kFrom, token).outcome == HttpAuth::Outcome::kAccepted) ++accepted;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(accepted, 4104);
  EXPECT_EQ(auth.sessions_of("alice"), 64u);
  EXPECT_EQ(auth.open_sessions(), 65u);
  EXPECT_EQ(auth.session_user(bob), "bob");
}

}  // namespace
