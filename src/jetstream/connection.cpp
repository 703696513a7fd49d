/*
 * Collects NATS settings from environment variables and turns them into a live client connection
 * with a JetStream context. connection_settings_from_environment() gathers file paths and checks
 * which of them belong together; the Connection constructor then reads the secret files, sets the
 * options and connects. Failures come out as NatsError with text from status_text(), and the URL
 * goes through redacted_url() before it is shown. The destructor and a failed constructor share
 * release() for the cleanup.
 */
#include "jetstream/connection.h"

#include <cstdlib>
#include <fstream>

namespace Nats {

namespace {

std::string environment(const char* name) {
  // getenv gives null for an unset variable, and a std::string must not be built from null. Unset
  // and empty variables therefore look alike to the caller.
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The first line of a secret file, without its line end.
std::string first_line(const std::string& path, const char* variable) {
  std::ifstream in(path);
  std::string line;
  // An empty file fails here as well, because getline finds nothing to read. The message names the
  // variable and the path, not the content.
  if (!in || !std::getline(in, line)) {
    throw NatsError(std::string(variable) + ": cannot read " + path);
  }
  // getline removes only '\n'. In a file with Windows line ends the '\r' would become part of the
  // secret and the login would fail.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void ignore_connected(natsConnection*, void*) {}

void check(natsStatus status, const std::string& what) {
  if (status != NATS_OK) throw NatsError(what + ": " + status_text(status));
}

}  // namespace

ConnectionSettings connection_settings_from_environment(const std::string& url) {
  ConnectionSettings settings;
  settings.url = url;
  settings.credentials_file = environment("ORDERBOARD_NATS_CREDS");
  settings.user = environment("ORDERBOARD_NATS_USER");
  settings.password_file = environment("ORDERBOARD_NATS_PASSWORD_FILE");
  settings.token_file = environment("ORDERBOARD_NATS_TOKEN_FILE");
  settings.ca_file = environment("ORDERBOARD_NATS_CA");
  settings.cert_file = environment("ORDERBOARD_NATS_CERT");
  settings.key_file = environment("ORDERBOARD_NATS_KEY");
  // Comparing the two empty() results is an exclusive or: it throws when exactly one is set and
  // passes both or neither.
  if (settings.user.empty() != settings.password_file.empty()) {
    throw NatsError("ORDERBOARD_NATS_USER and ORDERBOARD_NATS_PASSWORD_FILE go together");
  }
  if (settings.cert_file.empty() != settings.key_file.empty()) {
    throw NatsError("ORDERBOARD_NATS_CERT and ORDERBOARD_NATS_KEY go together");
  }
  return settings;
}

std::string redacted_url(const std::string& url) {
  std::string out;
  std::size_t start = 0;
  // Each comma-separated URL on its own.
  while (start <= url.size()) {
    std::size_t end = url.find(',', start);
    if (end == std::string::npos) end = url.size();
    std::string one = url.substr(start, end - start);
    const std::size_t scheme = one.find("://");
    const std::size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
    // The last '@' counts, so a password that itself contains one is removed whole.
    const std::size_t at = one.rfind('@');
    if (at != std::string::npos && at >= host_start) one.erase(host_start, at + 1 - host_start);
    if (!out.empty()) out += ',';
    out += one;
    start = end + 1;
  }
  return out;
}

std::string status_text(natsStatus status) {
  std::string text = natsStatus_GetText(status);
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  // The client's last error may stem from an earlier call. Its detail is added only when it
  // belongs to this status and says more than the general text.
  if (last == status && detail != nullptr && *detail != '\0' && text != detail) {
    text += " (" + std::string(detail) + ")";
  }
  return text;
}

bool valid_name(const std::string& name) {
  // Names have 1 to 64 characters. Dots, spaces, '*' and '>' are refused, which have a meaning of
  // their own in NATS subjects.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Connection::Connection(const ConnectionSettings& settings, bool retry) {
  // No destructor runs for an object whose constructor throws, so the catch block must free what
  // was created up to then.
  try {
    check(natsOptions_Create(&options), "NATS options");
    check(natsOptions_SetURL(options, settings.url.c_str()), "NATS URL");
    check(natsOptions_SetName(options, "orderboard"), "NATS name");
    // A negative limit means the client never gives up reconnecting. The wait and the timeout
    // below are in milliseconds.
    check(natsOptions_SetMaxReconnect(options, -1), "NATS reconnect");
    check(natsOptions_SetReconnectWait(options, 500), "NATS reconnect wait");
    check(natsOptions_SetTimeout(options, 2000), "NATS timeout");
    // Publishing while the link is away must fail at once (the client has
    // no setting for no buffer; one byte is as good): callers keep their own
    // bounded backlog and level up afterwards.
    check(natsOptions_SetReconnectBufSize(options, 1), "NATS reconnect buffer");
    if (retry) {
      // With a callback the first attempt does not block; ours does nothing.
      check(natsOptions_SetRetryOnFailedConnect(options, true, &ignore_connected, nullptr),
            "NATS retry");
    }
    if (!settings.credentials_file.empty()) {
      check(natsOptions_SetUserCredentialsFromFiles(options, settings.credentials_file.c_str(),
                                                    nullptr),
            "ORDERBOARD_NATS_CREDS");
    }
    if (!settings.user.empty()) {
      // The secret is read only now, so the settings object carries just the path to it.
      const std::string password =
          first_line(settings.password_file, "ORDERBOARD_NATS_PASSWORD_FILE");
      check(natsOptions_SetUserInfo(options, settings.user.c_str(), password.c_str()),
            "ORDERBOARD_NATS_USER");
    }
    if (!settings.token_file.empty()) {
      const std::string token = first_line(settings.token_file, "ORDERBOARD_NATS_TOKEN_FILE");
      check(natsOptions_SetToken(options, token.c_str()), "ORDERBOARD_NATS_TOKEN_FILE");
    }
    if (!settings.ca_file.empty()) {
      // Naming a CA file also makes TLS a requirement for the connection.
      check(natsOptions_SetSecure(options, true), "ORDERBOARD_NATS_CA");
      check(natsOptions_LoadCATrustedCertificates(options, settings.ca_file.c_str()),
            "ORDERBOARD_NATS_CA");
    }
    if (!settings.cert_file.empty()) {
      check(natsOptions_LoadCertificatesChain(options, settings.cert_file.c_str(),
                                              settings.key_file.c_str()),
            "ORDERBOARD_NATS_CERT");
    }
    const natsStatus status = natsConnection_Connect(&connection, options);
    // With retry, NATS_NOT_YET_CONNECTED counts as success: the handle is valid and the client
    // goes on trying in the background. Without retry, anything but NATS_OK throws.
    if (status != NATS_OK && !(retry && status == NATS_NOT_YET_CONNECTED)) {
      throw NatsError("cannot reach NATS at " + redacted_url(settings.url) + ": " +
                      status_text(status));
    }
    jsOptions js_options;
    check(jsOptions_Init(&js_options), "JetStream options");
    check(natsConnection_JetStream(&js, connection, &js_options), "JetStream");
  } catch (...) {
    release();
    throw;
  }
}

Connection::~Connection() {
  release();
}

// Frees in reverse order of creation, since the JetStream context uses the connection. Each
// pointer is set to null, so a second call does nothing.
void Connection::release() {
  if (js) jsCtx_Destroy(js);
  js = nullptr;
  if (connection) {
    natsConnection_Close(connection);
    natsConnection_Destroy(connection);
  }
  connection = nullptr;
  if (options) natsOptions_Destroy(options);
  options = nullptr;
}

bool Connection::connected() const {
  // False while the client is still trying to connect or reconnect, although the handle exists.
  return natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED;
}

std::uint64_t Connection::reconnects() const {
  natsStatistics* stats = nullptr;
  if (natsStatistics_Create(&stats) != NATS_OK) return 0;
  // count stays 0 when the statistics cannot be had, so 0 means either no reconnect or no figures.
  std::uint64_t in_msgs = 0, in_bytes = 0, out_msgs = 0, out_bytes = 0, count = 0;
  if (natsConnection_GetStats(connection, stats) == NATS_OK) {
    natsStatistics_GetCounts(stats, &in_msgs, &in_bytes, &out_msgs, &out_bytes, &count);
  }
  natsStatistics_Destroy(stats);
  return count;
}

}  // namespace Nats
