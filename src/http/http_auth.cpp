/*
 * Decides who a request is from, by Basic credentials, a device's Bearer token or a session token.
 * Every check of a password or device token runs through verify(), which works without the mutex
 * and stores its result only if the accounts did not change meanwhile. basic() and bearer()
 * remember an accepted credential for a limited time, while log_in() and log_in_device() open a
 * session. mutex_ guards epoch_, tokens_, basic_ and sessions_; accounts_changed() advances the
 * epoch and clears out what no longer holds. Secrets serve as table keys only in the form of keyed
 * digests.
 */
#include "http/http_auth.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "auth/secret_bytes.h"
#include "auth/login_audit.h"
#include "server/diagnostic.h"
#include "util/base64.h"
#include "util/hex.h"

namespace {

// Throws unless OpenSSL reports success, so that no key or token is made from bytes it did not
// fill.
std::string random_bytes(std::size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no random bytes from OpenSSL");
  }
  return bytes;
}

// The rest of header after a scheme (compared without case) and blanks,
// or false for another scheme.
bool credentials_of(const std::string& header, const std::string& scheme, std::string& rest) {
  if (header.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    // Only the header's character is lowered, so scheme must be passed in lower case. The blank at
    // its end is compared too, which keeps "basicabc" from matching.
    if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return false;
  }
  std::size_t start = scheme.size();
  while (start < header.size() && header[start] == ' ') ++start;
  rest = header.substr(start);
  return true;
}

const char* const kEndedUnknown = "not known to this server";

}  // namespace

// Splits at the first colon, so a password may contain more of them: "ann:a:b" is user "ann" with
// password "a:b". On false, user and password are left as they were.
bool parse_basic_authorization(const std::string& header, std::string& user, std::string& password) {
  std::string encoded, decoded;
  if (!credentials_of(header, "basic ", encoded)) return false;
  if (!Util::base64_decode(encoded, decoded)) return false;
  const auto colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  user = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

bool parse_bearer_authorization(const std::string& header, std::string& token) {
  if (!credentials_of(header, "bearer ", token)) return false;
  while (!token.empty() && token.back() == ' ') token.pop_back();
  return !token.empty();
}

// Returns the value of the first cookie with exactly this name, or "" for none. For "b" in "a=1;
// b=2" the second part starts at 4, its name at 5 and its '=' at 6, which gives "2". A part
// without '=' is skipped, because the '=' found then lies beyond its end.
std::string cookie_value(const std::string& header, const std::string& name) {
  std::size_t start = 0;
  while (start < header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    std::size_t first = start;
    while (first < end && header[first] == ' ') ++first;
    const std::size_t equals = header.find('=', first);
    if (equals < end && header.compare(first, equals - first, name) == 0 &&
        equals - first == name.size()) {
      return header.substr(equals + 1, end - equals - 1);
    }
    start = end + 1;
  }
  return "";
}

// Without a configured key a random one is drawn, so digests made by an earlier process no longer
// match anything.
HttpAuth::HttpAuth(Accounts accounts, LoginLimits& limits, std::chrono::seconds session_idle,
                   std::size_t sessions_per_account, SessionKeeping keeping,
                   std::shared_ptr<const DeviceTokens> tokens)
    : accounts_(std::move(accounts)),
      limits_(limits),
      key_(keeping.key.empty() ? random_bytes(32) : keeping.key),
      tokens_(std::move(tokens)),
      sessions_(sessions_per_account, session_idle, keeping.store) {
  if (keeping.store == nullptr) return;
  // Sessions whose account changed while the server was away end now, as
  // they would have at a reload.
  std::lock_guard<std::mutex> guard(mutex_);
  sessions_.restore(keeping.store->load(), Clock::now());
  sessions_.retain([this](const SessionTable::Session& session) { return end_reason(session); });
}

// An HMAC under key_ over the kind and the secret. The kind keeps the uses apart: the same text as
// a Bearer token and as a session token gives two different digests.
std::string HttpAuth::digest(const char* kind, const std::string& secret) const {
  return Util::hex_encode(hmac_sha256(key_, std::string(kind) + "\n" + secret));
}

// Covers the name, the user and the token's digest, so a change to any of them ends the sessions
// opened with that token.
std::string HttpAuth::device_entry(const DeviceTokens::Token& token) const {
  return digest("device", token.name + "\n" + token.user + "\n" + token.digest);
}

// An empty result means that the session may go on. A password session needs the account's entry
// to be unchanged; a device session needs its token unchanged and the account still present, so a
// new password alone does not end it. It reads tokens_, so the caller holds mutex_.
std::string HttpAuth::end_reason(const SessionTable::Session& session) const {
  const std::optional<std::string> entry = accounts_.entry(session.user);
  if (session.device.empty()) {
    return entry && digest("entry", *entry) == session.entry ? "" : "account changed";
  }
  const DeviceTokens::Token* token = tokens_ ? tokens_->named(session.device) : nullptr;
  if (token == nullptr || device_entry(*token) != session.entry) return "device token removed";
  return entry ? "" : "account changed";
}

// Runs the checker up to kChecksPerLogin times, until one check finishes with no account change in
// between. If none does, the answer is busy and not refused, since nothing was decided about the
// credential.
HttpAuth::Result HttpAuth::verify(const Checker& checker, const std::string& mode,
                                  const PeerAddress& from, const Keep& keep) {
  for (int attempt = 0; attempt < kChecksPerLogin; ++attempt) {
    std::uint64_t epoch = 0;
    std::shared_ptr<const DeviceTokens> tokens;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // The epoch and the tokens are read under one lock, so that both belong to the same state of
      // the accounts.
      epoch = epoch_;
      tokens = tokens_;
    }
    // Waits for a permit until the deadline at most; without one the check is not started and the
    // caller hears busy.
    LoginLimits::Permit permit = limits_.begin(from.address, Clock::now() + kCheckWait);
    if (!permit) return {Outcome::kBusy, "", ""};
    const Checked checked = checker(tokens);
    const CredentialTable::Check& check = checked.check;
    bool current = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      current = epoch == epoch_;
      // keep runs under the same lock as the comparison of epochs. An account change therefore
      // comes either before it, and the result is dropped, or after it, and accounts_changed()
      // sees what was stored.
      if (current && check.accepted) keep(checked);
    }
    if (!current) {
      // The accounts changed while the check ran: neither an acceptance nor
      // a refusal says anything about the accounts now in force.
      permit.release();
      continue;
    }
    const std::string outcome = check.accepted       ? "accepted"
                                : check.mode_refused ? "refused: no right to UPDATER"
                                                     : "refused";
    const std::string line = login_audit_line(outcome, check.user, check.known_user, mode, from);
    if (!check.accepted) {
      // Only a refusal by the accounts in force counts as a failure; a check overtaken by a change
      // merely releases its permit.
      permit.failed();
      write_diagnostic(line);
      return {Outcome::kRefused, "", ""};
    }
    permit.release();
    write_log_line(line);
    return {Outcome::kAccepted, check.user, checked.device};
  }
  return {Outcome::kBusy, "", ""};
}

// Ignores the tokens and leaves the device name empty, which is how new_session() and end_reason()
// recognise a password session.
HttpAuth::Checker HttpAuth::password_checker(const std::string& field) const {
  return [this, field](const std::shared_ptr<const DeviceTokens>&) {
    return Checked{accounts_.check(field), ""};
  };
}

// Searches the tokens that verify() read together with the epoch, not tokens_, because it runs
// without the mutex.
HttpAuth::Checker HttpAuth::token_checker(const std::string& device_token) const {
  return [this, device_token](const std::shared_ptr<const DeviceTokens>& tokens) {
    Checked checked;
    CredentialTable::Check& check = checked.check;
    const DeviceTokens::Token* token = tokens ? tokens->find(device_token) : nullptr;
    if (token == nullptr) {
      // An unknown user is shown by its size only: here the size of what
      // was sent, never its text.
      check.user = device_token;
      return checked;
    }
    check.user = token->user;
    check.known_user = true;
    // The account's right to change orders decides, as for its password.
    check.accepted = accounts_.entry(token->user).has_value();
    // The token is known but its user has no entry with the needed right, so the audit line names
    // the missing right instead of a plain refusal.
    check.mode_refused = !check.accepted;
    if (check.accepted) check.entry = device_entry(*token);
    checked.device = token->name;
    return checked;
  };
}

// Leaves room for one more entry: expired ones go first, and if that is not enough, the one
// checked longest ago. The caller holds mutex_.
void HttpAuth::make_room(Clock::time_point now) {
  if (basic_.size() < kMaxEntries) return;
  for (auto it = basic_.begin(); it != basic_.end();) {
    it = now - it->second.checked >= kBasicCacheTime ? basic_.erase(it) : std::next(it);
  }
  if (basic_.size() < kMaxEntries) return;
  const auto oldest = std::min_element(basic_.begin(), basic_.end(), [](const auto& a, const auto& b) {
    return a.second.checked < b.second.checked;
  });
  basic_.erase(oldest);
}

// A remembered credential is accepted without a permit or an audit line. Otherwise verify() runs,
// and the entry counts from now, which was read before the check, so time spent waiting shortens
// its life.
HttpAuth::Result HttpAuth::remembered_or_verified(const std::string& key, const Checker& checker,
                                                  const std::string& mode, const PeerAddress& from) {
  const auto now = Clock::now();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = basic_.find(key);
    // The time counts from the check, not from the last use: a changed
    // password is noticed within kBasicCacheTime even without a reload.
    if (found != basic_.end() && now - found->second.checked < kBasicCacheTime) {
      return {Outcome::kAccepted, found->second.user, found->second.device};
    }
  }
  // Called by verify() with mutex_ held, so it must not lock it again.
  return verify(checker, mode, from, [&](const Checked& checked) {
    make_room(now);
    basic_[key] = Remembered{checked.check.user, checked.device, now};
  });
}

// Looks only at what is remembered and starts no check. It must build its keys exactly as basic()
// and bearer() do, or it would miss their entries.
std::optional<std::string> HttpAuth::remembered_basic(const std::string& authorization) {
  std::string key, user, password, token;
  if (parse_basic_authorization(authorization, user, password) && user.find('/') == std::string::npos) {
    key = digest("basic", user + "/" + password);
  } else if (parse_bearer_authorization(authorization, token)) {
    key = digest("bearer", token);
  } else {
    return std::nullopt;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = basic_.find(key);
  if (found == basic_.end() || Clock::now() - found->second.checked >= kBasicCacheTime) return std::nullopt;
  return found->second.user;
}

HttpAuth::Result HttpAuth::basic(const std::string& authorization, const PeerAddress& from) {
  std::string user, password;
  // A '/' in the name would move the split of the credential field.
  if (!parse_basic_authorization(authorization, user, password) ||
      user.find('/') != std::string::npos) {
    return {Outcome::kRefused, "", ""};
  }
  const std::string field = user + "/" + password;
  return remembered_or_verified(digest("basic", field), password_checker(field), "HTTP", from);
}

HttpAuth::Result HttpAuth::bearer(const std::string& authorization, const PeerAddress& from) {
  std::string token;
  if (!parse_bearer_authorization(authorization, token)) return {Outcome::kRefused, "", ""};
  return remembered_or_verified(digest("bearer", token), token_checker(token), "HTTP token", from);
}

// The token is drawn before the check, because the session has to be stored inside verify()'s
// lock. The caller receives it only on acceptance: 32 random bytes as 64 hex digits, of which the
// table holds just the digest.
HttpAuth::Result HttpAuth::new_session(const Checker& checker, const std::string& mode,
                                       const PeerAddress& from, std::string& token) {
  const std::string new_token = Util::hex_encode(random_bytes(32));
  const std::string key = digest("session", new_token);
  // The session keeps what the check found (the account's entry, or the
  // token's), so that a change that comes after it is kept still ends it.
  const Result result = verify(checker, mode, from, [&](const Checked& checked) {
    // token_checker() has already made the entry a digest, while a password check gives the
    // account's entry itself, digested here. Both then have the form that end_reason() compares.
    const std::string entry =
        checked.device.empty() ? digest("entry", checked.check.entry) : checked.check.entry;
    sessions_.add(key, checked.check.user, entry, checked.device, Clock::now());
  });
  if (result.outcome == Outcome::kAccepted) token = new_token;
  return result;
}

// A '/' separates user and password in the credential field, so a name that contains one is
// refused before any check.
HttpAuth::Result HttpAuth::log_in(const std::string& user, const std::string& password,
                                  const PeerAddress& from, std::string& token) {
  if (user.find('/') != std::string::npos) return {Outcome::kRefused, "", ""};
  return new_session(password_checker(user + "/" + password), "HTTP form", from, token);
}

HttpAuth::Result HttpAuth::log_in_device(const std::string& device_token, const PeerAddress& from,
                                         std::string& token) {
  return new_session(token_checker(device_token), "HTTP token", from, token);
}

std::optional<std::string> HttpAuth::session_user(const std::string& token) {
  if (token.empty()) return std::nullopt;
  const std::string key = digest("session", token);
  std::lock_guard<std::mutex> guard(mutex_);
  return sessions_.use(key, Clock::now());
}

// Gives "" while the session is still open, otherwise why it ended, or a general text when the
// table has no reason for this token.
std::string HttpAuth::session_end(const std::string& token) {
  if (token.empty()) return kEndedUnknown;
  const std::string key = digest("session", token);
  std::lock_guard<std::mutex> guard(mutex_);
  if (sessions_.use(key, Clock::now())) return "";
  const std::string reason = sessions_.end_reason(key);
  return reason.empty() ? kEndedUnknown : reason;
}

void HttpAuth::log_out(const std::string& token) {
  if (token.empty()) return;
  const std::string key = digest("session", token);
  std::lock_guard<std::mutex> guard(mutex_);
  sessions_.remove(key);
}

void HttpAuth::flush_sessions() {
  std::lock_guard<std::mutex> guard(mutex_);
  sessions_.flush_uses();
}

// The accounts behind accounts_ must already be the new ones, since end_reason() asks them here.
// Advancing the epoch makes the checks now running start over, and null tokens leave the present
// ones in force.
std::size_t HttpAuth::accounts_changed(std::shared_ptr<const DeviceTokens> tokens) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++epoch_;
  if (tokens) tokens_ = std::move(tokens);
  basic_.clear();
  return sessions_.retain([this](const SessionTable::Session& session) { return end_reason(session); });
}

// Includes entries that have expired but that make_room() has not yet removed.
std::size_t HttpAuth::remembered_credentials() {
  std::lock_guard<std::mutex> guard(mutex_);
  return basic_.size();
}

std::size_t HttpAuth::open_sessions() {
  std::lock_guard<std::mutex> guard(mutex_);
  return sessions_.size();
}

std::size_t HttpAuth::sessions_of(const std::string& user) {
  std::lock_guard<std::mutex> guard(mutex_);
  return sessions_.sessions_of(user);
}
