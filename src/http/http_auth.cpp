#include "http/http_auth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "auth/login_audit.h"
#include "server/diagnostic.h"
#include "util/base64.h"

namespace {

std::string random_bytes(std::size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no random bytes from OpenSSL");
  }
  return bytes;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

bool parse_basic_authorization(const std::string& header, std::string& user, std::string& password) {
  const std::string scheme = "basic ";
  if (header.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return false;
  }
  std::size_t start = scheme.size();
  while (start < header.size() && header[start] == ' ') ++start;
  std::string decoded;
  if (!Util::base64_decode(header.substr(start), decoded)) return false;
  const auto colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  user = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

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

HttpAuth::HttpAuth(Accounts accounts, LoginLimits& limits, std::chrono::seconds session_idle,
                   std::size_t sessions_per_account)
    : accounts_(std::move(accounts)), limits_(limits), salt_(random_bytes(32)),
      sessions_(sessions_per_account, session_idle) {}

std::string HttpAuth::digest(const std::string& secret) const {
  const std::string input = salt_ + secret;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), out, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

HttpAuth::Result HttpAuth::verify(const std::string& field, const std::string& mode,
                                  const PeerAddress& from, const Keep& keep) {
  for (int attempt = 0; attempt < kChecksPerLogin; ++attempt) {
    std::uint64_t epoch = 0;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      epoch = epoch_;
    }
    LoginLimits::Permit permit = limits_.begin(from.address, Clock::now() + kCheckWait);
    if (!permit) return {Outcome::kBusy, ""};
    const CredentialTable::Check check = accounts_.check(field);
    bool current = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      current = epoch == epoch_;
      if (current && check.accepted) keep(check);
    }
    if (!current) {
      // The accounts changed while the hash ran: neither an acceptance nor
      // a refusal says anything about the accounts now in force.
      permit.release();
      continue;
    }
    const std::string outcome = check.accepted       ? "accepted"
                                : check.mode_refused ? "refused: no right to UPDATER"
                                                     : "refused";
    const std::string line = login_audit_line(outcome, check.user, check.known_user, mode, from);
    if (!check.accepted) {
      permit.failed();
      write_diagnostic(line);
      return {Outcome::kRefused, ""};
    }
    permit.release();
    write_log_line(line);
    return {Outcome::kAccepted, check.user};
  }
  return {Outcome::kBusy, ""};
}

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

std::optional<std::string> HttpAuth::remembered_basic(const std::string& authorization) {
  std::string user, password;
  if (!parse_basic_authorization(authorization, user, password) || user.find('/') != std::string::npos) {
    return std::nullopt;
  }
  const std::string key = digest(user + "/" + password);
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
    return {Outcome::kRefused, ""};
  }
  const std::string field = user + "/" + password;
  const std::string key = digest(field);
  const auto now = Clock::now();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = basic_.find(key);
    // The time counts from the check, not from the last use: a changed
    // password is noticed within kBasicCacheTime even without a reload.
    if (found != basic_.end() && now - found->second.checked < kBasicCacheTime) {
      return {Outcome::kAccepted, found->second.user};
    }
  }
  return verify(field, "HTTP", from, [&](const CredentialTable::Check& check) {
    make_room(now);
    basic_[key] = Remembered{check.user, now};
  });
}

HttpAuth::Result HttpAuth::log_in(const std::string& user, const std::string& password,
                                  const PeerAddress& from, std::string& token) {
  if (user.find('/') != std::string::npos) return {Outcome::kRefused, ""};
  const std::string new_token = hex(random_bytes(32));
  const std::string key = digest(new_token);
  // The session keeps the entry the password was checked against, so that
  // a change that comes after it is kept still ends it.
  const Result result =
      verify(user + "/" + password, "HTTP form", from, [&](const CredentialTable::Check& check) {
        sessions_.add(key, check.user, check.entry, Clock::now());
      });
  if (result.outcome == Outcome::kAccepted) token = new_token;
  return result;
}

std::optional<std::string> HttpAuth::session_user(const std::string& token) {
  if (token.empty()) return std::nullopt;
  const std::string key = digest(token);
  std::lock_guard<std::mutex> guard(mutex_);
  return sessions_.use(key, Clock::now());
}

void HttpAuth::log_out(const std::string& token) {
  if (token.empty()) return;
  const std::string key = digest(token);
  std::lock_guard<std::mutex> guard(mutex_);
  sessions_.remove(key);
}

std::size_t HttpAuth::accounts_changed() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++epoch_;
  basic_.clear();
  return sessions_.retain([this](const std::string& user, const std::string& entry) {
    return accounts_.entry(user) == entry;
  });
}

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
