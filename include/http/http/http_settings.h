#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "server/settings.h"

// The HTTP side's settings, read from the environment (see README):
//   ORDERBOARD_HTTP=[ADDR:]PORT         where to serve; unset: no HTTP at all
//   ORDERBOARD_HTTP_STREAMS=N           most event streams at once (default 64)
//   ORDERBOARD_HTTP_STREAM_BACKLOG=N    changes a stream may fall behind (default 1000)
//   ORDERBOARD_HTTP_SESSION_IDLE=S      seconds a login session lasts unused (default 43200, 12 h)
//   ORDERBOARD_HTTP_SESSIONS_PER_ACCOUNT=N  login sessions one account may hold (default 64)
//   ORDERBOARD_HTTPS_CERT=FILE, ORDERBOARD_HTTPS_KEY=FILE
//                                       PEM certificate and key: HTTPS only (both or neither)
struct HttpSettings {
  // A host name or address; the network is opened only when asked for.
  std::string address = "127.0.0.1";
  int port = 0;
  std::size_t max_streams = 64;
  std::size_t stream_backlog = 1000;
  std::chrono::seconds session_idle{12 * 60 * 60};
  std::size_t sessions_per_account = 64;
  // PEM files of the certificate (chain) and its key: both set, the side
  // serves HTTPS only; both empty, plain HTTP.
  std::string https_cert;
  std::string https_key;
  bool tls() const { return !https_cert.empty(); }
};

// "[ADDR:]PORT" as address and port, by the server argument's rules
// (parse_listen_address): "8080" (the default address), "0.0.0.0:8080",
// "kitchen.lan:8080", "[::1]:8080" (an IPv6 address in brackets). Throws
// SettingError "ORDERBOARD_HTTP: ..." for anything else (an empty address,
// a port that is not a whole number from 1 to 65535).
HttpSettings parse_http_address(const std::string& text);

// The settings above, or nullopt when ORDERBOARD_HTTP is unset. Throws
// SettingError for a bad value of any of them: among them a certificate
// without a key or the other way round, HTTPS files without ORDERBOARD_HTTP,
// and a key file that cannot be read or that group or others may read.
std::optional<HttpSettings> http_settings_from_environment();
