// The server program: server <port>. Accounts come from the credential
// file named by ORDERBOARD_CREDENTIALS (default /etc/orderboard/credentials);
// with ORDERBOARD_DATABASE set, the orders are kept in that SQLite file;
// ORDERBOARD_HTTP=[ADDR:]PORT serves the web pages and API there as well;
// ORDERBOARD_NATS_URL mirrors the board into NATS JetStream.
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <iostream>
#include <optional>

#include "bridge/nats_bridge.h"
#include "exceptions.h"
#include "auth/credentials.h"
#include "http/http_service.h"
#include "server/diagnostic.h"
#include "server/server.h"
#include "server/server_limits.h"
#include "server/settings.h"
#include "store/order_store.h"

namespace {

// Enough descriptors for ten thousand connections with room to spare.
constexpr rlim_t kWantedDescriptors = 16384;

// Every connection holds a descriptor, and the usual soft limit of 1024
// would cap the server far below what it can serve: raise it to the hard
// limit, and say so when even that is short of what we want.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? kWantedDescriptors : limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
    limit.rlim_cur = target;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kWantedDescriptors) {
    std::cerr << "Warning: open file limit is " << limit.rlim_max << " (hard limit), below the "
              << kWantedDescriptors << " wanted; fewer connections can be served\n";
  }
}

// The database file, or nullopt for orders in memory only.
std::optional<std::string> database_path() {
  auto path = setting_text("ORDERBOARD_DATABASE");
  if (path && path->empty()) throw SettingError("ORDERBOARD_DATABASE: must not be empty");
  return path;
}

// A change that cannot be stored must not be acknowledged, and the table in
// memory is now ahead of the disk: stop at once, before any waiting reply
// goes out; a supervisor restarts the server from what was committed.
void stop_on_store_failure(const std::string& reason) {
  write_log_line("Error: order store: " + reason);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a vanished peer must fail as an error, not end the process.
  signal(SIGPIPE, SIG_IGN);
  // A database that reaches the file-size limit must fail its commit (and
  // stop the server with its error line), not kill it with a core dump.
  signal(SIGXFSZ, SIG_IGN);
  if (argc != 2) {
    std::cerr << "Usage: " << argv[0] << " <port>\n";
    return 1;
  }
  raise_descriptor_limit();
  ServerLimits limits;
  std::optional<CredentialTable> credentials;
  std::optional<std::string> database;
  std::optional<HttpSettings> http_settings;
  std::optional<BridgeSettings> bridge_settings;
  try {
    limits = limits_from_environment();
    database = database_path();
    http_settings = http_settings_from_environment();
    bridge_settings = bridge_settings_from_environment();
    credentials.emplace(CredentialTable::load(credentials_path_from_environment(), std::cerr));
  } catch (const SettingError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  } catch (const CredentialError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  Server server(*credentials);
  // Declared after the server, so it stops (committing what is queued)
  // before the server goes.
  std::optional<OrderStore> store;
  if (database) {
    try {
      store.emplace(*database);
      store->attach(server, stop_on_store_failure);
    } catch (const StoreOpenError& e) {
      std::cerr << "Error: " << e.what() << "\n";
      return 1;
    }
  }
  server.set_limits(limits);
  // After the store has restored the orders, so that the bucket is levelled
  // with them; NATS being away never stops the server.
  std::optional<NatsBridge> bridge;
  if (bridge_settings) {
    try {
      bridge.emplace(server, *bridge_settings);
    } catch (const Nats::NatsError& e) {
      std::cerr << "Error: " << e.what() << "\n";
      return 1;
    }
  }
  // After the store has restored the orders, so a page never sees the
  // table before that.
  std::optional<HttpService> http;
  if (http_settings) {
    try {
      http.emplace(server, *http_settings);
    } catch (const HttpError& e) {
      std::cerr << "Error: ORDERBOARD_HTTP: " << e.what() << "\n";
      return 1;
    }
    if (database) http->serve_history(*database);
    if (bridge) {
      http->add_health_note("nats", [&bridge] { return bridge->state(); });
    }
    http->start();
  }
  try {
    server.run(argv[1]);
  } catch (const IOException& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}
