#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <httplib.h>

#include "http/event_stream.h"
#include "http/http_auth.h"
#include "http/http_settings.h"

class Message;
class Server;

class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The certificate or key of HTTPS cannot be used; what() names the
// settings, for an "Error: " line.
class HttpsError : public HttpError {
 public:
  using HttpError::HttpError;
};

// The web side of the server: the kitchen and counter pages, the JSON state
// and the live event stream (docs/api.md), served by cpp-httplib on threads
// of its own. It reads the registry only through the Server's thread-safe
// calls (snapshot, add_listener), so it never holds the registry's lock
// while it talks to a browser. Every route is registered in
// register_routes(); every response carries security_headers().
class HttpService {
 public:
  // How long a quiet stream waits before it writes a comment line with the
  // server's time: the page's sign that the stream is alive.
  static constexpr std::chrono::milliseconds kIdleInterval{1000};

  // Binds to settings.address and settings.port, serving HTTPS only when
  // settings.tls(). server must outlive the service. Throws HttpError
  // "cannot listen on ADDR:PORT" when the address does not resolve or the
  // port cannot be had, HttpsError when the certificate and key do not load.
  HttpService(Server& server, const HttpSettings& settings);
  // Stops the service.
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Serves from now on, on a thread of its own. Call once.
  void start();
  // Ends every event stream, stops accepting, and returns once every thread
  // of the service has ended. Safe to call more than once.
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

  // Serves the speed report of the order history in this database at
  // /api/stats (and its page at /stats); without it /api/stats answers 404.
  // Call before start().
  void serve_history(std::string database_path);

  // The server's accounts have changed (a reload): remembered Basic
  // credentials are dropped and sessions of removed or changed accounts
  // end; returns how many sessions ended. Thread-safe.
  std::size_t accounts_changed();

 private:
  class OpenStream;

  void register_routes();
  void serve_file(const std::string& name, httplib::Response& response) const;
  void serve_orders(httplib::Response& response);
  void serve_events(const httplib::Request& request, httplib::Response& response);
  void serve_health(httplib::Response& response);
  // The writes and the login (docs/api.md).
  void create_order(const httplib::Request& request, httplib::Response& response);
  void update_item(const httplib::Request& request, httplib::Response& response);
  void update_order(const httplib::Request& request, httplib::Response& response);
  void serve_order(const httplib::Request& request, httplib::Response& response);
  void serve_recent(httplib::Response& response);
  void recall_order(const httplib::Request& request, httplib::Response& response);
  void void_order(const httplib::Request& request, httplib::Response& response);
  void log_in(const httplib::Request& request, httplib::Response& response);
  void log_out(const httplib::Request& request, httplib::Response& response);
  void serve_session(const httplib::Request& request, httplib::Response& response);
  // The user a write is made for, or nullopt when the response already
  // holds the refusal (401, 403 or 429).
  std::optional<std::string> authorize(const httplib::Request& request, httplib::Response& response);
  // Carries out an updater's request for an authorized HTTP write and
  // answers with its outcome; ignored are the members of a new order's
  // body that no order has, listed in its answer.
  void carry_out(const Message& request, httplib::Response& response,
                 const std::vector<std::string>& ignored = {});
  // Set-Cookie for the session token ("" ends the cookie).
  void set_session_cookie(httplib::Response& response, const std::string& token) const;
  // A slot for one more stream, or nullptr when max_streams are open.
  std::shared_ptr<OpenStream> open_stream(const std::string& peer);
  void close_stream(EventStream* stream);

  Server& server_;
  const HttpSettings settings_;
  HttpAuth auth_;
  std::unique_ptr<httplib::Server> http_;  // an SSLServer under HTTPS
  std::thread thread_;
  std::atomic<bool> listen_ended_{false};  // the listening loop has returned
  std::vector<std::pair<std::string, std::function<std::string()>>> health_checks_;
  std::optional<std::string> history_database_;
  std::vector<std::pair<std::string, std::function<std::string()>>> health_notes_;
  ChangeTextCache change_texts_;
  std::mutex streams_mutex_;
  std::unordered_set<EventStream*> streams_;  // open ones, to close them on stop
  bool stopping_ = false;                     // under streams_mutex_
};
