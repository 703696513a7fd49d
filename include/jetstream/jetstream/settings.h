#pragma once

#include <stdexcept>
#include <string>

// How this system's programs reach NATS, as plain values: what callers that
// do not talk to the C client themselves need to know. Pure; thread-safe.
namespace Nats {

// A NATS call failed; what() says which and why.
class NatsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How to reach the NATS servers. Secrets are never held here, only the
// names of the files that hold them, so nothing secret is ever logged.
struct ConnectionSettings {
  std::string url;               // one URL or several, comma-separated
  std::string credentials_file;  // a .creds file (user JWT and NKey seed)
  std::string user;              // with password_file: user and password
  std::string password_file;     // first line is the password
  std::string token_file;        // first line is the token
  std::string ca_file;           // trusted CAs (PEM); turns TLS on
  std::string cert_file;         // client certificate chain (PEM), with key_file
  std::string key_file;
};

// The credential and TLS variables, read the same way by every program:
// ORDERBOARD_NATS_CREDS, ORDERBOARD_NATS_USER, ORDERBOARD_NATS_PASSWORD_FILE,
// ORDERBOARD_NATS_TOKEN_FILE, ORDERBOARD_NATS_CA, ORDERBOARD_NATS_CERT and
// ORDERBOARD_NATS_KEY, beside the given url. Throws NatsError naming the
// variable when they do not fit together (a user without a password file,
// a certificate without its key, ...). Call at start-up (getenv).
ConnectionSettings connection_settings_from_environment(const std::string& url);

// url with any user name, password or token taken out
// ("nats://a:b@host:4222" -> "nats://host:4222"), for logs and states.
std::string redacted_url(const std::string& url);

// A bucket or stream name part: 1 to 64 of A-Z, a-z, 0-9, '_' and '-'.
// Such a text is also a single subject token.
bool valid_name(const std::string& name);

}  // namespace Nats
