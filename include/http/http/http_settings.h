#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "server/settings.h"

// The HTTP side's settings, read from the environment (see README):
//   ORDERBOARD_HTTP=[ADDR:]PORT         where to serve; unset: no HTTP at all
//   ORDERBOARD_HTTP_STREAMS=N           most event streams at once (default 10000)
//   ORDERBOARD_HTTP_STREAMS_PER_ADDRESS=N  most from one address (default 128)
//   ORDERBOARD_HTTP_STREAM_BACKLOG=N    changes a stream may fall behind (default 1000)
//   ORDERBOARD_HTTP_MAX_CONNECTIONS=N   most connections at once (default 10000)
//   ORDERBOARD_HTTP_MAX_PER_ADDRESS=N   most from one address (default 256)
//   ORDERBOARD_HTTP_HEADER_BYTES=N, ORDERBOARD_HTTP_HEADER_LINES=N, ORDERBOARD_HTTP_BODY_BYTES=N,
//   ORDERBOARD_HTTP_URL_BYTES=N         request limits (16384, 64, 65536, 4096)
//   ORDERBOARD_HTTP_REQUEST_TIMEOUT=S   a whole request from its first byte (default 10)
//   ORDERBOARD_HTTP_IDLE_TIMEOUT=S      waiting for a request (default 15)
//   ORDERBOARD_HTTP_WRITE_TIMEOUT=S     a write without progress (default 10)
//   ORDERBOARD_HTTP_KEEPALIVE_REQUESTS=N  requests per connection (default 100)
//   ORDERBOARD_HTTP_WRITE_BUFFER=N      unsent bytes a reply may keep alone (default 1 MiB)
//   ORDERBOARD_HTTP_THREADS=N           event loop threads (default: the cores, at most 16)
//   ORDERBOARD_HTTP_SESSION_IDLE=S      seconds a login session lasts unused (default 43200, 12 h)
//   ORDERBOARD_HTTP_SESSIONS_PER_ACCOUNT=N  login sessions one account may hold (default 64)
//   ORDERBOARD_HTTPS_CERT=FILE, ORDERBOARD_HTTPS_KEY=FILE
//                                       PEM certificate and key: HTTPS only (both or neither)
struct HttpSettings {
  // A host name or address; the network is opened only when asked for.
  std::string address = "127.0.0.1";
  int port = 0;
  std::size_t max_streams = 10000;
  std::size_t streams_per_address = 128;
  std::size_t stream_backlog = 1000;
  std::size_t max_connections = 10000;
  std::size_t max_per_address = 256;
  std::size_t header_bytes = 16 * 1024;
  std::size_t header_lines = 64;
  std::size_t body_bytes = 64 * 1024;
  std::size_t url_bytes = 4 * 1024;
  std::chrono::seconds request_timeout{10};
  std::chrono::seconds idle_timeout{15};
  std::chrono::seconds write_timeout{10};
  std::size_t keepalive_requests = 100;
  std::size_t write_buffer = 1024 * 1024;
  std::size_t threads = 0;  // 0: the cores, at most 16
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
