#pragma once

#include <string>

#include "exceptions.h"

// Password hashes as crypt(3) strings, made and checked with libxcrypt. The
// one place that calls the library: the credential table, the accounts
// program, the tests, the fuzz checks and the load generator all hash and
// verify through here. Every function is thread-safe (each call has its own
// crypt_data).
namespace PasswordHash {

// libxcrypt refused to make a hash. error_number() is errno as the library
// left it. what() is "crypt_gensalt_rn failed: <strerror>" when no salt
// could be made for the scheme and cost, "crypt_rn failed" when the salt was
// made but hashing failed.
class HashError : public Exception {
 public:
  HashError(const std::string& text, int error_number)
      : Exception(text), error_number_(error_number) {}
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

// A new hash of password: a fresh random salt for scheme, the hash prefix
// ("$y$" yescrypt, "$2b$" bcrypt, "$6$" sha512-crypt, or any other the
// library knows), and cost (0: the library's default for the scheme; else
// what the scheme calls its cost, e.g. rounds for "$6$"). Throws HashError.
std::string hash(const std::string& password, const std::string& scheme, unsigned long cost = 0);

// The hash of password with setting, an existing hash or salt whose scheme,
// cost and salt are kept; "" when the library refuses the setting.
std::string hash_with_setting(const std::string& password, const std::string& setting);

// True when password hashes to stored. The comparison reads every byte of
// stored whatever matched, so its time does not tell how much of a guess
// was right. A password holding a NUL byte never matches (crypt reads only
// up to it), though it is hashed all the same.
bool verify(const std::string& password, const std::string& stored);

// The scheme and cost of a hash, without its salt and checksum: "$y$j9T",
// "$2b$12", "$6$rounds=5000", "$6" (sha512-crypt at its default rounds).
// Two hashes with the same key cost the same to verify.
std::string cost_key(const std::string& stored);

// True for a hash libxcrypt calls sound (crypt_checksalt) and shaped as the
// library itself would make it: a truncated or padded hash passes the
// library's check but could never match.
bool sound(const std::string& stored);

}  // namespace PasswordHash
