#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "auth/credentials.h"
#include "auth/device_tokens.h"
#include "auth/login_limits.h"
#include "http/session_table.h"
#include "io/peer_address.h"
#include "store/session_store.h"

// Who may change orders over HTTP: the server's own accounts, by HTTP Basic
// (for machines), by a device token (Bearer, for machines; a page's
// #token, for screens without a keyboard) or by a session cookie that a
// login got (for people and screens).
//
// - A verified Basic credential or Bearer token is remembered for at most
//   kBasicCacheTime, keyed by its keyed digest (the secret itself is never
//   kept), so a point-of-sale system does not pay a check on every request.
// - A session is a random 256-bit token; only its digest is kept, keyed by
//   the session key (HMAC-SHA256), as is the digest of the account entry (or
//   device token) it depends on. A password login's session ends after
//   `session_idle` without use; every session ends at logout or when what
//   it depends on changes. One account (one device token) holds at most
//   `sessions_per_account` (SessionTable). With a SessionStore the
//   sessions outlive the process: a restart restores them (and ends those
//   whose account changed meanwhile).
// - Every password or token check goes through the server's LoginLimits
//   (the same per-address allowance as TCP logins) and writes an audit line
//   (mode "HTTP", "HTTP form" or "HTTP token"); a token is never written.
// - accounts_changed() forgets every cached credential and ends the
//   sessions of accounts that are gone or whose entry (hash or modes)
//   changed, and of device tokens removed, as a new password must shut out
//   whoever had the old one: the reload of the accounts calls it once the
//   new accounts are in force.
// - An accounts epoch, counted up by accounts_changed(), closes the gap of
//   a check still running when the accounts change: a credential is
//   remembered, and a session made, only if no change came between the
//   start of its check and its keeping (compared under the lock that
//   accounts_changed takes). A check a change overtook proves nothing
//   about the new accounts; it is made again once against them.
//
// Thread-safe: any number of request threads call it at once. Its mutex
// comes after nothing of the Server's and before the Server's credentials
// lock (taken by Accounts::entry in accounts_changed) and the SessionStore's.
// What makes page sessions outlive the process: the session key (32
// bytes; "" for a random one of this process) and the store (none:
// sessions live in memory only), which must outlive whoever uses it.
struct SessionKeeping {
  std::string key;
  SessionStore* store = nullptr;
};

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
  // With a store, the sessions it holds are restored (loaded before its
  // writer starts); tokens are the device tokens in force (null: none).
  HttpAuth(Accounts accounts, LoginLimits& limits, std::chrono::seconds session_idle,
           std::size_t sessions_per_account = 64, SessionKeeping keeping = SessionKeeping(),
           std::shared_ptr<const DeviceTokens> tokens = nullptr);

  enum class Outcome {
    kAccepted,  // user is set
    kRefused,   // no or wrong credentials
    kBusy,      // no turn for a password check in time: try again later
  };
  struct Result {
    Outcome outcome = Outcome::kRefused;
    std::string user;
    std::string device;  // the device token's name for a token, else ""
  };

  // The value of an Authorization header ("Basic base64(user:password)").
  // A remembered credential is accepted without a check; otherwise it is
  // checked within the limits and audited (mode "HTTP"), and remembered when
  // right.
  Result basic(const std::string& authorization, const PeerAddress& from);
  // The user basic() (or bearer(), for a Bearer header) would accept at
  // once, from a remembered credential, or nullopt when it would have to
  // check (or refuse) it. Never waits for a check: for callers on an event
  // loop.
  std::optional<std::string> remembered_basic(const std::string& authorization);

  // The value of an Authorization header "Bearer TOKEN" with a device
  // token: as basic(), audited with mode "HTTP token".
  Result bearer(const std::string& authorization, const PeerAddress& from);

  // A form login: checked within the limits and audited (mode "HTTP form");
  // on success token is the new session's token, for the cookie.
  Result log_in(const std::string& user, const std::string& password, const PeerAddress& from,
                std::string& token);
  // A device token's login (a page opened with #token=...): checked within
  // the limits and audited (mode "HTTP token"); on success token is the
  // new session's token. The account needs the updater's right.
  Result log_in_device(const std::string& device_token, const PeerAddress& from, std::string& token);
  // The user of a live session (its idle time starts again), or nullopt.
  std::optional<std::string> session_user(const std::string& token);
  // Why the session of token ended ("logged out", "unused for 12 h",
  // "account changed", "device token removed", ...), or "not known to this
  // server" when nothing is remembered of it; "" for a live one.
  std::string session_end(const std::string& token);
  // Ends the session; nothing happens for an unknown token.
  void log_out(const std::string& token);
  // Hands every session's last use to the store (at a stop).
  void flush_sessions();

  // The accounts have changed (and the new ones are in force): no Basic
  // credential or token is remembered any more, checks in progress keep
  // nothing, and the sessions of users that are no longer accounts, or
  // whose entry changed, end. With tokens, those are the device tokens in
  // force from now on (the sessions of removed ones end); without, the
  // tokens stay. Returns how many sessions ended.
  std::size_t accounts_changed(std::shared_ptr<const DeviceTokens> tokens = nullptr);

  // How many Basic credentials and sessions are remembered (for tests).
  std::size_t remembered_credentials();
  std::size_t open_sessions();
  std::size_t sessions_of(const std::string& user);

 private:
  using Clock = std::chrono::steady_clock;
  struct Remembered {
    std::string user;
    std::string device;
    Clock::time_point checked;
  };
  // What one check found: the account's check, and the device token's
  // name when a token was checked.
  struct Checked {
    CredentialTable::Check check;
    std::string device;
  };
  // Makes one check against the accounts (and tokens) now in force.
  using Checker = std::function<Checked(const std::shared_ptr<const DeviceTokens>& tokens)>;
  // Runs under mutex_ when an accepted check is to be kept.
  using Keep = std::function<void(const Checked& checked)>;

  // The keyed digest (HMAC-SHA256 with the session key, as hex) that
  // stands for a secret in the tables; kind keeps the kinds of secret
  // apart.
  std::string digest(const char* kind, const std::string& secret) const;
  // Checks within the limits, against accounts that are still in force
  // when the check ends (then keep runs), and writes the audit line.
  Result verify(const Checker& checker, const std::string& mode, const PeerAddress& from,
                const Keep& keep);
  // checker for a credential field ("user/password") and a device token.
  Checker password_checker(const std::string& field) const;
  Checker token_checker(const std::string& device_token) const;
  // A credential remembered under key, else verified (and then remembered).
  Result remembered_or_verified(const std::string& key, const Checker& checker, const std::string& mode,
                                const PeerAddress& from);
  // A new session for an accepted check; token is its cookie's token.
  Result new_session(const Checker& checker, const std::string& mode, const PeerAddress& from,
                     std::string& token);
  // What a device token's session depends on: the token (name, user and
  // digest), as a digest.
  std::string device_entry(const DeviceTokens::Token& token) const;
  // Why a session ends under the accounts and tokens now in force, "" when
  // it lives on. Caller holds mutex_ (or is the constructor).
  std::string end_reason(const SessionTable::Session& session) const;
  // Makes room for one more remembered credential. Caller holds mutex_.
  void make_room(Clock::time_point now);

  const Accounts accounts_;
  LoginLimits& limits_;
  const std::string key_;  // the session key
  // Taken to look up or change a table or the epoch, never during a
  // password check; under it only the SessionStore's queue (SessionTable
  // hands it each change) and, in accounts_changed, the Server's
  // credentials pointer (docs/architecture.md).
  std::mutex mutex_;  // guards everything below
  std::uint64_t epoch_ = 0;  // accounts_changed() calls so far
  std::shared_ptr<const DeviceTokens> tokens_;
  // digest of "user/password" or of a Bearer token -> user
  std::unordered_map<std::string, Remembered> basic_;
  SessionTable sessions_;  // digest of token -> session
};

// The user and password of an Authorization header's Basic credentials, or
// false for anything else (another scheme, bad base64, no ':').
bool parse_basic_authorization(const std::string& header, std::string& user, std::string& password);

// The token of an Authorization header's Bearer credentials, or false for
// anything else.
bool parse_bearer_authorization(const std::string& header, std::string& token);

// The value of the cookie called name in a Cookie header, or "".
std::string cookie_value(const std::string& header, const std::string& name);
