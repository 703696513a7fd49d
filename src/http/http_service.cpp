#include "http/http_service.h"

#include <utility>

#include "http/event_stream.h"
#include "http/responses.h"
#include "http/stats_api.h"
#include "http/web_files.h"
#include "server/diagnostic.h"
#include "server/server.h"
#include "thread_pool.h"
#include "wire/order_json.h"

namespace {

// Threads for ordinary requests beside the ones event streams hold.
constexpr std::size_t kRequestThreads = 8;
// A browser that takes longer than this to accept a write is gone or stalled.
constexpr time_t kWriteTimeoutSeconds = 10;
// No route takes a body yet; refuse big ones before reading them.
constexpr std::size_t kMaxBodyBytes = 64 * 1024;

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

HttpService::HttpService(Server& server, const HttpSettings& settings)
    : server_(server), settings_(settings) {
  const std::size_t threads = settings_.max_streams + kRequestThreads;
  http_.new_task_queue = [threads] { return new ThreadPool(threads); };
  http_.set_tcp_nodelay(true);  // events go out as they happen
  http_.set_write_timeout(kWriteTimeoutSeconds, 0);
  http_.set_payload_max_length(kMaxBodyBytes);
  http_.set_default_headers(security_headers());
  register_routes();
  if (!http_.bind_to_port(settings_.address, settings_.port)) {
    throw HttpError("cannot listen on " + settings_.address + ":" + std::to_string(settings_.port));
  }
}

HttpService::~HttpService() { stop(); }

void HttpService::start() {
  thread_ = std::thread([this] {
    http_.listen_after_bind();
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
  while (thread_.joinable() && !http_.is_running() && !listen_ended_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  http_.stop();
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

std::size_t HttpService::open_streams() {
  std::lock_guard<std::mutex> guard(streams_mutex_);
  return streams_.size();
}

void HttpService::register_routes() {
  using httplib::Request;
  using httplib::Response;
  http_.Get("/", [this](const Request&, Response& res) { serve_file("board.html", res); });
  http_.Get("/counter", [this](const Request&, Response& res) { serve_file("counter.html", res); });
  http_.Get(R"(/assets/([A-Za-z0-9_-]+\.[a-z]+))",
            [this](const Request& req, Response& res) { serve_file(req.matches[1], res); });
  http_.Get("/api/orders", [this](const Request&, Response& res) { serve_orders(res); });
  http_.Get("/api/events",
            [this](const Request& req, Response& res) { serve_events(req, res); });
  http_.Get("/healthz", [this](const Request&, Response& res) { serve_health(res); });
  http_.Get("/stats", [this](const Request&, Response& res) { serve_file("stats.html", res); });
  http_.Get("/api/stats", [this](const Request& req, Response& res) {
    answer_stats(history_database_, req, res);
  });

  // Whatever no route answered (unknown path, method or a bad request) gets
  // a JSON error too, with the status cpp-httplib chose.
  http_.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const Request&, Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        send_error(res, res.status, status_text(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
  http_.set_exception_handler([](const Request& req, Response& res, std::exception_ptr error) {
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
  std::string failing;
  for (const auto& [name, check] : health_checks_) {
    const std::string reason = check();
    if (!reason.empty()) failing += name + ": " + reason + "\n";
  }
  std::string body = failing.empty() ? "ok\n" : failing;
  for (const auto& [name, note] : health_notes_) body += name + ": " + note() + "\n";
  response.set_header("Cache-Control", "no-store");
  response.status = failing.empty() ? 200 : 503;
  response.set_content(body, "text/plain; charset=utf-8");
}
