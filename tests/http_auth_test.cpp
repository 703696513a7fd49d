// The HTTP side's authentication in process, on a real credential table:
// what is remembered, for how long, and what forgets it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "auth/credentials.h"
#include "auth/login_limits.h"
#include "http/http_auth.h"
#include "files.h"

namespace {

using namespace std::chrono_literals;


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
              return current()->check(field);
            },
            [this](const std::string& user) { return current()->entry_of(user); }};
  }
  std::atomic<int> checks{0};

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

}  // namespace
