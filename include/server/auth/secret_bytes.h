#pragma once

#include <cstddef>
#include <string>

// The secrets the login code makes and keys. Thread-safe.

// n bytes from the kernel's random source (getrandom). Aborts when there
// is none: a secret the server could guess would be worse than no server.
std::string kernel_random_bytes(std::size_t n);

// HMAC-SHA-256 of data under key: 32 raw bytes. Aborts when OpenSSL cannot
// compute it: nothing keyed by it (sessions, remembered logins) could be
// trusted then.
std::string hmac_sha256(const std::string& key, const std::string& data);

// Frees the calling thread's OpenSSL state (hmac_sha256 leaves some behind).
// A detached thread calls it before it tells anyone it is done: the process
// may end at once after that, before the thread's own exit would free it.
void release_thread_crypto_state();
