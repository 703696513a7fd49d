#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "auth/credentials.h"
#include "auth/login_limits.h"
#include "io/peer_address.h"

// Who may change orders over HTTP: the server's own accounts, by HTTP Basic
// (for machines) or by a session cookie that a login form got (for people).
//
// - A verified Basic credential is remembered for at most kBasicCacheTime,
//   keyed by a salted SHA-256 digest of "user/password" (the salt is random
//   per process; the password itself is never kept), so a point-of-sale
//   system does not pay a password hash on every request.
// - A session is a random 256-bit token; only its digest is kept. It ends
//   after `session_idle` without use, at logout, or when its account changes.
// - Every password check goes through the server's LoginLimits (the same
//   per-address allowance as TCP logins) and writes an audit line.
// - accounts_changed() forgets every cached Basic credential and ends the
//   sessions of accounts that are gone or whose entry (hash or modes)
//   changed, as a new password must shut out whoever had the old one: the
//   reload of the accounts calls it.
//
// Thread-safe: any number of request threads call it at once.
class HttpAuth {
 public:
  static constexpr std::chrono::minutes kBasicCacheTime{5};
  // Remembered Basic credentials and sessions at most; a full table drops
  // what has expired, then the oldest.
  static constexpr std::size_t kMaxEntries = 4096;
  // How long a login waits for its turn among the password checks.
  static constexpr std::chrono::seconds kCheckWait{10};

  // check verifies a credential field "user/password" against the accounts
  // now in force (a password right for an account without the updater's
  // right comes back mode_refused); entry is the account's entry
  // (CredentialTable::entry_of: hash and modes) while the user is an
  // account with that right, else nullopt.
  // Both must be thread-safe and outlive this object, as must limits.
  struct Accounts {
    std::function<CredentialTable::Check(const std::string& field)> check;
    std::function<std::optional<std::string>(const std::string& user)> entry;
  };
  HttpAuth(Accounts accounts, LoginLimits& limits, std::chrono::seconds session_idle);

  enum class Outcome {
    kAccepted,  // user is set
    kRefused,   // no or wrong credentials
    kBusy,      // no turn for a password check in time: try again later
  };
  struct Result {
    Outcome outcome = Outcome::kRefused;
    std::string user;
  };

  // The value of an Authorization header ("Basic base64(user:password)").
  // A remembered credential is accepted without a check; otherwise it is
  // checked within the limits and audited (mode "HTTP"), and remembered when
  // right.
  Result basic(const std::string& authorization, const PeerAddress& from);

  // A form login: checked within the limits and audited (mode "HTTP form");
  // on success token is the new session's token, for the cookie.
  Result log_in(const std::string& user, const std::string& password, const PeerAddress& from,
                std::string& token);
  // The user of a live session (its idle time starts again), or nullopt.
  std::optional<std::string> session_user(const std::string& token);
  // Ends the session; nothing happens for an unknown token.
  void log_out(const std::string& token);

  // The accounts have changed: no Basic credential is remembered any more,
  // and the sessions of users that are no longer accounts end.
  void accounts_changed();

  // How many Basic credentials and sessions are remembered (for tests).
  std::size_t remembered_credentials();
  std::size_t open_sessions();

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string user;
    Clock::time_point last_used;
    std::string account;  // a session's: the account's entry at its login
  };

  // The salted digest that stands for a secret in the tables.
  std::string digest(const std::string& secret) const;
  // Checks field ("user/password") within the limits and writes the audit line.
  Result verify(const std::string& field, const std::string& mode, const PeerAddress& from);
  // Makes room for one more entry. Caller holds mutex_.
  static void make_room(std::unordered_map<std::string, Entry>& table, Clock::duration lifetime,
                        Clock::time_point now);

  const Accounts accounts_;
  LoginLimits& limits_;
  const Clock::duration session_idle_;
  std::string salt_;
  std::mutex mutex_;  // guards the two tables
  std::unordered_map<std::string, Entry> basic_;     // digest of "user/password" -> user
  std::unordered_map<std::string, Entry> sessions_;  // digest of token -> user
};

// The user and password of an Authorization header's Basic credentials, or
// false for anything else (another scheme, bad base64, no ':').
bool parse_basic_authorization(const std::string& header, std::string& user, std::string& password);

// The value of the cookie called name in a Cookie header, or "".
std::string cookie_value(const std::string& header, const std::string& name);
