/*
 * Builds the web side's settings from environment variables. http_settings_from_environment starts
 * with the address: without one the result is empty, otherwise parse_http_address splits it into
 * host and port, and the limits and timeouts are read over the defaults that HttpSettings starts
 * with. The certificate and key come last, as a pair. An address or pair that cannot be used ends
 * the pass with a SettingError naming the variable, so no partly filled result gets out.
 */
#include "http/http_settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "io/listen_address.h"

namespace {

const char* const kAddressSetting = "ORDERBOARD_HTTP";

[[noreturn]] void refuse(const std::string& why) {
  throw SettingError(std::string(kAddressSetting) + ": " + why);
}

// The web side's own words for a refused address (its form is written
// [ADDR:]PORT), as its users have seen them.
std::string address_fault_text(const AddressError& error) {
  switch (error.fault()) {
    case AddressFault::kEmpty:
    case AddressFault::kPort:
      return "PORT must be a whole number from 1 to 65535";
    case AddressFault::kUnbracketedIpv6:
      return "an address with ':' goes in brackets, as in [::1]:8080";
    case AddressFault::kMalformed:
      break;
  }
  return "expected [ADDR:]PORT, got '" + error.address() + "'";
}

}  // namespace

HttpSettings parse_http_address(const std::string& text) {
  HttpSettings settings;
  try {
    // The default address goes in with the text, and the host that comes back replaces it. refuse
    // never returns, so settings is returned only after a successful parse.
    const ListenAddress address = parse_listen_address(text, settings.address);
    settings.address = address.host;
    settings.port = std::stoi(address.port);
  } catch (const AddressError& error) {
    refuse(address_fault_text(error));
  }
  return settings;
}

namespace {

const char* const kCertSetting = "ORDERBOARD_HTTPS_CERT";
const char* const kKeySetting = "ORDERBOARD_HTTPS_KEY";

// A private key that others can read is no longer private: refuse it
// rather than serve with it.
void check_key_file(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    throw SettingError(std::string(kKeySetting) + ": cannot read " + path + ": " + std::strerror(errno));
  }
  // Only the read bits of group and others are tested: mode 0640 leaves 0040 and is refused, 0600
  // leaves 0 and passes. stat follows symbolic links, so the mode is that of the file linked to.
  if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    throw SettingError(std::string(kKeySetting) + ": " + path +
                       " is readable by group or others; make it readable by its owner alone (chmod 600)");
  }
}

// Both HTTPS files, or neither.
void read_https_settings(HttpSettings& settings, bool http_on) {
  const auto cert = setting_text(kCertSetting);
  const auto key = setting_text(kKeySetting);
  if (!cert && !key) return;
  // From here at least one of the two is set. This test comes before the pairing tests, so a lone
  // certificate without HTTP is told about HTTP first.
  if (!http_on) throw SettingError(std::string(cert ? kCertSetting : kKeySetting) + ": needs ORDERBOARD_HTTP");
  if (!key || key->empty()) throw SettingError(std::string(kKeySetting) + ": must be set with " + kCertSetting);
  if (!cert || cert->empty()) throw SettingError(std::string(kCertSetting) + ": must be set with " + kKeySetting);
  check_key_file(*key);
  settings.https_cert = *cert;
  settings.https_key = *key;
}

}  // namespace

std::optional<HttpSettings> http_settings_from_environment() {
  const auto address = setting_text(kAddressSetting);
  if (!address) {
    // HTTPS settings without an HTTP address are an error rather than ignored. With http_on false
    // the call either returns early or throws, so nothing is written to this object.
    HttpSettings ignored;
    read_https_settings(ignored, false);
    return std::nullopt;
  }
  HttpSettings settings = parse_http_address(*address);
  // The current field value serves as the fallback. Every lower bound passed below is 0 or more,
  // so a value within its bounds survives the cast to std::size_t unchanged.
  const auto count = [](const char* name, std::size_t fallback, long long min, long long max) {
    return static_cast<std::size_t>(setting_number(name, static_cast<long long>(fallback), min, max));
  };
  const auto seconds = [](const char* name, std::chrono::seconds fallback) {
    return std::chrono::seconds(setting_number(name, fallback.count(), 1, 3600));
  };
  settings.max_streams = count("ORDERBOARD_HTTP_STREAMS", settings.max_streams, 1, 10000);
  settings.streams_per_address =
      count("ORDERBOARD_HTTP_STREAMS_PER_ADDRESS", settings.streams_per_address, 1, 10000);
  settings.max_connections = count("ORDERBOARD_HTTP_MAX_CONNECTIONS", settings.max_connections, 1, 1000000);
  settings.max_per_address = count("ORDERBOARD_HTTP_MAX_PER_ADDRESS", settings.max_per_address, 1, 1000000);
  settings.header_bytes = count("ORDERBOARD_HTTP_HEADER_BYTES", settings.header_bytes, 1024, 1024 * 1024);
  settings.header_lines = count("ORDERBOARD_HTTP_HEADER_LINES", settings.header_lines, 8, 1000);
  settings.body_bytes = count("ORDERBOARD_HTTP_BODY_BYTES", settings.body_bytes, 1024, 16 * 1024 * 1024);
  settings.url_bytes = count("ORDERBOARD_HTTP_URL_BYTES", settings.url_bytes, 256, 64 * 1024);
  settings.request_timeout = seconds("ORDERBOARD_HTTP_REQUEST_TIMEOUT", settings.request_timeout);
  settings.idle_timeout = seconds("ORDERBOARD_HTTP_IDLE_TIMEOUT", settings.idle_timeout);
  settings.write_timeout = seconds("ORDERBOARD_HTTP_WRITE_TIMEOUT", settings.write_timeout);
  settings.keepalive_requests =
      count("ORDERBOARD_HTTP_KEEPALIVE_REQUESTS", settings.keepalive_requests, 1, 1000000);
  settings.write_buffer = count("ORDERBOARD_HTTP_WRITE_BUFFER", settings.write_buffer, 4096, 1LL << 30);
  // The one count that may be 0: HttpLoops takes the larger of 1 and its thread setting, so 0
  // still gives one loop.
  settings.threads = count("ORDERBOARD_HTTP_THREADS", settings.threads, 0, 64);
  settings.stream_backlog =
      static_cast<std::size_t>(setting_number("ORDERBOARD_HTTP_STREAM_BACKLOG", 1000, 1, 1000000));
  // 43200 seconds, 12 hours, is both the default and the maximum, so this setting can only shorten
  // the time.
  settings.session_idle =
      std::chrono::seconds(setting_number("ORDERBOARD_HTTP_SESSION_IDLE", 43200, 1, 43200));
  settings.sessions_per_account = static_cast<std::size_t>(
      setting_number("ORDERBOARD_HTTP_SESSIONS_PER_ACCOUNT", 64, 1, 100000));
  read_https_settings(settings, true);
  return settings;
}
