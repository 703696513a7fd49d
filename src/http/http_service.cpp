/*
 * Serves the order board over HTTP: pages, the JSON API, the event stream, logins and health. The
 * event loops pass each request to handle(), which picks a route and runs its handler either at
 * once on the loop or, if it may block, on the work pool. Handlers fill an HttpReply, and writes
 * first pass authorize(). Event streams live in an OpenStream owned by the connection and are
 * listed in streams_, so that stop() can close them. Shutdown closes the streams, then stops the
 * pool, then the loops.
 */
#include "http/http_service.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "loop/beast.h"

#include "http/byte_range.h"
#include "http/encoded_board.h"
#include "http/event_stream.h"
#include "http/http_auth.h"
#include "http/order_api.h"
#include "http/print_api.h"
#include "http/responses.h"
#include "http/stats_api.h"
#include "http/web_files.h"
#include "loop/address_counts.h"
#include "loop/http_loops.h"
#include "server/diagnostic.h"
#include "server/dispatch.h"
#include "server/server.h"
#include "feed/fan_out.h"
#include "wire/enum_text.h"
#include "work_pool.h"
#include "json/order_json.h"

namespace {

// Threads for requests that may block, and how many may wait for one.
constexpr std::size_t kWorkThreads = 16;
// When submit() turns a job down, handle() answers 503 with a Retry-After.
constexpr std::size_t kWorkQueue = 4096;
// Event loops when the setting leaves it to the machine.
constexpr std::size_t kMostLoops = 16;

// The name of the session cookie, and the header that every write made
// with it must carry: a page of another site can make the browser send the
// cookie, but not a custom header without this server's consent (CORS),
// which it never gives.
const char* const kSessionCookie = "orderboard_session";
// Besides writes with the cookie, login and logout ask for it too. Requests with an Authorization
// header do not need it, but when it is present a 401 comes without WWW-Authenticate.
const char* const kRequestHeader = "X-Orderboard-Request";

// The methods this side knows; any other is a request it cannot parse.
bool known_method(const std::string& method) {
  // Compared with case, as HTTP methods are: "get" is answered with 400.
  static const char* const known[] = {"GET",   "HEAD",    "POST",  "PUT", "DELETE",
                                      "PATCH", "OPTIONS", "TRACE", "CONNECT"};
  return std::any_of(std::begin(known), std::end(known), [&](const char* m) { return method == m; });
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path with %XX decoded, as routes match it.
std::string decoded_path(const std::string& path) {
  // A '+' stays a '+', unlike in a query. Decoding is done once, so "%2541" becomes "%41". It
  // comes before the split into segments, so "/api/orders%2F7" is the same path as
  // "/api/orders/7".
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hex_digit(path[i + 1]) >= 0 && hex_digit(path[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(path[i + 1]) * 16 + hex_digit(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

// The segments of an absolute path: "/api/orders/7" is {"api", "orders", "7"}.
std::vector<std::string> path_segments(const std::string& path) {
  // Starts behind the leading '/'. A '/' at the end gives an empty last segment: "/api/orders/" is
  // {"api", "orders", ""}, which shape_of() rejects as an order without an id.
  std::vector<std::string> segments;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

// A page file's name: letters, digits, '_' or '-', a dot, a lower-case extension.
bool is_file_name(const std::string& name) {
  // Only one dot can pass, since what follows the first must be lower-case letters: "board.css" is
  // accepted, "a.min.js" and ".." are not. No '/' gets through either.
  const std::size_t dot = name.find('.');
  if (dot == 0 || dot == std::string::npos || dot + 1 == name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = i < dot ? (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')
                            : i == dot || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

// The paths the routes take apart.
enum class PathShape { kOther, kAsset, kOrder, kOrderStatus, kItemStatus, kRecall, kVoid, kPrint };

// Looks at the form alone. Whether an id is a number is left to the handler, so "/api/orders/abc"
// has the shape of an order, and so does "/api/orders/recent", which route() must therefore test
// first.
PathShape shape_of(const std::string& path) {
  if (path.empty() || path[0] != '/') return PathShape::kOther;
  const auto s = path_segments(path);
  if (s.size() == 2 && s[0] == "assets" && is_file_name(s[1])) return PathShape::kAsset;
  if (s.size() < 3 || s[0] != "api" || s[1] != "orders" || s[2].empty()) return PathShape::kOther;
  if (s.size() == 3) return PathShape::kOrder;
  if (s.size() == 4 && s[3] == "status") return PathShape::kOrderStatus;
  if (s.size() == 4 && s[3] == "recall") return PathShape::kRecall;
  if (s.size() == 4 && s[3] == "void") return PathShape::kVoid;
  if (s.size() == 4 && s[3] == "print") return PathShape::kPrint;
  if (s.size() == 6 && s[3] == "items" && !s[4].empty() && s[5] == "status") return PathShape::kItemStatus;
  return PathShape::kOther;
}

PeerAddress peer_of(const HttpRequest& request) {
  return PeerAddress{request.peer_address, request.peer_port};
}

// An order as the answer to a request about it (201 for a created one).
nlohmann::json order_answer(const std::shared_ptr<const Order>& order) { return order_json(*order); }

// Written first on every stream: how long EventSource waits before it
// reconnects, and the server's time for the page's clock.
std::string stream_preamble() { return "retry: 2000\n" + sse_comment(to_rfc3339(now_timestamp())); }

// The number of loops: the setting, or one per core up to kMostLoops.
std::size_t loop_count(const HttpSettings& settings) {
  if (settings.threads > 0) return settings.threads;
  // hardware_concurrency() may return 0 when the count is unknown, which the clamp turns into 1;
  // 32 cores give 16.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostLoops);
}

TransportSettings transport_settings(const HttpSettings& settings) {
  TransportSettings t;
  t.limits.header_bytes = settings.header_bytes;
  t.limits.header_lines = settings.header_lines;
  t.limits.body_bytes = settings.body_bytes;
  t.limits.url_bytes = settings.url_bytes;
  t.request_timeout = settings.request_timeout;
  t.idle_timeout = settings.idle_timeout;
  t.write_timeout = settings.write_timeout;
  // The TLS handshake has a fixed limit here, unlike the timeouts above, which come from the
  // settings.
  t.handshake_timeout = std::chrono::seconds(10);
  t.requests_per_connection = settings.keepalive_requests;
  t.write_buffer = settings.write_buffer;
  t.max_connections = settings.max_connections;
  t.max_per_address = settings.max_per_address;
  t.threads = loop_count(settings);
  t.always = security_headers(settings.tls());
  return t;
}

// The certificate and key of HTTPS, or HttpsError.
std::unique_ptr<boost::asio::ssl::context> make_tls(const HttpSettings& settings) {
  // A null context means plain HTTP; the connections receive it through shared_.
  if (!settings.tls()) return nullptr;
  auto context = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  boost::system::error_code error;
  context->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                           boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                           boost::asio::ssl::context::no_tlsv1_1 | boost::asio::ssl::context::single_dh_use,
                       error);
  // Each step runs only if the ones before it succeeded, so the first error survives to the test
  // below. That test also catches a key and a certificate that are each readable but do not belong
  // together.
  if (!error) context->use_certificate_chain_file(settings.https_cert, error);
  if (!error) context->use_private_key_file(settings.https_key, boost::asio::ssl::context::pem, error);
  if (error || SSL_CTX_check_private_key(context->native_handle()) != 1) {
    throw HttpsError("ORDERBOARD_HTTPS_CERT, ORDERBOARD_HTTPS_KEY: cannot use " + settings.https_cert + " and " +
                     settings.https_key + " (a PEM certificate and its PEM private key)");
  }
  // An idle TLS connection gives its buffers back.
  SSL_CTX_set_mode(context->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  return context;
}

// A login's body checked and carried out: {"user", "password"} or
// {"token"}. Throws ApiRefusal for a body of neither shape.
HttpAuth::Result log_in_with(HttpAuth& auth, const nlohmann::json& body, const PeerAddress& from,
                             std::string& token) {
  if (!body.is_object()) throw ApiRefusal(400, "body: must be a JSON object");
  // A device's page sends its token alone; a person's form, user and password.
  const bool device = body.contains("token");
  // With a "token" member present, "user" and "password" are not looked at. Presence and type are
  // checked before any get<>(), whose exception would otherwise end as a 500 from run() instead of
  // a 400 that names the field.
  const std::vector<const char*> fields =
      device ? std::vector<const char*>{"token"} : std::vector<const char*>{"user", "password"};
  for (const char* field : fields) {
    if (!body.contains(field)) throw ApiRefusal(400, std::string(field) + ": missing");
    if (!body[field].is_string()) throw ApiRefusal(400, std::string(field) + ": must be a string");
  }
  if (device) return auth.log_in_device(body["token"].get<std::string>(), from, token);
  return auth.log_in(body["user"].get<std::string>(), body["password"].get<std::string>(), from, token);
}

}  // namespace

// Holds all state of the service behind HttpService. The order of the members matters: they are
// built from top to bottom and destroyed in reverse, so whatever a member uses must stand above
// it.
class HttpService::Impl {
 public:
  Impl(Server& server, const HttpSettings& settings, SessionKeeping keeping,
       std::shared_ptr<const DeviceTokens> tokens);
  ~Impl();

  void start() { loops_.start(); }
  void stop();

  // A check gives "" when all is well, otherwise the reason it fails. Both lists are read without
  // a lock on the pool's threads, so they must be complete before start().
  std::vector<std::pair<std::string, std::function<std::string()>>> health_checks;
  std::vector<std::pair<std::string, std::function<std::string()>>> health_notes;
  std::optional<std::string> history_database;
  // Not owned; null means that printing is off.
  PrintService* printing = nullptr;
  HttpAuth auth;

 private:
  class OpenStream;
  using Handler = void (Impl::*)(const HttpRequest&, HttpReply&);
  // A route given as just a handler runs on the loop, where it must not wait for anything slow, as
  // other connections share that loop.
  struct Route {
    Handler handler = nullptr;
    bool blocking = false;  // runs on the work pool
    bool write = false;     // a change: blocks only for a store or a password check
  };

  void handle(HttpRequest request, Responder respond);
  // A write that waits for nothing: no store to commit to, and no
  // password or token to check (a remembered Basic credential or Bearer
  // token, a session, or none).
  bool writes_without_waiting(const HttpRequest& request) {
    // With a store, each change has to be committed before its answer, so the write goes to the
    // pool.
    if (server_.has_durability()) return false;
    return !request.has_header("Authorization") || auth.remembered_basic(request.header("Authorization"));
  }
  // Takes the request by reference to non-const, because it replaces the path with its decoded
  // form.
  Route route(HttpRequest& request);
  void run(Handler handler, const HttpRequest& request, HttpReply& reply);

  void serve_file(const std::string& name, const HttpRequest& request, HttpReply& reply);
  void serve_board(const HttpRequest& request, HttpReply& reply) { serve_file("board.html", request, reply); }
  void serve_counter(const HttpRequest& request, HttpReply& reply) { serve_file("counter.html", request, reply); }
  void serve_stats_page(const HttpRequest& request, HttpReply& reply) { serve_file("stats.html", request, reply); }
  void serve_asset(const HttpRequest& request, HttpReply& reply);
  void serve_orders(const HttpRequest& request, HttpReply& reply);
  void serve_events(const HttpRequest& request, HttpReply& reply);
  void serve_health(const HttpRequest& request, HttpReply& reply);
  void serve_stats(const HttpRequest& request, HttpReply& reply);
  void create_order(const HttpRequest& request, HttpReply& reply);
  void update_item(const HttpRequest& request, HttpReply& reply);
  void update_order(const HttpRequest& request, HttpReply& reply);
  void serve_order(const HttpRequest& request, HttpReply& reply);
  void serve_recent(const HttpRequest& request, HttpReply& reply);
  void recall_order(const HttpRequest& request, HttpReply& reply);
  void void_order(const HttpRequest& request, HttpReply& reply);
  void serve_printers(const HttpRequest& request, HttpReply& reply);
  void print_order(const HttpRequest& request, HttpReply& reply);
  void log_in(const HttpRequest& request, HttpReply& reply);
  void log_out(const HttpRequest& request, HttpReply& reply);
  void serve_session(const HttpRequest& request, HttpReply& reply);
  void only_post(const HttpRequest& request, HttpReply& reply);
  void get_or_post(const HttpRequest& request, HttpReply& reply);
  void not_found(const HttpRequest& request, HttpReply& reply);

  // The user a write is made for, or nullopt when the reply already
  // holds the refusal (401, 403 or 429).
  std::optional<std::string> authorize(const HttpRequest& request, HttpReply& reply);
  // Carries out an updater's request for an authorized HTTP write and
  // answers with its outcome; ignored are the members of a new order's
  // body that no order has, listed in its answer.
  void carry_out(const Message& request, HttpReply& reply, const std::vector<std::string>& ignored = {});
  // Set-Cookie for the session token ("" ends the cookie).
  void set_session_cookie(HttpReply& reply, const std::string& token) const;
  void close_stream(EventStream* stream);

  Server& server_;
  const HttpSettings settings_;
  // Shared by all event streams, so that a change sent to many of them is encoded once.
  ChangeTextCache change_texts_;
  EncodedBoard board_;
  // Stands before shared_, which takes the raw pointer to it.
  std::unique_ptr<boost::asio::ssl::context> tls_;
  ConnectionShared shared_;
  // Limits the open event streams, in total and per address.
  AddressCounts stream_counts_;
  std::mutex streams_mutex_;                  // guards streams_ and stopping_
  // Plain pointers: the OpenStream owns each stream and takes it off this list before the stream
  // goes away.
  std::unordered_set<EventStream*> streams_;  // open ones, to close them on stop
  bool stopping_ = false;
  // Declared after what their jobs and connections use, so they end first.
  WorkPool work_;
  HttpLoops loops_;
};

// One event stream as its connection drives it: the registry's
// registration and the stream's slot, given back when the connection ends.
class HttpService::Impl::OpenStream : public EventFeed {
 public:
  OpenStream(Impl& service, std::shared_ptr<EventStream> stream, AddressCounts::Slot slot, std::string peer)
      : service_(service), stream_(std::move(stream)), slot_(std::move(slot)), peer_(std::move(peer)) {}
  ~OpenStream() override {
    // Both must happen before stream_ is released: first the registry stops calling the stream,
    // then stop() can no longer find it in the list.
    service_.server_.unsubscribe(stream_.get());
    service_.close_stream(stream_.get());
  }
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;

  void start(std::function<void()> wake) override { stream_->set_waker(std::move(wake)); }

  // Gathers what there is to send without waiting. out must come in empty, since its emptiness
  // decides between nothing to send and pieces to send.
  Next poll(std::vector<BodyPiece>& out) override {
    if (!started_) {
      started_ = true;
      out.push_back(BodyPiece::of_owned(stream_preamble()));
    }
    EventStream::Batch batch;
    switch (stream_->take_batch(batch)) {
      case EventStream::Next::kText:
        break;
      case EventStream::Next::kIdle:
        // On the first poll the preamble is already in out and goes out even though no event is
        // waiting.
        return out.empty() ? Next::kNothing : Next::kPieces;
      case EventStream::Next::kCutOff:
        report_cut_off();
        return Next::kEnd;
      case EventStream::Next::kClosed:
        return Next::kEnd;
    }
    if (batch.snapshot) {
      // The stream's first event shares the board's one encoding.
      out.push_back(BodyPiece::of_owned("id: " + std::to_string(batch.snapshot->last_sequence) +
                                        "\nevent: snapshot\ndata: "));
      // Yields a single piece for the newest state and one piece per order for an older one;
      // either way the text of the board is shared and not copied into the event.
      for (auto& piece : service_.board_.pieces(*batch.snapshot)) out.push_back(std::move(piece));
      out.push_back(BodyPiece::of_static("\n\n", 2));
    }
    for (auto& change : batch.changes) {
      // An empty text stands for a change that has no event, as change_event_text() returns it,
      // and is skipped.
      if (!change->empty()) out.push_back(BodyPiece::of_shared(std::move(change)));
    }
    return out.empty() ? Next::kNothing : Next::kPieces;
  }

  std::string heartbeat() override { return sse_comment(to_rfc3339(now_timestamp())); }

  void write_timed_out() override {
    // A browser that stopped reading has usually fallen behind by then too.
    EventStream::Batch ignored;
    // Called only to learn whether the stream was cut off. The events it takes are dropped, so
    // nothing may be sent on this stream afterwards without leaving a gap.
    if (stream_->take_batch(ignored) == EventStream::Next::kCutOff) report_cut_off();
  }

 private:
  void report_cut_off() {
    write_diagnostic("event stream to " + peer_ + " cut off: more than " +
                     std::to_string(service_.settings_.stream_backlog) + " changes behind");
  }

  Impl& service_;
  const std::shared_ptr<EventStream> stream_;
  AddressCounts::Slot slot_;
  // Kept as text, so that the report can name the peer without asking the connection.
  const std::string peer_;
  bool started_ = false;
};

// Gives HttpAuth two ways to ask the server about accounts. Both fetch the credentials afresh on
// each call, so they see a reload at once. An unusable certificate makes the constructor throw
// through make_tls().
HttpService::Impl::Impl(Server& server, const HttpSettings& settings, SessionKeeping keeping,
                        std::shared_ptr<const DeviceTokens> tokens)
    : auth(HttpAuth::Accounts{
               // Everything that needs a login here changes orders: the
               // account must have the updater's right.
               [&server](const std::string& field) {
                 return server.get_credentials()->check(field, ClientMode::UPDATER);
               },
               [&server](const std::string& user) -> std::optional<std::string> {
                 const auto credentials = server.get_credentials();
                 // A user who exists but has lost the updater's right counts as having no entry,
                 // which also ends the sessions of that user at the next accounts_changed().
                 if (!credentials->allows(user, ClientMode::UPDATER)) return std::nullopt;
                 return credentials->entry_of(user);
               }},
           server.get_login_limits(), settings.session_idle, settings.sessions_per_account,
           std::move(keeping), std::move(tokens)),
      server_(server),
      settings_(settings),
      board_([&server] { return server.snapshot(); }),
      tls_(make_tls(settings)),
      shared_{transport_settings(settings),
              [this](HttpRequest request, Responder respond) { handle(std::move(request), std::move(respond)); },
              tls_.get()},
      stream_counts_(settings.max_streams, settings.streams_per_address),
      work_(kWorkThreads, kWorkQueue),
      loops_(shared_, settings.address, settings.port) {
  // Subscribed last, when every member has been built, and undone in the destructor.
  server_.subscribe(&board_);
}

// ~HttpService() has called stop() already and it runs again here, so every step in it must bear
// being repeated.
HttpService::Impl::~Impl() {
  stop();
  server_.unsubscribe(&board_);
}

void HttpService::Impl::stop() {
  {
    std::lock_guard<std::mutex> guard(streams_mutex_);
    // Set under the lock that serve_events() takes to list a stream. A new stream is thus either
    // in the list and closed below, or it sees stopping_ and is refused.
    stopping_ = true;
    // close() calls the stream's waker while streams_mutex_ is held, so a waker may only post. One
    // that ended the connection on the spot would reach close_stream() and lock the same mutex
    // again.
    for (EventStream* stream : streams_) stream->close();
  }
  // The pool stops while the loops still run, because its jobs hand their replies to connections
  // on those loops.
  work_.stop();
  loops_.stop();
  // No request uses a session any more: the store gets their last uses.
  auth.flush_sessions();
}

// Answers through respond exactly once on each path: at once for an unknown method, after running
// the handler on the loop, from a pool job, or with 503 when the pool takes no more.
void HttpService::Impl::handle(HttpRequest request, Responder respond) {
  if (!known_method(request.method)) {
    HttpReply reply;
    send_error(reply, 400, "bad request");
    return respond(std::move(reply));
  }
  // Must come before the handler runs, since it also decodes the path that the handlers split
  // again.
  const Route chosen = route(request);
  // A blocking write still runs on the loop when writes_without_waiting() finds nothing to wait
  // for, which saves the way through the pool. Blocking reads and the login go to the pool every
  // time.
  if (!chosen.blocking || (chosen.write && writes_without_waiting(request))) {
    HttpReply reply;
    {
      // Collects the release of the change made by the handler and moves it into the reply. Its
      // scope ends before respond() is called.
      ReleaseAfterReply gathered;
      run(chosen.handler, request, reply);
      reply.release_after = gathered.take();
    }
    return respond(std::move(reply));
  }
  // request and respond are copied into the job and not moved, because respond is needed again
  // below if the pool turns the job down.
  auto job = [this, chosen, request, respond]() {
    HttpReply reply;
    {
      // The release of the change this request makes waits until its
      // reply has been written, on the connection's loop.
      ReleaseAfterReply gathered;
      run(chosen.handler, request, reply);
      reply.release_after = gathered.take();
    }
    respond(std::move(reply));
  };
  if (!work_.submit(std::move(job))) {
    HttpReply reply;
    reply.set_header("Retry-After", "1");
    send_error(reply, 503, "service unavailable");
    respond(std::move(reply));
  }
}

// The last catch for a handler. Refusals with a status of their own are caught in the handlers;
// what arrives here is unexpected, so its text goes to the diagnostics and the client sees only a
// general 500.
void HttpService::Impl::run(Handler handler, const HttpRequest& request, HttpReply& reply) {
  try {
    (this->*handler)(request, reply);
  } catch (const std::exception& e) {
    write_diagnostic("HTTP " + request.method + " " + request.path + " failed: " + e.what());
    // Throws away whatever the handler had already put in, such as headers, half a body or an
    // opened stream, so that none of it mixes with the error.
    reply = HttpReply();
    send_error(reply, 500, "internal error");
  }
}

// Chooses by method and decoded path, with exact paths tested before shapes. HEAD takes the same
// routes as GET.
HttpService::Impl::Route HttpService::Impl::route(HttpRequest& request) {
  request.path = decoded_path(request.path);
  const std::string& path = request.path;
  const PathShape shape = shape_of(path);
  const bool get = request.method == "GET" || request.method == "HEAD";
  const bool post = request.method == "POST";
  const bool other_write = request.method == "PUT" || request.method == "DELETE" || request.method == "PATCH";
  if (get) {
    if (path == "/") return {&Impl::serve_board};
    if (path == "/counter") return {&Impl::serve_counter};
    // The expo's screen is the kitchen board's page in its expo form.
    if (path == "/expo") return {&Impl::serve_board};
    if (path == "/stats") return {&Impl::serve_stats_page};
    if (path == "/api/orders") return {&Impl::serve_orders};
    if (path == "/api/events") return {&Impl::serve_events};
    if (path == "/api/session") return {&Impl::serve_session};
    if (path == "/api/printers") return {&Impl::serve_printers};
    // The checks and notes are functions supplied from outside and may take time, so they run on
    // the pool.
    if (path == "/healthz") return {&Impl::serve_health, true};
    if (path == "/api/stats") return {&Impl::serve_stats, true};
    // Before the order route, which would take "recent" for an id.
    if (path == "/api/orders/recent") return {&Impl::serve_recent};
    if (shape == PathShape::kAsset) return {&Impl::serve_asset};
    if (shape == PathShape::kOrder) return {&Impl::serve_order};
  }
  if (post) {
    // The two flags are blocking and write, in this order; together they let handle() keep the
    // request on the loop when nothing has to be waited for.
    if (path == "/api/orders") return {&Impl::create_order, true, true};
    if (shape == PathShape::kItemStatus) return {&Impl::update_item, true, true};
    if (shape == PathShape::kOrderStatus) return {&Impl::update_order, true, true};
    if (shape == PathShape::kRecall) return {&Impl::recall_order, true, true};
    if (shape == PathShape::kVoid) return {&Impl::void_order, true, true};
    if (shape == PathShape::kPrint) return {&Impl::print_order, true, true};
    // Blocking but not marked as a write, so it goes to the pool each time: a login checks a
    // password or token and may wait for a permit.
    if (path == "/api/login") return {&Impl::log_in, true};
    if (path == "/api/logout") return {&Impl::log_out};
  }
  // Known paths asked with the wrong method get 405 and the allowed methods. This covers the paths
  // that take POST: PUT /api/orders is 405, while POST /stats falls through to 404, as do OPTIONS,
  // TRACE and CONNECT on any path.
  if (get || other_write) {
    if (shape == PathShape::kItemStatus || shape == PathShape::kOrderStatus || shape == PathShape::kRecall ||
        shape == PathShape::kVoid || shape == PathShape::kPrint || path == "/api/login" ||
        path == "/api/logout") {
      return {&Impl::only_post};
    }
    if (other_write && path == "/api/orders") return {&Impl::get_or_post};
  }
  return {&Impl::not_found};
}

void HttpService::Impl::only_post(const HttpRequest&, HttpReply& reply) {
  reply.set_header("Allow", "POST");
  send_error(reply, 405, "method not allowed");
}

void HttpService::Impl::get_or_post(const HttpRequest&, HttpReply& reply) {
  reply.set_header("Allow", "GET, POST");
  send_error(reply, 405, "method not allowed");
}

void HttpService::Impl::not_found(const HttpRequest&, HttpReply& reply) { send_error(reply, 404, "not found"); }

void HttpService::Impl::serve_asset(const HttpRequest& request, HttpReply& reply) {
  // The prefix can be cut by its length, since route() sends only paths of the asset shape here.
  serve_file(request.path.substr(std::string("/assets/").size()), request, reply);
}

// Serves a file whose bytes are held in the program, whole or in part. The pieces point at those
// bytes directly, so nothing is read or copied per request.
void HttpService::Impl::serve_file(const std::string& name, const HttpRequest& request, HttpReply& reply) {
  const WebFile* file = find_web_file(name);
  if (file == nullptr) {
    send_error(reply, 404, "no such file");
    return;
  }
  // Pages change with the server binary: always ask before using a copy.
  reply.set_header("Cache-Control", "no-cache");
  reply.set_header("Accept-Ranges", "bytes");
  reply.content_type = web_content_type(name);
  // Without validators, an If-Range can never match: the whole file.
  const RangeChoice range =
      request.has_header("If-Range") ? RangeChoice{} : choose_range(request.header("Range"), file->size);
  const std::string size = std::to_string(file->size);
  switch (range.answer) {
    case RangeChoice::Answer::kWhole:
      reply.body.push_back(BodyPiece::of_static(file->data, file->size));
      return;
    case RangeChoice::Answer::kPart:
      reply.status = 206;
      reply.set_header("Content-Range",
                       "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + size);
      // Both ends are included, hence the + 1: "bytes=0-99" of 1000 bytes answers with "bytes
      // 0-99/1000" and a piece of 100 bytes.
      reply.body.push_back(BodyPiece::of_static(file->data + range.first, range.last - range.first + 1));
      return;
    case RangeChoice::Answer::kUnsatisfiable:
      send_error(reply, 416, "range not satisfiable");
      // The '*' form names no range and tells the client the size, from which it can ask again.
      reply.set_header("Content-Range", "bytes */" + size);
      return;
  }
}

void HttpService::Impl::serve_orders(const HttpRequest&, HttpReply& reply) {
  reply.set_header("Cache-Control", "no-store");
  reply.content_type = "application/json; charset=utf-8";
  reply.body.push_back(BodyPiece::of_board(board_.current().text));
  // A piece of its own, so that the shared encoding need not be copied just to end in a newline.
  reply.body.push_back(BodyPiece::of_static("\n", 1));
}

void HttpService::Impl::serve_events(const HttpRequest& request, HttpReply& reply) {
  const auto refuse = [&reply] {
    reply.set_header("Retry-After", "5");
    send_error(reply, 503, "too many event streams");
  };
  // Counts this stream against the limits. The slot is given back when it goes out of scope, on a
  // refusal below or with the OpenStream that receives it.
  AddressCounts::Slot slot = stream_counts_.admit(request.peer_address);
  if (!slot) return refuse();
  auto stream = std::make_shared<EventStream>(settings_.stream_backlog, change_texts_);
  {
    std::lock_guard<std::mutex> guard(streams_mutex_);
    if (stopping_) return refuse();
    streams_.insert(stream.get());
  }
  // From here the OpenStream undoes both steps, whatever happens.
  auto open = std::make_shared<OpenStream>(*this, stream, std::move(slot),
                                           request.peer_address + ":" + std::to_string(request.peer_port));
  // Only now, when the OpenStream exists to unsubscribe it again. From this call on, the registry
  // may hand the stream the board and changes, which wait in it until the connection polls.
  server_.subscribe(stream.get());
  reply.set_header("Cache-Control", "no-store");
  reply.set_header("X-Accel-Buffering", "no");  // proxies: pass each event on at once
  reply.content_type = "text/event-stream";
  reply.stream = std::move(open);
}

// Called by ~OpenStream(). It only takes the stream off the list and is harmless for one that
// stop() has closed already.
void HttpService::Impl::close_stream(EventStream* stream) {
  std::lock_guard<std::mutex> guard(streams_mutex_);
  streams_.erase(stream);
}

void HttpService::Impl::serve_health(const HttpRequest&, HttpReply& reply) {
  reply.set_header("Cache-Control", "no-store");
  nlohmann::json failing = nlohmann::json::object();
  std::string error;
  // Runs every check, even after one has failed, so that the answer names all the problems. Checks
  // "a" and "b" failing with "x" and "y" give the error "a: x; b: y".
  for (const auto& [name, check] : health_checks) {
    const std::string reason = check();
    if (reason.empty()) continue;
    failing[name] = reason;
    error += (error.empty() ? "" : "; ") + name + ": " + reason;
  }
  if (failing.empty()) {
    // The body probes and people have always read: "ok", then the notes.
    std::string body = "ok\n";
    for (const auto& [name, note] : health_notes) body += name + ": " + note() + "\n";
    reply.status = 200;
    reply.set_text(body, "text/plain; charset=utf-8");
    return;
  }
  nlohmann::json notes = nlohmann::json::object();
  for (const auto& [name, note] : health_notes) notes[name] = note();
  // A failure is answered as JSON with 503, so a probe can go by the status alone while a person
  // finds the reasons and the notes.
  send_json(reply, 503, {{"error", error}, {"failing", failing}, {"notes", notes}});
}

void HttpService::Impl::serve_stats(const HttpRequest& request, HttpReply& reply) {
  answer_stats(history_database, request, reply);
}

// Tries the Authorization header first and the session cookie only if there is none. A refused
// header thus ends in 401 even when a good cookie came with it. Callers must return at once on
// nullopt, because the reply is then complete.
std::optional<std::string> HttpService::Impl::authorize(const HttpRequest& request, HttpReply& reply) {
  const bool from_page = request.has_header(kRequestHeader);
  if (request.has_header("Authorization")) {
    const std::string authorization = request.header("Authorization");
    std::string ignored;
    // Parsed here just to choose the scheme. Anything that is not a Bearer token goes to basic(),
    // which refuses what it cannot read.
    const HttpAuth::Result result = parse_bearer_authorization(authorization, ignored)
                                        ? auth.bearer(authorization, peer_of(request))
                                        : auth.basic(authorization, peer_of(request));
    switch (result.outcome) {
      case HttpAuth::Outcome::kAccepted:
        return result.user;
      case HttpAuth::Outcome::kBusy:
        // Busy means that the credential was not judged, so the client is asked to repeat the
        // request and is not told that its password is wrong.
        reply.set_header("Retry-After", "1");
        send_error(reply, 429, "too many login attempts, try again later");
        return std::nullopt;
      case HttpAuth::Outcome::kRefused:
        break;
    }
    // Our own page asks for no browser dialog: it has its login form.
    if (!from_page) reply.set_header("WWW-Authenticate", R"(Basic realm="orderboard", charset="UTF-8")");
    send_error(reply, 401, "invalid username/password");
    return std::nullopt;
  }
  const std::string token = cookie_value(request.header("Cookie"), kSessionCookie);
  if (!token.empty()) {
    const auto user = auth.session_user(token);
    if (user && from_page) return user;
    // The session is good and stays open; only the header is missing, so this is 403 and not a
    // call to log in again.
    if (user) {
      send_error(reply, 403, std::string("a write with the session cookie needs the ") + kRequestHeader + " header");
      return std::nullopt;
    }
  }
  if (!from_page) reply.set_header("WWW-Authenticate", R"(Basic realm="orderboard", charset="UTF-8")");
  // A cookie that no longer opens a session gets the reason it ended, while a request without one
  // is just told to log in.
  send_error(reply, 401,
             token.empty() ? "login required" : "session ended: " + auth.session_end(token) + ", log in again");
  return std::nullopt;
}

// Takes the same way as the other updaters' requests, through dispatch_request(), and turns the
// result code into an HTTP status. From 400 up, the result's text is the error message.
void HttpService::Impl::carry_out(const Message& request, HttpReply& reply,
                                  const std::vector<std::string>& ignored) {
  const OperationResult result = dispatch_request(server_, request);
  const int status = http_status(result.code);
  if (status >= 400) {
    send_error(reply, status, result.text);
    return;
  }
  switch (request.get_type()) {
    case MessageType::ORDER_NEW: {
      const int id = result.order_id;
      // As it is now. Once delivered it leaves the table, but the request's
      // order is the very object the table held, and nobody changes it any
      // more: then it is the answer, as it was delivered.
      std::shared_ptr<const Order> order = server_.open_order(id);
      // open_order() finds nothing once the order has left the table, so the answer is made from
      // the request's own order.
      if (!order) order = std::make_shared<const Order>(*request.get_order());
      reply.set_header("Location", "/api/orders/" + std::to_string(id));
      send_json(reply, status, created_order_json(*order, ignored));
      return;
    }
    case MessageType::ITEM_UPDATE:
      // The shape of the "item" event: a point-of-sale system that wants
      // the whole order asks GET /api/orders/ID or follows the stream.
      send_json(reply, status,
                {{"order_id", request.get_order_id()},
                 {"item_id", request.get_item_id()},
                 {"status", to_string(request.get_item_status())}});
      return;
    // Reached by ORDER_UPDATE, the one other type that the handlers pass in.
    default:
      send_json(reply, status,
                {{"order_id", request.get_order_id()}, {"status", to_string(request.get_order_status())}});
      return;
  }
}

namespace {

// The ids of an order path: /api/orders/ID, /api/orders/ID/status,
// /api/orders/ID/items/ITEM/status.
std::string order_part(const std::string& path) { return path_segments(path).at(2); }
// at() would throw for a shorter path, but the item route has six segments, checked by shape_of()
// on the same decoded path.
std::string item_part(const std::string& path) { return path_segments(path).at(4); }

}  // namespace

// The login is settled before the body is parsed, so a request without one gets its 401 whatever
// it carries. A refused body throws ApiRefusal, which becomes the reply's status and text.
void HttpService::Impl::create_order(const HttpRequest& request, HttpReply& reply) {
  if (!authorize(request, reply)) return;
  try {
    const auto body = parse_json_body(request.header("Content-Type"), request.body);
    const NewOrder asked = new_order_from_json(body);
    carry_out(Message(MessageType::ORDER_NEW, asked.order), reply, asked.ignored);
  } catch (const ApiRefusal& refusal) {
    send_error(reply, refusal.status(), refusal.what());
  }
}

// An ordinary step goes through carry_out() like any updater's request. One marked as a correction
// goes to correct_item() instead, together with the user and address it was made from.
void HttpService::Impl::update_item(const HttpRequest& request, HttpReply& reply) {
  const auto user = authorize(request, reply);
  if (!user) return;
  try {
    const int order_id = path_id(order_part(request.path), "order_id");
    const int item_id = path_id(item_part(request.path), "item_id");
    const auto body = parse_json_body(request.header("Content-Type"), request.body);
    const ItemStatus status = item_status_from_json(body);
    if (!correction_from_json(body)) {
      carry_out(Message(MessageType::ITEM_UPDATE, order_id, item_id, status), reply);
      return;
    }
    // Only this path needs the name that authorize() returned; carry_out() is not given one.
    const OperationResult result =
        server_.correct_item(order_id, item_id, status, StaffActor{*user, peer_of(request)});
    if (http_status(result.code) >= 400) {
      send_error(reply, http_status(result.code), result.text);
      return;
    }
    send_json(reply, http_status(result.code),
              {{"order_id", order_id}, {"item_id", item_id}, {"status", to_string(status)}, {"correction", true}});
  } catch (const ApiRefusal& refusal) {
    send_error(reply, refusal.status(), refusal.what());
  }
}

// The path's id is read before the body, so with both wrong the answer speaks of the id.
void HttpService::Impl::update_order(const HttpRequest& request, HttpReply& reply) {
  if (!authorize(request, reply)) return;
  try {
    const int order_id = path_id(order_part(request.path), "order_id");
    const auto body = parse_json_body(request.header("Content-Type"), request.body);
    carry_out(Message(MessageType::ORDER_UPDATE, order_id, order_status_from_json(body)), reply);
  } catch (const ApiRefusal& refusal) {
    send_error(reply, refusal.status(), refusal.what());
  }
}

// Finds orders that are still open. One that has left the table is 404 here, even if it exists
// among the recent deliveries.
void HttpService::Impl::serve_order(const HttpRequest& request, HttpReply& reply) {
  try {
    const int order_id = path_id(order_part(request.path), "order_id");
    const auto order = server_.open_order(order_id);
    if (!order) {
      send_error(reply, 404, "No order with id " + std::to_string(order_id));
      return;
    }
    send_json(reply, 200, order_answer(order));
  } catch (const ApiRefusal& refusal) {
    send_error(reply, refusal.status(), refusal.what());
  }
}

// Pairs each delivered order with the time it was closed, the form that delivered_orders_json()
// takes.
void HttpService::Impl::serve_recent(const HttpRequest&, HttpReply& reply) {
  std::vector<std::pair<std::shared_ptr<const Order>, Timestamp>> deliveries;
  for (auto& closed : server_.recent_deliveries()) {
    deliveries.emplace_back(std::move(closed.order), closed.closed_at);
  }
  send_json(reply, 200, delivered_orders_json(deliveries));
}

void HttpService::Impl::recall_order(const HttpRequest& request, HttpReply& reply) {
  const auto user = authorize(request, reply);
  if (!user) return;
  try {
    const int order_id = path_id(order_part(request.path), "order_id");
    const OperationResult result = server_.recall_order(order_id, StaffActor{*user, peer_of(request)});
    if (http_status(result.code) >= 400) {
      send_error(reply, http_status(result.code), result.text);
      return;
    }
    // Looked up again after the recall, so that the answer shows the order as it now stands on the
    // board.
    const auto order = server_.open_order(order_id);
    if (!order) {
      // Taken off again (delivered, voided) before this answer: it was
      // recalled all the same.
      send_json(reply, http_status(result.code), {{"order_id", order_id}});
      return;
    }
    send_json(reply, http_status(result.code), order_answer(order));
  } catch (const ApiRefusal& refusal) {
    send_error(reply, refusal.status(), refusal.what());
  }
}

// Reads the reason from the body before anything is changed, so a body that is refused leaves the
// order as it was. The reason is repeated in the answer.
void HttpService::Impl::void_order(const HttpRequest& request, HttpReply& reply) {
  const auto user = authorize(request, reply);
  if (!user) return;
  try {
    const int order_id = path_id(order_part(request.path), "order_id");
    const auto body = parse_json_body(request.header("Content-Type"), request.body);
    const std::string reason = void_reason_from_json(body);
    const OperationResult result = server_.void_order(order_id, reason, StaffActor{*user, peer_of(request)});
    if (http_status(result.code) >= 400) {
      send_error(reply, http_status(result.code), result.text);
      return;
    }
    send_json(reply, http_status(result.code), {{"order_id", order_id}, {"voided", true}, {"reason", reason}});
  } catch (const ApiRefusal& refusal) {
    send_error(reply, refusal.status(), refusal.what());
  }
}

void HttpService::Impl::serve_printers(const HttpRequest&, HttpReply& reply) {
  // With printing off this is an empty list and not an error, so a page can ask without knowing
  // the setup.
  send_json(reply, 200, printers_json(printing ? printing->states() : std::vector<PrinterState>{}));
}

// The body is read before the test for printing, so a malformed one is refused as such even when
// printing is off. The order must still be open.
void HttpService::Impl::print_order(const HttpRequest& request, HttpReply& reply) {
  if (!authorize(request, reply)) return;
  try {
    const int order_id = path_id(order_part(request.path), "order_id");
    const auto printer = reprint_printer_from_body(request.header("Content-Type"), request.body);
    if (printing == nullptr) throw ApiRefusal(404, "printing is off (no ORDERBOARD_PRINTERS)");
    const auto order = server_.open_order(order_id);
    if (!order) throw ApiRefusal(404, "No order with id " + std::to_string(order_id));
    const PrintService::Reprint done = printing->reprint(*order, printer);
    switch (done.outcome) {
      case PrintService::ReprintOutcome::UNKNOWN_PRINTER:
        // Dereferencing printer relies on this outcome arising only when the request named one.
        throw ApiRefusal(404, "No printer named " + *printer);
      case PrintService::ReprintOutcome::NO_PRINTER_FOR_ITEMS:
        throw ApiRefusal(409, "No printer prints the stations of order " + std::to_string(order_id));
      case PrintService::ReprintOutcome::QUEUED:
        break;
    }
    // 202 and not 200, because the tickets are only queued at this point and not yet printed.
    send_json(reply, 202, {{"order_id", order_id}, {"printers", done.printers}});
  } catch (const ApiRefusal& refusal) {
    send_error(reply, refusal.status(), refusal.what());
  }
}

// Used both to set and to end the cookie. The same name and path are sent in both cases, as a
// browser removes a cookie only when they match. An empty token adds Max-Age=0, which makes the
// browser drop it at once.
void HttpService::Impl::set_session_cookie(HttpReply& reply, const std::string& token) const {
  std::string cookie = std::string(kSessionCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
  if (token.empty()) cookie += "; Max-Age=0";
  // A browser does not return a Secure cookie over plain HTTP, so the attribute is added only when
  // this server speaks HTTPS itself.
  if (settings_.tls()) cookie += "; Secure";
  reply.set_header("Set-Cookie", cookie);
}

// Refusals are thrown as ApiRefusal from every step, so that one catch turns them into the reply.
// The header is asked for before the body is read or any check is started.
void HttpService::Impl::log_in(const HttpRequest& request, HttpReply& reply) {
  try {
    if (!request.has_header(kRequestHeader)) {
      throw ApiRefusal(403, std::string("a login needs the ") + kRequestHeader + " header");
    }
    const auto body = parse_json_body(request.header("Content-Type"), request.body);
    std::string token;
    const HttpAuth::Result result = log_in_with(auth, body, peer_of(request), token);
    // Tested before the general refusal, since a login that found no free check has not been
    // judged.
    if (result.outcome == HttpAuth::Outcome::kBusy) {
      reply.set_header("Retry-After", "1");
      throw ApiRefusal(429, "too many login attempts, try again later");
    }
    if (result.outcome != HttpAuth::Outcome::kAccepted) {
      throw ApiRefusal(401, body.contains("token") ? "invalid device token" : "invalid username/password");
    }
    // token is filled only for an accepted login, so this point is reached with a session that
    // exists.
    set_session_cookie(reply, token);
    send_json(reply, 200, {{"user", result.user}});
  } catch (const ApiRefusal& refusal) {
    send_error(reply, refusal.status(), refusal.what());
  }
}

void HttpService::Impl::log_out(const HttpRequest& request, HttpReply& reply) {
  if (!request.has_header(kRequestHeader)) {
    send_error(reply, 403, std::string("a logout needs the ") + kRequestHeader + " header");
    return;
  }
  // Without a cookie this passes "", which log_out() ignores. The browser's cookie is cleared all
  // the same, so logging out twice succeeds both times.
  auth.log_out(cookie_value(request.header("Cookie"), kSessionCookie));
  set_session_cookie(reply, "");
  send_json(reply, 200, {{"user", nullptr}});
}

void HttpService::Impl::serve_session(const HttpRequest& request, HttpReply& reply) {
  const std::string token = cookie_value(request.header("Cookie"), kSessionCookie);
  const auto user = auth.session_user(token);
  // Nobody logged in is an answer, not a failure: the page asks on every
  // load, and on every reconnect, where a cookie of a session that ended
  // says why.
  nlohmann::json answer = {{"user", user ? nlohmann::json(*user) : nlohmann::json(nullptr)}};
  // "ended" appears only when a cookie was sent, which lets the page tell a session that ran out
  // from a visitor who never logged in.
  if (!user && !token.empty()) answer["ended"] = auth.session_end(token);
  send_json(reply, 200, answer);
}

HttpService::HttpService(Server& server, const HttpSettings& settings, SessionKeeping keeping,
                         std::shared_ptr<const DeviceTokens> tokens)
    : impl_(std::make_unique<Impl>(server, settings, std::move(keeping), std::move(tokens))) {}

// Stops the service before impl_ is destroyed, so that no handler still runs while the members go
// away.
HttpService::~HttpService() { stop(); }

void HttpService::start() { impl_->start(); }

void HttpService::stop() { impl_->stop(); }

// The check runs on a pool thread at each GET /healthz, and several may run at once, so it must
// allow calls from more than one thread. It returns "" for healthy.
void HttpService::add_health_check(std::string name, std::function<std::string()> check) {
  impl_->health_checks.emplace_back(std::move(name), std::move(check));
}

// Unlike a check, a note cannot make the service unhealthy; its text is shown in both the good and
// the failing answer.
void HttpService::add_health_note(std::string name, std::function<std::string()> note) {
  impl_->health_notes.emplace_back(std::move(name), std::move(note));
}

// Stores only the address, so printing must outlive the service. Call it before start(), since the
// handlers read the pointer without a lock.
void HttpService::serve_printing(PrintService& printing) { impl_->printing = &printing; }

// Also meant to come before start(), as serve_stats() reads the path without a lock.
void HttpService::serve_history(std::string database_path) { impl_->history_database = std::move(database_path); }

// To be called after the server has its new credentials. Passing null changes the accounts only
// and keeps the device tokens as they are.
std::size_t HttpService::accounts_changed(std::shared_ptr<const DeviceTokens> tokens) {
  return impl_->auth.accounts_changed(std::move(tokens));
}

std::size_t HttpService::open_sessions() { return impl_->auth.open_sessions(); }
