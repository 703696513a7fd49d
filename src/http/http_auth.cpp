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

HttpAuth::HttpAuth(Accounts accounts, LoginLimits& limits, std::chrono::seconds session_idle)
    : accounts_(std::move(accounts)), limits_(limits), session_idle_(session_idle),
      salt_(random_bytes(32)) {}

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
                                  const PeerAddress& from) {
  LoginLimits::Permit permit = limits_.begin(from.address, Clock::now() + kCheckWait);
  if (!permit) return {Outcome::kBusy, ""};
  const CredentialTable::Check check = accounts_.check(field);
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

void HttpAuth::make_room(std::unordered_map<std::string, Entry>& table, Clock::duration lifetime,
                         Clock::time_point now) {
  if (table.size() < kMaxEntries) return;
  for (auto it = table.begin(); it != table.end();) {
    it = now - it->second.last_used >= lifetime ? table.erase(it) : std::next(it);
  }
  if (table.size() < kMaxEntries) return;
  const auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
    return a.second.last_used < b.second.last_used;
  });
  table.erase(oldest);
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
    if (found != basic_.end() && now - found->second.last_used < kBasicCacheTime) {
      return {Outcome::kAccepted, found->second.user};
    }
  }
  Result result = verify(field, "HTTP", from);
  if (result.outcome == Outcome::kAccepted) {
    std::lock_guard<std::mutex> guard(mutex_);
    make_room(basic_, kBasicCacheTime, now);
    basic_[key] = Entry{result.user, now, ""};
  }
  return result;
}

HttpAuth::Result HttpAuth::log_in(const std::string& user, const std::string& password,
                                  const PeerAddress& from, std::string& token) {
  if (user.find('/') != std::string::npos) return {Outcome::kRefused, ""};
  Result result = verify(user + "/" + password, "HTTP form", from);
  if (result.outcome != Outcome::kAccepted) return result;
  // Gone again since its check (a reload in between): no session.
  const std::optional<std::string> account = accounts_.entry(result.user);
  if (!account) return {Outcome::kRefused, ""};
  token = hex(random_bytes(32));
  const std::string key = digest(token);
  std::lock_guard<std::mutex> guard(mutex_);
  const auto now = Clock::now();
  make_room(sessions_, session_idle_, now);
  sessions_[key] = Entry{result.user, now, *account};
  return result;
}

std::optional<std::string> HttpAuth::session_user(const std::string& token) {
  if (token.empty()) return std::nullopt;
  const std::string key = digest(token);
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = sessions_.find(key);
  if (found == sessions_.end()) return std::nullopt;
  const auto now = Clock::now();
  if (now - found->second.last_used >= session_idle_) {
    sessions_.erase(found);
    return std::nullopt;
  }
  found->second.last_used = now;
  return found->second.user;
}

void HttpAuth::log_out(const std::string& token) {
  if (token.empty()) return;
  const std::string key = digest(token);
  std::lock_guard<std::mutex> guard(mutex_);
  sessions_.erase(key);
}

void HttpAuth::accounts_changed() {
  std::lock_guard<std::mutex> guard(mutex_);
  basic_.clear();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const bool unchanged = accounts_.entry(it->second.user) == it->second.account;
    it = unchanged ? std::next(it) : sessions_.erase(it);
  }
}

std::size_t HttpAuth::remembered_credentials() {
  std::lock_guard<std::mutex> guard(mutex_);
  return basic_.size();
}

std::size_t HttpAuth::open_sessions() {
  std::lock_guard<std::mutex> guard(mutex_);
  return sessions_.size();
}
