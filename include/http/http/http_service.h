#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "http/http_auth.h"
#include "http/http_error.h"
#include "http/http_settings.h"

class PrintService;
class Server;

// The web side of the server: the kitchen and counter pages, the JSON state
// and the live event stream (docs/api.md), served on a few event loops
// (Boost.Asio, Beast's HTTP parser and writer): every connection is a
// small state object, not a thread, and every limit is one of the
// settings. It reads the registry only through the Server's thread-safe
// calls (snapshot, subscribe), so it never holds the registry's lock
// while it talks to a browser; requests that may block (writes, logins,
// reports, health checks) run on a small pool of threads beside the loops
// and their replies go back to the loop of their connection.
class HttpService {
 public:
  // How long a quiet stream waits before it writes a comment line with the
  // server's time: the page's sign that the stream is alive.
  static constexpr std::chrono::milliseconds kIdleInterval{1000};

  // Binds to settings.address and settings.port, serving HTTPS only when
  // settings.tls(). server must outlive the service. Throws HttpError
  // "cannot listen on ADDR:PORT" when the address does not resolve or the
  // port cannot be had, HttpsError when the certificate and key do not load.
  // keeping makes the pages' sessions outlive the process (its store, which
  // must outlive the service, is read here: start its writer afterwards);
  // tokens are the device tokens in force (null: none).
  HttpService(Server& server, const HttpSettings& settings, SessionKeeping keeping = SessionKeeping(),
              std::shared_ptr<const DeviceTokens> tokens = nullptr);
  // Stops the service.
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Serves from now on, on threads of its own. Call once.
  void start();
  // Ends every event stream, stops accepting, and returns once every thread
  // of the service has ended; every session's last use is then handed to
  // the session store. Safe to call more than once.
  void stop();

  // A check of /healthz: check returns "" while all is well, otherwise a
  // short reason, and /healthz then answers 503 with a JSON body naming
  // each failing check and its reason (docs/api.md). Add checks before
  // start(); check must be thread-safe and quick.
  void add_health_check(std::string name, std::function<std::string()> check);
  // A line "name: text" that /healthz always shows (after "ok", or under
  // "notes" in the 503 body) without changing the status: the state of a
  // part the server serves without (the NATS bridge). Add before start();
  // note must be thread-safe.
  void add_health_note(std::string name, std::function<std::string()> note);

  // Serves the printers' states at /api/printers and reprints at
  // POST /api/orders/ID/print; without it /api/printers lists none and a
  // reprint answers 404. printing must outlive the service. Call before
  // start().
  void serve_printing(PrintService& printing);

  // Serves the speed report of the order history in this database at
  // /api/stats (and its page at /stats); without it /api/stats answers 404.
  // Call before start().
  void serve_history(std::string database_path);

  // The server's accounts have changed (a reload): remembered Basic
  // credentials and tokens are dropped and sessions of removed or changed
  // accounts end, and with tokens (the device tokens now in force) those of
  // removed tokens; returns how many sessions ended. Thread-safe.
  std::size_t accounts_changed(std::shared_ptr<const DeviceTokens> tokens = nullptr);
  // The pages' sessions open now. Thread-safe.
  std::size_t open_sessions();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};
