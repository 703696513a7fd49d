#include "http/http_service.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "http/event_stream.h"
#include "http/order_api.h"
#include "http/responses.h"
#include "http/stats_api.h"
#include "http/web_files.h"
#include "io/listen_address.h"
#include "server/diagnostic.h"
#include "server/dispatch.h"
#include "server/server.h"
#include "thread_pool.h"
#include "wire/enum_text.h"
#include "json/order_json.h"

namespace {

// Threads for ordinary requests beside the ones event streams hold.
constexpr std::size_t kRequestThreads = 8;
// A browser that takes longer than this to accept a write is gone or stalled.
constexpr time_t kWriteTimeoutSeconds = 10;
// Requests on one kept-alive connection before the server closes it.
constexpr std::size_t kKeepAliveRequests = 100000;

// The name of the session cookie, and the header that every write made
// with it must carry: a page of another site can make the browser send the
// cookie, but not a custom header without this server's consent (CORS),
// which it never gives.
const char* const kSessionCookie = "orderboard_session";
const char* const kRequestHeader = "X-Orderboard-Request";

// An IPv4 peer on an IPv6 socket as its IPv4 address, as the TCP side
// shows it, so that both count against the same address.
PeerAddress peer_of(const httplib::Request& request) {
  std::string address = request.remote_addr;
  const std::string mapped = "::ffff:";
  if (address.rfind(mapped, 0) == 0 && address.find('.') != std::string::npos) {
    address.erase(0, mapped.size());
  }
  return PeerAddress{address, request.remote_port};
}

// An order as the answer to a request about it (201 for a created one).
nlohmann::json order_answer(const std::shared_ptr<const Order>& order) { return order_json(*order); }

// Written first on every stream: how long EventSource waits before it
// reconnects, and the server's time for the page's clock.
std::string stream_preamble() {
  return "retry: 2000\n" + sse_comment(to_rfc3339(now_timestamp()));
}

}  // namespace

// One event stream's slot and registration, held by the response's content
// provider: when the response is gone, the stream leaves the registry and
// frees its slot.
class HttpService::OpenStream {
 public:
  OpenStream(HttpService& service, std::shared_ptr<EventStream> stream, std::string peer)
      : service_(service), stream_(std::move(stream)), peer_(std::move(peer)) {}
  ~OpenStream() {
    service_.server_.remove_listener(stream_.get());
    service_.close_stream(stream_.get());
  }
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;

  // One step of the response body; false ends the connection.
  bool write_next(httplib::DataSink& sink) {
    std::string text;
    if (!started_) {
      started_ = true;
      if (!write(sink, stream_preamble())) return false;
    }
    switch (stream_->take(text, kIdleInterval)) {
      case EventStream::Next::kText:
        return write(sink, text);
      case EventStream::Next::kIdle:
        return write(sink, sse_comment(to_rfc3339(now_timestamp())));
      case EventStream::Next::kCutOff:
        report_cut_off();
        return false;
      case EventStream::Next::kClosed:
        return false;
    }
    return false;
  }

 private:
  // A write blocks while the browser reads nothing, until the send deadline;
  // by then the stream may have been cut off for falling behind.
  bool write(httplib::DataSink& sink, const std::string& text) {
    if (sink.write(text.data(), text.size())) return true;
    std::string ignored;
    if (stream_->take(ignored, std::chrono::milliseconds(0)) == EventStream::Next::kCutOff) {
      report_cut_off();
    }
    return false;
  }

  void report_cut_off() {
    write_diagnostic("event stream to " + peer_ + " cut off: more than " +
                     std::to_string(service_.settings_.stream_backlog) + " changes behind");
  }

  HttpService& service_;
  const std::shared_ptr<EventStream> stream_;
  const std::string peer_;
  bool started_ = false;
};

namespace {

// Plain HTTP, or HTTPS alone with the settings' certificate and key.
std::unique_ptr<httplib::Server> make_server(const HttpSettings& settings) {
  if (!settings.tls()) return std::make_unique<httplib::Server>();
  auto server = std::make_unique<httplib::SSLServer>(settings.https_cert.c_str(), settings.https_key.c_str());
  if (!server->is_valid()) {
    throw HttpsError("ORDERBOARD_HTTPS_CERT, ORDERBOARD_HTTPS_KEY: cannot use " + settings.https_cert +
                     " and " + settings.https_key + " (a PEM certificate and its PEM private key)");
  }
  return server;
}

}  // namespace

HttpService::HttpService(Server& server, const HttpSettings& settings)
    : server_(server),
      settings_(settings),
      auth_(HttpAuth::Accounts{
                // Everything that needs a login here changes orders: the
                // account must have the updater's right.
                [&server](const std::string& field) {
                  return server.get_credentials()->check(field, ClientMode::UPDATER);
                },
                [&server](const std::string& user) -> std::optional<std::string> {
                  const auto credentials = server.get_credentials();
                  if (!credentials->allows(user, ClientMode::UPDATER)) return std::nullopt;
                  return credentials->entry_of(user);
                }},
            server.get_login_limits(), settings.session_idle, settings.sessions_per_account),
      http_(make_server(settings)) {
  const std::size_t threads = settings_.max_streams + kRequestThreads;
  http_->new_task_queue = [threads] { return new ThreadPool(threads); };
  http_->set_tcp_nodelay(true);  // events go out as they happen
  http_->set_write_timeout(kWriteTimeoutSeconds, 0);
  http_->set_payload_max_length(kMaxRequestBodyBytes);
  // A point-of-sale system keeps its connection for request after request.
  http_->set_keep_alive_max_count(kKeepAliveRequests);
  http_->set_default_headers(security_headers());
  // SO_REUSEADDR as the order port has it, instead of the library's
  // SO_REUSEPORT: a restart takes the port back while connections of the
  // last run wait out their TIME_WAIT, and a second server on the same
  // port is refused rather than handed half of the connections.
  http_->set_socket_options([](socket_t sock) {
    int yes = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  register_routes();
  errno = 0;
  if (!http_->bind_to_port(settings_.address, settings_.port)) {
    // The library leaves only the failed bind's errno to say why.
    const int bind_errno = errno;
    throw HttpError("cannot listen on " + settings_.address + ":" + std::to_string(settings_.port) +
                    ": " + listen_failure_reason(settings_.address, bind_errno));
  }
}

HttpService::~HttpService() { stop(); }

void HttpService::start() {
  thread_ = std::thread([this] {
    http_->listen_after_bind();
    listen_ended_ = true;
  });
}

void HttpService::stop() {
  {
    std::lock_guard<std::mutex> guard(streams_mutex_);
    stopping_ = true;
    for (EventStream* stream : streams_) stream->close();
  }
  // A stop that comes before the listening loop has begun would miss it and
  // the join would wait for ever (a server failing right after its start).
  while (thread_.joinable() && !http_->is_running() && !listen_ended_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  http_->stop();
  if (thread_.joinable()) thread_.join();
}

void HttpService::add_health_check(std::string name, std::function<std::string()> check) {
  health_checks_.emplace_back(std::move(name), std::move(check));
}

void HttpService::serve_history(std::string database_path) {
  history_database_ = std::move(database_path);
}

void HttpService::add_health_note(std::string name, std::function<std::string()> note) {
  health_notes_.emplace_back(std::move(name), std::move(note));
}

std::size_t HttpService::accounts_changed() { return auth_.accounts_changed(); }

void HttpService::register_routes() {
  using httplib::Request;
  using httplib::Response;
  http_->Get("/", [this](const Request&, Response& res) { serve_file("board.html", res); });
  http_->Get("/counter", [this](const Request&, Response& res) { serve_file("counter.html", res); });
  http_->Get(R"(/assets/([A-Za-z0-9_-]+\.[a-z]+))",
            [this](const Request& req, Response& res) { serve_file(req.matches[1], res); });
  http_->Get("/api/orders", [this](const Request&, Response& res) { serve_orders(res); });
  http_->Get("/api/events",
            [this](const Request& req, Response& res) { serve_events(req, res); });
  http_->Get("/healthz", [this](const Request&, Response& res) { serve_health(res); });
  http_->Get("/stats", [this](const Request&, Response& res) { serve_file("stats.html", res); });
  http_->Get("/api/stats", [this](const Request& req, Response& res) {
    answer_stats(history_database_, req, res);
  });

  http_->Post("/api/orders", [this](const Request& req, Response& res) { create_order(req, res); });
  // Before the order route, which would take "recent" for an id.
  http_->Get("/api/orders/recent", [this](const Request&, Response& res) { serve_recent(res); });
  http_->Get(R"(/api/orders/([^/]+))", [this](const Request& req, Response& res) { serve_order(req, res); });
  const char* const item_status = R"(/api/orders/([^/]+)/items/([^/]+)/status)";
  const char* const order_status = R"(/api/orders/([^/]+)/status)";
  http_->Post(item_status, [this](const Request& req, Response& res) { update_item(req, res); });
  http_->Post(order_status, [this](const Request& req, Response& res) { update_order(req, res); });
  const char* const recall = R"(/api/orders/([^/]+)/recall)";
  const char* const void_path = R"(/api/orders/([^/]+)/void)";
  http_->Post(recall, [this](const Request& req, Response& res) { recall_order(req, res); });
  http_->Post(void_path, [this](const Request& req, Response& res) { void_order(req, res); });
  http_->Post("/api/login", [this](const Request& req, Response& res) { log_in(req, res); });
  http_->Post("/api/logout", [this](const Request& req, Response& res) { log_out(req, res); });
  http_->Get("/api/session", [this](const Request& req, Response& res) { serve_session(req, res); });
  // The write paths with another method: 405 and what they take.
  const auto only_post = [](const Request&, Response& res) {
    res.set_header("Allow", "POST");
    send_error(res, 405, "method not allowed");
  };
  for (const char* path : {item_status, order_status, recall, void_path, "/api/login", "/api/logout"}) {
    http_->Get(path, only_post);
    http_->Put(path, only_post);
    http_->Delete(path, only_post);
    http_->Patch(path, only_post);
  }
  const auto get_or_post = [](const Request&, Response& res) {
    res.set_header("Allow", "GET, POST");
    send_error(res, 405, "method not allowed");
  };
  http_->Put("/api/orders", get_or_post);
  http_->Delete("/api/orders", get_or_post);
  http_->Patch("/api/orders", get_or_post);

  // Whatever no route answered (unknown path, method or a bad request) gets
  // a JSON error too, with the status cpp-httplib chose.
  http_->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const Request&, Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        send_error(res, res.status, status_text(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
  http_->set_exception_handler([](const Request& req, Response& res, std::exception_ptr error) {
    std::string what = "unknown exception";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    write_diagnostic("HTTP " + req.method + " " + req.path + " failed: " + what);
    send_error(res, 500, "internal error");
  });
}

void HttpService::serve_file(const std::string& name, httplib::Response& response) const {
  const WebFile* file = find_web_file(name);
  if (file == nullptr) {
    send_error(response, 404, "no such file");
    return;
  }
  // Pages change with the server binary: always ask before using a copy.
  response.set_header("Cache-Control", "no-cache");
  response.set_content(reinterpret_cast<const char*>(file->data), file->size,
                       web_content_type(name));
}

void HttpService::serve_orders(httplib::Response& response) {
  send_json(response, 200, orders_json(server_.snapshot().orders));
}

void HttpService::serve_events(const httplib::Request& request, httplib::Response& response) {
  auto open = open_stream(request.remote_addr + ":" + std::to_string(request.remote_port));
  if (!open) {
    response.set_header("Retry-After", "5");
    send_error(response, 503, "too many event streams");
    return;
  }
  response.set_header("Cache-Control", "no-store");
  response.set_header("X-Accel-Buffering", "no");  // proxies: pass each event on at once
  response.set_chunked_content_provider(
      "text/event-stream",
      [open](std::size_t, httplib::DataSink& sink) { return open->write_next(sink); });
}

std::shared_ptr<HttpService::OpenStream> HttpService::open_stream(const std::string& peer) {
  auto stream = std::make_shared<EventStream>(settings_.stream_backlog, change_texts_);
  {
    std::lock_guard<std::mutex> guard(streams_mutex_);
    if (stopping_ || streams_.size() >= settings_.max_streams) return nullptr;
    streams_.insert(stream.get());
  }
  // From here the OpenStream undoes both steps, whatever happens.
  auto open = std::make_shared<OpenStream>(*this, stream, peer);
  server_.add_listener(stream.get());
  return open;
}

void HttpService::close_stream(EventStream* stream) {
  std::lock_guard<std::mutex> guard(streams_mutex_);
  streams_.erase(stream);
}

void HttpService::serve_health(httplib::Response& response) {
  response.set_header("Cache-Control", "no-store");
  nlohmann::json failing = nlohmann::json::object();
  std::string error;
  for (const auto& [name, check] : health_checks_) {
    const std::string reason = check();
    if (reason.empty()) continue;
    failing[name] = reason;
    error += (error.empty() ? "" : "; ") + name + ": " + reason;
  }
  if (failing.empty()) {
    // The body probes and people have always read: "ok", then the notes.
    std::string body = "ok\n";
    for (const auto& [name, note] : health_notes_) body += name + ": " + note() + "\n";
    response.status = 200;
    response.set_content(body, "text/plain; charset=utf-8");
    return;
  }
  nlohmann::json notes = nlohmann::json::object();
  for (const auto& [name, note] : health_notes_) notes[name] = note();
  send_json(response, 503, {{"error", error}, {"failing", failing}, {"notes", notes}});
}

std::optional<std::string> HttpService::authorize(const httplib::Request& request,
                                                  httplib::Response& response) {
  const bool from_page = request.has_header(kRequestHeader);
  if (request.has_header("Authorization")) {
    const HttpAuth::Result result = auth_.basic(request.get_header_value("Authorization"), peer_of(request));
    switch (result.outcome) {
      case HttpAuth::Outcome::kAccepted:
        return result.user;
      case HttpAuth::Outcome::kBusy:
        response.set_header("Retry-After", "1");
        send_error(response, 429, "too many login attempts, try again later");
        return std::nullopt;
      case HttpAuth::Outcome::kRefused:
        break;
    }
    // Our own page asks for no browser dialog: it has its login form.
    if (!from_page) response.set_header("WWW-Authenticate", R"(Basic realm="orderboard", charset="UTF-8")");
    send_error(response, 401, "invalid username/password");
    return std::nullopt;
  }
  const std::string token = cookie_value(request.get_header_value("Cookie"), kSessionCookie);
  if (!token.empty()) {
    const auto user = auth_.session_user(token);
    if (user && from_page) return user;
    if (user) {
      send_error(response, 403, std::string("a write with the session cookie needs the ") +
                                    kRequestHeader + " header");
      return std::nullopt;
    }
  }
  if (!from_page) response.set_header("WWW-Authenticate", R"(Basic realm="orderboard", charset="UTF-8")");
  send_error(response, 401, token.empty() ? "login required" : "session expired, log in again");
  return std::nullopt;
}

void HttpService::carry_out(const Message& request, httplib::Response& response,
                            const std::vector<std::string>& ignored) {
  const OperationResult result = dispatch_request(server_, request);
  const int status = http_status(result.code);
  if (status >= 400) {
    send_error(response, status, result.text);
    return;
  }
  switch (request.get_type()) {
    case MessageType::ORDER_NEW: {
      const int id = result.order_id;
      // As it is now. Once delivered it leaves the table, but the request's
      // order is the very object the table held, and nobody changes it any
      // more: then it is the answer, as it was delivered.
      std::shared_ptr<const Order> order = server_.open_order(id);
      if (!order) order = std::make_shared<const Order>(*request.get_order());
      response.set_header("Location", "/api/orders/" + std::to_string(id));
      send_json(response, status, created_order_json(*order, ignored));
      return;
    }
    case MessageType::ITEM_UPDATE:
      // The shape of the "item" event: a point-of-sale system that wants
      // the whole order asks GET /api/orders/ID or follows the stream.
      send_json(response, status,
                {{"order_id", request.get_order_id()},
                 {"item_id", request.get_item_id()},
                 {"status", to_string(request.get_item_status())}});
      return;
    default:
      send_json(response, status,
                {{"order_id", request.get_order_id()}, {"status", to_string(request.get_order_status())}});
      return;
  }
}

void HttpService::create_order(const httplib::Request& request, httplib::Response& response) {
  if (!authorize(request, response)) return;
  try {
    const auto body = parse_json_body(request.get_header_value("Content-Type"), request.body);
    const NewOrder asked = new_order_from_json(body);
    carry_out(Message(MessageType::ORDER_NEW, asked.order), response, asked.ignored);
  } catch (const ApiRefusal& refusal) {
    send_error(response, refusal.status(), refusal.what());
  }
}

void HttpService::update_item(const httplib::Request& request, httplib::Response& response) {
  const auto user = authorize(request, response);
  if (!user) return;
  try {
    const int order_id = path_id(request.matches[1], "order_id");
    const int item_id = path_id(request.matches[2], "item_id");
    const auto body = parse_json_body(request.get_header_value("Content-Type"), request.body);
    const ItemStatus status = item_status_from_json(body);
    if (!correction_from_json(body)) {
      carry_out(Message(MessageType::ITEM_UPDATE, order_id, item_id, status), response);
      return;
    }
    const OperationResult result =
        server_.correct_item(order_id, item_id, status, StaffActor{*user, peer_of(request)});
    if (http_status(result.code) >= 400) {
      send_error(response, http_status(result.code), result.text);
      return;
    }
    send_json(response, http_status(result.code),
              {{"order_id", order_id},
               {"item_id", item_id},
               {"status", to_string(status)},
               {"correction", true}});
  } catch (const ApiRefusal& refusal) {
    send_error(response, refusal.status(), refusal.what());
  }
}

void HttpService::update_order(const httplib::Request& request, httplib::Response& response) {
  if (!authorize(request, response)) return;
  try {
    const int order_id = path_id(request.matches[1], "order_id");
    const auto body = parse_json_body(request.get_header_value("Content-Type"), request.body);
    carry_out(Message(MessageType::ORDER_UPDATE, order_id, order_status_from_json(body)), response);
  } catch (const ApiRefusal& refusal) {
    send_error(response, refusal.status(), refusal.what());
  }
}

void HttpService::serve_order(const httplib::Request& request, httplib::Response& response) {
  try {
    const int order_id = path_id(request.matches[1], "order_id");
    const auto order = server_.open_order(order_id);
    if (!order) {
      send_error(response, 404, "No order with id " + std::to_string(order_id));
      return;
    }
    send_json(response, 200, order_answer(order));
  } catch (const ApiRefusal& refusal) {
    send_error(response, refusal.status(), refusal.what());
  }
}

void HttpService::serve_recent(httplib::Response& response) {
  std::vector<std::pair<std::shared_ptr<const Order>, Timestamp>> deliveries;
  for (auto& closed : server_.recent_deliveries()) {
    deliveries.emplace_back(std::move(closed.order), closed.closed_at);
  }
  send_json(response, 200, delivered_orders_json(deliveries));
}

void HttpService::recall_order(const httplib::Request& request, httplib::Response& response) {
  const auto user = authorize(request, response);
  if (!user) return;
  try {
    const int order_id = path_id(request.matches[1], "order_id");
    const OperationResult result = server_.recall_order(order_id, StaffActor{*user, peer_of(request)});
    if (http_status(result.code) >= 400) {
      send_error(response, http_status(result.code), result.text);
      return;
    }
    const auto order = server_.open_order(order_id);
    if (!order) {
      // Taken off again (delivered, voided) before this answer: it was
      // recalled all the same.
      send_json(response, http_status(result.code), {{"order_id", order_id}});
      return;
    }
    send_json(response, http_status(result.code), order_answer(order));
  } catch (const ApiRefusal& refusal) {
    send_error(response, refusal.status(), refusal.what());
  }
}

void HttpService::void_order(const httplib::Request& request, httplib::Response& response) {
  const auto user = authorize(request, response);
  if (!user) return;
  try {
    const int order_id = path_id(request.matches[1], "order_id");
    const auto body = parse_json_body(request.get_header_value("Content-Type"), request.body);
    const std::string reason = void_reason_from_json(body);
    const OperationResult result =
        server_.void_order(order_id, reason, StaffActor{*user, peer_of(request)});
    if (http_status(result.code) >= 400) {
      send_error(response, http_status(result.code), result.text);
      return;
    }
    send_json(response, http_status(result.code),
              {{"order_id", order_id}, {"voided", true}, {"reason", reason}});
  } catch (const ApiRefusal& refusal) {
    send_error(response, refusal.status(), refusal.what());
  }
}

void HttpService::set_session_cookie(httplib::Response& response, const std::string& token) const {
  std::string cookie = std::string(kSessionCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
  if (token.empty()) cookie += "; Max-Age=0";
  if (settings_.tls()) cookie += "; Secure";
  response.set_header("Set-Cookie", cookie);
}

void HttpService::log_in(const httplib::Request& request, httplib::Response& response) {
  try {
    if (!request.has_header(kRequestHeader)) {
      throw ApiRefusal(403, std::string("a login needs the ") + kRequestHeader + " header");
    }
    const auto body = parse_json_body(request.get_header_value("Content-Type"), request.body);
    if (!body.is_object()) throw ApiRefusal(400, "body: must be a JSON object");
    for (const char* field : {"user", "password"}) {
      if (!body.contains(field)) throw ApiRefusal(400, std::string(field) + ": missing");
      if (!body[field].is_string()) throw ApiRefusal(400, std::string(field) + ": must be a string");
    }
    std::string token;
    const HttpAuth::Result result = auth_.log_in(body["user"].get<std::string>(),
                                                 body["password"].get<std::string>(), peer_of(request), token);
    if (result.outcome == HttpAuth::Outcome::kBusy) {
      response.set_header("Retry-After", "1");
      throw ApiRefusal(429, "too many login attempts, try again later");
    }
    if (result.outcome != HttpAuth::Outcome::kAccepted) throw ApiRefusal(401, "invalid username/password");
    set_session_cookie(response, token);
    send_json(response, 200, {{"user", result.user}});
  } catch (const ApiRefusal& refusal) {
    send_error(response, refusal.status(), refusal.what());
  }
}

void HttpService::log_out(const httplib::Request& request, httplib::Response& response) {
  if (!request.has_header(kRequestHeader)) {
    send_error(response, 403, std::string("a logout needs the ") + kRequestHeader + " header");
    return;
  }
  auth_.log_out(cookie_value(request.get_header_value("Cookie"), kSessionCookie));
  set_session_cookie(response, "");
  send_json(response, 200, {{"user", nullptr}});
}

void HttpService::serve_session(const httplib::Request& request, httplib::Response& response) {
  const auto user = auth_.session_user(cookie_value(request.get_header_value("Cookie"), kSessionCookie));
  // Nobody logged in is an answer, not a failure: the page asks on every load.
  send_json(response, 200, {{"user", user ? nlohmann::json(*user) : nlohmann::json(nullptr)}});
}
