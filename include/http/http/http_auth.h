#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "auth/credentials.h"
#include "auth/login_limits.h"
#include "http/session_table.h"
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
//   One account holds at most `sessions_per_account` (SessionTable).
// - Every password check goes through the server's LoginLimits (the same
//   per-address allowance as TCP logins) and writes an audit line.
// - accounts_changed() forgets every cached Basic credential and ends the
//   sessions of accounts that are gone or whose entry (hash or modes)
//   changed, as a new password must shut out whoever had the old one: the
//   reload of the accounts calls it once the new accounts are in force.
// - An accounts epoch, counted up by accounts_changed(), closes the gap of
//   a check still running when the accounts change: a credential is
//   remembered, and a session made, only if no change came between the
//   start of its check and its keeping (compared under the lock that
//   accounts_changed takes). A check a change overtook proves nothing
//   about the new accounts; it is made again once against them.
//
// Thread-safe: any number of request threads call it at once. Its mutex
// comes after nothing of the Server's and before the Server's credentials
// lock (taken by Accounts::entry in accounts_changed).
class HttpAuth {
 public:
  static constexpr std::chrono::minutes kBasicCacheTime{5};
  // Remembered Basic credentials at most; a full table drops what has
  // expired, then the oldest.
  static constexpr std::size_t kMaxEntries = 4096;
  // How long a login waits for its turn among the password checks.
  static constexpr std::chrono::seconds kCheckWait{10};
  // Checks one login may take when the accounts change under it: the
  // first, and one against the new accounts; a third change in a row
  // answers kBusy.
  static constexpr int kChecksPerLogin = 2;

  // check verifies a credential field "user/password" against the accounts
  // now in force (a password right for an account without the updater's
  // right comes back mode_refused; an accepted one carries its entry);
  // entry is the account's entry (CredentialTable::entry_of: hash and
  // modes) while the user is an account with that right, else nullopt.
  // Both must be thread-safe and outlive this object, as must limits.
  struct Accounts {
    std::function<CredentialTable::Check(const std::string& field)> check;
    std::function<std::optional<std::string>(const std::string& user)> entry;
  };
  HttpAuth(Accounts accounts, LoginLimits& limits, std::chrono::seconds session_idle,
           std::size_t sessions_per_account = 64);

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
  // The user basic() would accept at once, from a remembered credential,
  // or nullopt when basic() would have to check (or refuse) it. Never
  // waits for a password check: for callers on an event loop.
  std::optional<std::string> remembered_basic(const std::string& authorization);

  // A form login: checked within the limits and audited (mode "HTTP form");
  // on success token is the new session's token, for the cookie.
  Result log_in(const std::string& user, const std::string& password, const PeerAddress& from,
                std::string& token);
  // The user of a live session (its idle time starts again), or nullopt.
  std::optional<std::string> session_user(const std::string& token);
  // Ends the session; nothing happens for an unknown token.
  void log_out(const std::string& token);

  // The accounts have changed (and the new ones are in force): no Basic
  // credential is remembered any more, checks in progress keep nothing,
  // and the sessions of users that are no longer accounts, or whose entry
  // changed, end. Returns how many sessions ended.
  std::size_t accounts_changed();

  // How many Basic credentials and sessions are remembered (for tests).
  std::size_t remembered_credentials();
  std::size_t open_sessions();
  std::size_t sessions_of(const std::string& user);

 private:
  using Clock = std::chrono::steady_clock;
  struct Remembered {
    std::string user;
    Clock::time_point checked;
  };
  // Runs under mutex_ when a check is to be kept.
  using Keep = std::function<void(const CredentialTable::Check& check)>;

  // The salted digest that stands for a secret in the tables.
  std::string digest(const std::string& secret) const;
  // Checks field ("user/password") within the limits, against accounts
  // that are still in force when the check ends (then keep runs), and
  // writes the audit line.
  Result verify(const std::string& field, const std::string& mode, const PeerAddress& from,
                const Keep& keep);
  // Makes room for one more remembered credential. Caller holds mutex_.
  void make_room(Clock::time_point now);

  const Accounts accounts_;
  LoginLimits& limits_;
  std::string salt_;
  // A leaf of the lock order (docs/architecture.md): taken alone, to look
  // up or change a table or the epoch; never held during a password check.
  std::mutex mutex_;  // guards everything below
  std::uint64_t epoch_ = 0;  // accounts_changed() calls so far
  std::unordered_map<std::string, Remembered> basic_;  // digest of "user/password" -> user
  SessionTable sessions_;                               // digest of token -> session
};

// The user and password of an Authorization header's Basic credentials, or
// false for anything else (another scheme, bad base64, no ':').
bool parse_basic_authorization(const std::string& header, std::string& user, std::string& password);

// The value of the cookie called name in a Cookie header, or "".
std::string cookie_value(const std::string& header, const std::string& name);
