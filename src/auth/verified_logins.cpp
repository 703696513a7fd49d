/*
 * A bounded map from a field to its user, keyed by an HMAC under a random secret made per object,
 * so the field itself is not stored. users_ and order_ change together under the mutex, and the
 * oldest insertion is evicted first; recall does not renew an entry.
 */
#include "auth/verified_logins.h"

#include "auth/secret_bytes.h"

VerifiedLogins::VerifiedLogins(std::size_t capacity)
    : capacity_(capacity > 0 ? capacity : 1), secret_(kernel_random_bytes(32)) {}

std::string VerifiedLogins::key_of(const std::string& field) const {
  return hmac_sha256(secret_, field);
}

std::optional<std::string> VerifiedLogins::recall(const std::string& field) const {
  const std::string key = key_of(field);
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = users_.find(key);
  if (found == users_.end()) return std::nullopt;
  return found->second;
}

void VerifiedLogins::remember(const std::string& field, const std::string& user) {
  const std::string key = key_of(field);
  std::lock_guard<std::mutex> guard(mutex_);
  // A known key keeps its first user and its place: a second order_ entry would outlive the one in
  // users_.
  if (!users_.emplace(key, user).second) return;
  order_.push_back(key);
  while (users_.size() > capacity_) {
    users_.erase(order_.front());
    order_.pop_front();
  }
}

std::size_t VerifiedLogins::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return users_.size();
}
