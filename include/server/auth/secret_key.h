#pragma once

#include <string>

#include "exceptions.h"

// The server's secret key for its page sessions: 32 random bytes, kept as
// 64 hex digits in a file of the state directory that only the server's
// user may read. The session table holds keyed digests (HMAC-SHA256) of
// the cookies' tokens and of the account entries they logged in with, so
// that neither a copy of the database nor the right to write it is enough
// to make or recognise a session cookie.

// The key file cannot be used. what() is "FILE: reason" (or "cannot use
// folder DIR: reason"); it never holds the key.
class SecretKeyError : public Exception {
 public:
  using Exception::Exception;
};

namespace SecretKey {

// The key file's name in the state directory.
constexpr const char* kFileName = "session.key";

// The 32 bytes of the key at path, or of a new one when there is no file:
// random bytes written to a new file (mkstemp: O_CREAT | O_EXCL, mode
// 0600) under a temporary name, synced, then linked to path, which never
// replaces a file, so two servers starting at once end up with the same
// key. Refuses
// (SecretKeyError) a folder that does not exist, a file that another user
// could change or replace (the trust rules of the credential file, up to
// /), one that group or others may read, and one that is not 64 hex
// digits and a newline.
std::string load_or_create(const std::string& path);

}  // namespace SecretKey
