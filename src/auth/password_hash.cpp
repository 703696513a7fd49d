#include "auth/password_hash.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace PasswordHash {

namespace {

// The setting part of a hash: everything up to its last '$'.
std::string setting_part(const std::string& hash) {
  return hash.substr(0, hash.rfind('$'));
}

// Compares every byte of stored whatever the candidate holds, so the time
// taken does not tell how much of it matched.
bool constant_time_equal(const std::string& candidate, const std::string& stored) {
  unsigned char difference = candidate.size() == stored.size() ? 0 : 1;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const char c = i < candidate.size() ? candidate[i] : '\0';
    difference |= static_cast<unsigned char>(c ^ stored[i]);
  }
  return difference == 0;
}

}  // namespace

std::string hash(const std::string& password, const std::string& scheme, unsigned long cost) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(scheme.c_str(), cost, nullptr, 0, setting, sizeof setting) == nullptr) {
    const int error = errno;
    throw HashError(std::string("crypt_gensalt_rn failed: ") + std::strerror(error), error);
  }
  errno = 0;
  std::string result = hash_with_setting(password, setting);
  if (result.empty()) throw HashError("crypt_rn failed", errno);
  return result;
}

// crypt_data is 32 KiB, so each call gets its own on the heap; that also
// makes the call safe on any number of threads.
std::string hash_with_setting(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* result = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof *data);
  if (result == nullptr || result[0] == '*') return "";
  return result;
}

bool verify(const std::string& password, const std::string& stored) {
  // A refused setting hashes to "", which must not match an empty stored.
  const bool match = constant_time_equal(hash_with_setting(password, stored), stored);
  return match && !stored.empty() && password.find('\0') == std::string::npos;
}

bool sound(const std::string& stored) {
  if (crypt_checksalt(stored.c_str()) != CRYPT_SALT_OK) return false;
  const std::string probe = hash_with_setting("", stored);
  return !probe.empty() && probe.size() == stored.size() &&
         setting_part(probe) == setting_part(stored);
}

std::string cost_key(const std::string& stored) {
  // bcrypt: "$2b$NN$" then salt and checksum run together.
  if (stored.size() >= 7 && stored.compare(0, 2, "$2") == 0) return stored.substr(0, 6);
  const std::string setting = setting_part(stored);  // without the checksum
  return setting.substr(0, setting.rfind('$'));      // without the salt
}

}  // namespace PasswordHash
