#pragma once

// A self-signed certificate for 127.0.0.1 made by openssl, for tests of
// HTTPS: the server serves with it, a client trusts it as its CA.

#include <string>

#include "files.h"

namespace TestSupport {

struct SelfSignedCertificate {
  // Writes dir/cert.pem and dir/key.pem (mode 0600), or fails the test.
  explicit SelfSignedCertificate(const TempDir& dir);
  std::string cert;
  std::string key;
};

}  // namespace TestSupport
