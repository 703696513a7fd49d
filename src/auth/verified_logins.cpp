#include "auth/verified_logins.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace {

std::string random_secret(std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = getrandom(bytes.data() + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace

VerifiedLogins::VerifiedLogins(std::size_t capacity)
    : capacity_(capacity > 0 ? capacity : 1), secret_(random_secret(32)) {}

std::string VerifiedLogins::key_of(const std::string& field) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
           reinterpret_cast<const unsigned char*>(field.data()), field.size(), digest,
           &length) == nullptr) {
    // Without a key nothing can be recalled or remembered safely.
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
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
