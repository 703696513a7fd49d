/*
 * Random bytes, keyed digests and per-thread OpenSSL cleanup; the first two abort the process on
 * failure, so callers get no error to check.
 */
#include "auth/secret_bytes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

std::string kernel_random_bytes(std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t read = getrandom(bytes.data() + got, n - got, 0);
    // A signal may interrupt the call before it yields anything. A short read only moves got on,
    // and the loop asks for the rest.
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) std::abort();
    got += static_cast<std::size_t>(read);
  }
  return bytes;
}

std::string hmac_sha256(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest,
           &length) == nullptr) {
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

void release_thread_crypto_state() {
  OPENSSL_thread_stop();
}
