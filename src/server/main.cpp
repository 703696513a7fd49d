// The server program: server [ADDR:]PORT. Accounts come from the
// credential file named by ORDERBOARD_CREDENTIALS (default
// /etc/orderboard/credentials); with ORDERBOARD_DATABASE set, the orders are
// kept in that SQLite file; ORDERBOARD_HTTP=[ADDR:]PORT serves the web pages
// and API there as well; ORDERBOARD_NATS_URL mirrors the board into NATS
// JetStream. SIGTERM or SIGINT stop it cleanly.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "bridge/nats_bridge.h"
#include "auth/credentials.h"
#include "auth/device_tokens.h"
#include "auth/secret_key.h"
#include "exceptions.h"
#include "http/http_service.h"
#include "printing/print_journal.h"
#include "printing/print_service.h"
#include "printing/printers_file.h"
#include "io/listen_address.h"
#include "io/peer_address.h"
#include "server/client.h"
#include "server/diagnostic.h"
#include "server/server.h"
#include "server/server_limits.h"
#include "server/settings.h"
#include "server/signal_thread.h"
#include "service/service_manager.h"
#include "routing/routes.h"
#include "store/order_store.h"
#include "util/version.h"
#include "page_sessions.h"

namespace {

// Enough descriptors for ten thousand connections with room to spare.
constexpr rlim_t kWantedDescriptors = 16384;

// How long a stop waits for the connections to end by themselves (a
// display's last message, an updater's reply in progress), and then for
// those cut off.
constexpr auto kGracefulEnd = std::chrono::seconds(3);
constexpr auto kForcedEnd = std::chrono::seconds(2);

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

void print_usage(std::ostream& out, const char* program) {
  out << "Usage: " << program << " [ADDR:]PORT\n";
}

void print_help(const char* program) {
  print_usage(std::cout, program);
  std::cout << "Serves the open orders to updaters and displays over TCP.\n"
               "  PORT          every local address, IPv6 and IPv4\n"
               "  ADDR:PORT     one IPv4 address or host name\n"
               "  [IPV6]:PORT   one IPv6 address\n"
               "Accounts come from the file named by ORDERBOARD_CREDENTIALS (default "
            << kDefaultCredentialsPath
            << ").\n"
               "ORDERBOARD_DATABASE keeps the orders in an SQLite file; ORDERBOARD_HTTP=[ADDR:]PORT\n"
               "serves the web pages there. SIGHUP reloads the credential file; SIGTERM and\n"
               "SIGINT stop the server cleanly.\n";
}

std::string count_text(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What a reload closed, kind by kind as an operator counts screens:
// "1 updater, 2 displays, 3 web sessions closed", kinds with none left
// out, or "no sessions closed".
std::string closed_text(const Server::ClosedSessions& tcp, std::size_t web_sessions) {
  std::string text;
  const auto add = [&text](std::size_t n, const char* one, const char* many) {
    if (n == 0) return;
    text += (text.empty() ? "" : ", ") + count_text(n, one, many);
  };
  add(tcp.updaters, "updater", "updaters");
  add(tcp.displays, "display", "displays");
  add(tcp.others, "other session", "other sessions");
  add(web_sessions, "web session", "web sessions");
  return text.empty() ? "no sessions closed" : text + " closed";
}

// SIGHUP: the credential file and its device tokens read again. A file
// that does not load changes nothing; otherwise the new accounts are in
// force at once and the sessions of accounts that are gone or changed are
// closed. forget_cached(tokens) runs once the new accounts are in force
// and before the "Reloaded" line, so whoever reads that line finds no old
// credential still accepted anywhere; it returns how many web sessions it
// ended. True when the new accounts are in force.
bool reload_credentials(
    Server& server, const std::string& path,
    const std::function<std::size_t(std::shared_ptr<const DeviceTokens> tokens)>& forget_cached) {
  std::ostringstream warnings;
  std::shared_ptr<const CredentialTable> table;
  std::shared_ptr<const DeviceTokens> tokens;
  try {
    table = std::make_shared<const CredentialTable>(CredentialTable::load(path, warnings));
    tokens = std::make_shared<const DeviceTokens>(DeviceTokens::load(DeviceTokens::path_beside(path), warnings));
  } catch (const CredentialError& e) {
    write_log_line(std::string("Error: reload refused, the accounts stay as they were: ") +
                   e.what());
    return false;
  } catch (const TokenFileError& e) {
    write_log_line(std::string("Error: reload refused, the accounts stay as they were: ") +
                   e.what());
    return false;
  }
  std::istringstream lines(warnings.str());
  for (std::string line; std::getline(lines, line);) write_log_line(line);
  const Server::ClosedSessions closed = server.replace_credentials(table);
  const std::size_t web_sessions = forget_cached(tokens);
  write_log_line("Reloaded " + path + ": " + count_text(table->size(), "account", "accounts") +
                 (tokens->exists() ? ", " + count_text(tokens->size(), "device token", "device tokens") : "") +
                 ", " + closed_text(closed, web_sessions));
  return true;
}

std::string routes_text(const std::string& path, const Routes& routes) {
  return path + ": " + count_text(routes.size(), "rule", "rules") + ", default station " +
         routes.default_station();
}

// SIGHUP: the routing file read again. A file that does not load changes
// nothing; otherwise orders created from now on are routed by it (items
// already routed keep their station).
void reload_routes(Server& server, const std::string& path, const std::string& default_station) {
  std::shared_ptr<const Routes> routes;
  try {
    routes = std::make_shared<const Routes>(Routes::load(path, default_station));
  } catch (const RouteError& e) {
    write_log_line(std::string("Error: reload refused, the routes stay as they were: ") + e.what());
    return;
  }
  server.replace_routes(routes);
  write_log_line("Reloaded routes " + routes_text(path, *routes));
}

// SIGHUP: the printers file read again. A file that does not load changes
// nothing; otherwise tickets go to its printers from now on (see
// PrintService::replace_printers).
void reload_printers(PrintService& printing, const std::string& path) {
  PrintersFile printers;
  try {
    printers = PrintersFile::load(path);
  } catch (const PrintersFileError& e) {
    write_log_line(std::string("Error: reload refused, the printers stay as they were: ") +
                   e.what());
    return;
  }
  write_log_line("Reloaded printers " + path + ": " + printing.replace_printers(printers));
}

std::string web_text(const std::optional<HttpSettings>& http) {
  if (!http) return "off";
  return std::string(http->tls() ? "https://" : "http://") +
         host_port_text(http->address, std::to_string(http->port)) + "/";
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that all of them leave these signals to
  // the signal thread.
  block_service_signals();
  // A write to a vanished peer must fail as an error, not end the process.
  signal(SIGPIPE, SIG_IGN);
  // A database that reaches the file-size limit must fail its commit (and
  // stop the server with its error line), not kill it with a core dump.
  signal(SIGXFSZ, SIG_IGN);
  const char* program = argc > 0 ? argv[0] : "server";
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    print_help(program);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << "orderboard server " << kOrderboardVersion << "\n";
    return 0;
  }
  if (argc != 2 || argv[1][0] == '-') {
    print_usage(std::cerr, program);
    return 1;
  }
  std::optional<ListenAddress> address;
  try {
    address = parse_listen_address(argv[1], "");  // a bare port: every address
  } catch (const AddressError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  raise_descriptor_limit();
  ServerLimits limits;
  std::optional<CredentialTable> credentials;
  const std::string credentials_path = credentials_path_from_environment();
  std::optional<std::string> database;
  std::optional<HttpSettings> http_settings;
  std::optional<BridgeSettings> bridge_settings;
  std::string default_station;
  std::optional<std::string> routes_path;
  std::shared_ptr<const Routes> routes;
  std::optional<PrintSettings> print_settings;
  PrintersFile printers;
  std::optional<std::string> state_directory;
  std::shared_ptr<const DeviceTokens> tokens;
  try {
    limits = limits_from_environment();
    default_station = default_station_from_environment();
    routes_path = routes_path_from_environment();
    database = database_path();
    state_directory = state_directory_setting(database);
    http_settings = http_settings_from_environment();
    bridge_settings = bridge_settings_from_environment();
    credentials.emplace(CredentialTable::load(credentials_path, std::cerr));
    tokens = std::make_shared<const DeviceTokens>(
        DeviceTokens::load(DeviceTokens::path_beside(credentials_path), std::cerr));
    routes = std::make_shared<const Routes>(
        routes_path ? Routes::load(*routes_path, default_station) : Routes(default_station));
    print_settings = print_settings_from_environment();
    if (print_settings) printers = PrintersFile::load(print_settings->path);
  } catch (const SettingError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  } catch (const CredentialError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  } catch (const TokenFileError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  } catch (const RouteError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  } catch (const PrintersFileError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  Listener listener;
  try {
    listener = open_listener(*address);
  } catch (const IOException& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  Server server(*credentials);
  // Before the store restores the open orders: items stored before
  // stations existed are routed with them.
  server.replace_routes(routes);
  // Declared after the server, so it stops (committing what is queued)
  // before the server goes.
  std::optional<OrderStore> store;
  if (database) {
    try {
      store.emplace(*database);
      if (!store->upgrade_note().empty()) write_log_line(store->upgrade_note());
      // The registry goes on where the file ended, and from now on every
      // reply waits for the store.
      server.restore(store->load());
      store->start(stop_on_store_failure);
      server.set_durability(&*store);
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
      // With a database, events that NATS cannot take yet wait beside it.
      std::unique_ptr<EventSpill> spill;
      if (database && bridge_settings->spill_limit > 0) {
        spill = std::make_unique<EventSpill>(EventSpill::path_beside(*database));
      }
      bridge.emplace(server, *bridge_settings, std::move(spill));
    } catch (const Nats::NatsError& e) {
      std::cerr << "Error: " << e.what() << "\n";
      return 1;
    } catch (const Sqlite::Error& e) {
      std::cerr << "Error: " << e.what() << "\n";
      return 1;
    }
  }
  // After the store has restored the orders: their tickets were printed
  // (or queued) before the restart, only later orders print.
  std::optional<PrintService> printing;
  if (print_settings) {
    try {
      std::unique_ptr<PrintJournal> journal;
      if (database) journal = std::make_unique<PrintJournal>(*database, store->write_turn());
      printing.emplace(*print_settings, printers, std::move(journal));
    } catch (const Sqlite::Error& e) {
      std::cerr << "Error: print queue: " << e.what() << "\n";
      return 1;
    }
    printing->start(server);
  }
  // After the store has restored the orders, so a page never sees the
  // table before that.
  // Declared before the web side, which uses it until it is gone.
  PageSessions page_sessions;
  std::optional<HttpService> http;
  if (http_settings) {
    try {
      page_sessions = open_page_sessions(state_directory, database, store ? &store->write_turn() : nullptr);
      http.emplace(server, *http_settings, page_sessions.keeping, tokens);
    } catch (const SecretKeyError& e) {
      std::cerr << "Error: ORDERBOARD_STATE_DIRECTORY: " << e.what() << "\n";
      return 1;
    } catch (const Sqlite::Error& e) {
      std::cerr << "Error: web sessions: " << e.what() << "\n";
      return 1;
    } catch (const HttpsError& e) {
      std::cerr << "Error: " << e.what() << "\n";
      return 1;
    } catch (const HttpError& e) {
      std::cerr << "Error: ORDERBOARD_HTTP: " << e.what() << "\n";
      return 1;
    }
    if (database) http->serve_history(*database);
    if (store) http->add_health_check("store", [&store] { return store->read_problem(); });
    if (bridge) {
      http->add_health_check("nats", [&bridge] { return bridge->health_problem(); });
      http->add_health_note("nats", [&bridge] { return bridge->state(); });
    }
    if (printing) {
      http->serve_printing(*printing);
      http->add_health_note("printers", [&printing] { return printing->health_note(); });
    }
    if (page_sessions.store) page_sessions.store->start();
    http->start();
  }
  std::atomic<int> stop_signal{0};
  SignalThread signals([&](int signal_number) {
    if (signal_number == SIGHUP) {
      reload_credentials(server, credentials_path,
                         [&http](std::shared_ptr<const DeviceTokens> reloaded) -> std::size_t {
                           return http ? http->accounts_changed(std::move(reloaded)) : 0;
                         });
      if (routes_path) reload_routes(server, *routes_path, default_station);
      if (printing) reload_printers(*printing, print_settings->path);
      return;
    }
    int none = 0;
    if (stop_signal.compare_exchange_strong(none, signal_number)) server.request_stop();
  });
  if (routes_path) write_log_line("Routes " + routes_text(*routes_path, *routes));
  if (printing) write_log_line("Printers " + print_settings->path + ": " + printers_text(printers));
  write_log_line(std::string("orderboard server ") + kOrderboardVersion + " listening on " +
                 listener.description + ", " +
                 count_text(credentials->size(), "account", "accounts") + ", store " +
                 (database ? *database : "memory") + ", nats " +
                 (bridge ? bridge->state() : "off") + ", web " + web_text(http_settings));
  if (page_sessions.store) {
    write_log_line("Web sessions kept in " + page_sessions.store->path() + ": " +
                   count_text(http->open_sessions(), "session", "sessions") + " restored");
  }
  // Every port listens now: a unit of Type=notify counts as started.
  if (auto why = ServiceManager::notify_ready(); !why.empty()) write_log_line("Warning: " + why);
  server.run(listener.fd.get(), [&server](int fd, const PeerAddress& peer, ConnectionSlot slot) {
    start_client(server, fd, peer, std::move(slot));
  });
  if (auto why = ServiceManager::notify_stopping(); !why.empty()) write_log_line("Warning: " + why);

  // The stop: no new connections, web streams ended, every connection
  // asked to end, and only then the store's last commit, so that a request
  // still being answered is stored with the rest.
  listener.fd.reset();
  if (http) http->stop();
  const std::size_t open = server.end_connections("server stopping");
  write_log_line(std::string("Stopping on SIG") + sigabbrev_np(stop_signal.load()) + ": closing " +
                 count_text(open, "connection", "connections"));
  bool all_ended = server.wait_for_connections(kGracefulEnd);
  if (!all_ended) {
    server.end_connections_now();
    all_ended = server.wait_for_connections(kForcedEnd);
  }
  // The sessions' last uses first: they may share the store's database.
  if (page_sessions.store) page_sessions.store->stop();
  // Before the store: the print queue's connection to the database closes
  // while the store still holds the file.
  if (printing) printing->stop();
  if (store) store->stop();
  // A connection thread that still runs would outlive the Server it uses.
  if (!all_ended) std::_Exit(0);
  return 0;
}
