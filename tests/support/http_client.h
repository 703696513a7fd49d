#pragma once

// A plain HTTP/1.1 client for tests of the server's web side, with
// requests, responses, chunked bodies and server-sent events parsed by hand
// (independently of the HTTP library the server uses), so that a test also
// checks what the server puts on the wire. Every wait is bounded.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "io/unique_fd.h"
#include "network.h"
#include "server_process.h"
#include "waiting.h"

namespace TestSupport {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // empty after read_head
  // The header's value, or "" when it is absent; name in lower case.
  std::string header(const std::string& name) const;
};

struct ServerSentEvent {
  std::string id;
  std::string name;  // the "event:" field, "message" when absent
  std::string data;  // the data lines joined with '\n'
};

// One connection to 127.0.0.1:port. Not thread-safe.
class HttpConnection {
 public:
  // receive_buffer > 0: a small SO_RCVBUF, for a reader that stalls.
  explicit HttpConnection(int port, int receive_buffer = 0, Seconds timeout = Seconds(5));
  // From another address of the loopback range (e.g. "127.0.0.2").
  HttpConnection(int port, const std::string& source);
  bool connected() const { return fd_.valid(); }

  // A request with Host and the given headers; false if it could not be sent.
  bool send_request(const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                    const std::string& body = "");
  // bytes as they are (a malformed or partial request); false if not all
  // of them could be sent.
  bool send_raw(const std::string& bytes);
  // The status line, the headers and the whole body (by Content-Length, by
  // chunks, or up to the end of the connection); nullopt if it did not come
  // within the timeout or was malformed.
  std::optional<HttpResponse> read_response(Seconds timeout = Seconds(5));
  // Only the status line and headers, for a response whose chunked body is
  // then read event by event.
  std::optional<HttpResponse> read_head(Seconds timeout = Seconds(5));

  // The next event of a chunked text/event-stream body; comment lines are
  // counted and skipped. nullopt on timeout or when the stream ends.
  std::optional<ServerSentEvent> next_event(Seconds timeout = Seconds(5));
  std::size_t comments() const { return comments_; }
  // The last comment line's text (without ": ").
  const std::string& last_comment() const { return last_comment_; }
  // True once the server has closed the connection within the timeout;
  // whatever arrives before is read and dropped.
  bool closed_by_peer(Seconds timeout = Seconds(5));

  // True once bytes have arrived within the timeout, without reading them
  // (a reader that is to stay stalled).
  bool wait_readable(Seconds timeout = Seconds(5));

  void close() { fd_.reset(); }

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  bool fill(Deadline deadline);  // more bytes into in_; false on end, error or timeout
  bool read_line(std::string& line, Deadline deadline);  // up to CRLF, without it
  bool read_exact(std::size_t n, std::string& out, Deadline deadline);
  std::optional<HttpResponse> read_head_until(Deadline deadline);
  bool read_chunk(std::string& out, Deadline deadline);  // false at the last chunk too
  // One line of the event stream body (LF, CR or CRLF ended), decoded from chunks.
  bool read_body_line(std::string& line, Deadline deadline);

  UniqueFd fd_;
  std::string in_;    // raw bytes read, not yet parsed
  std::string body_;  // decoded chunk data not yet split into lines
  bool ended_ = false;
  std::size_t comments_ = 0;
  std::string last_comment_;
};

// GET target on a connection of its own (Connection: close).
std::optional<HttpResponse> http_get(int port, const std::string& target,
                                     Seconds timeout = Seconds(5));

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
// Any request on a connection of its own (Connection: close).
std::optional<HttpResponse> http_request(int port, const std::string& method,
                                         const std::string& target, const HttpHeaders& headers = {},
                                         const std::string& body = "", Seconds timeout = Seconds(5));

// The value of an Authorization header with Basic credentials.
std::string basic_authorization(const std::string& user, const std::string& password);

// The real server with HTTP on a free loopback port (ORDERBOARD_HTTP is
// added to env), and the connections a test of its web side opens. Not
// thread-safe; the connections it returns may outlive it (they fail then).
class WebServer {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  explicit WebServer(Pairs env = {}, Pairs accounts = {{"alice", "secret"}});
  bool ready() const { return server_.ready(); }
  int http_port() const { return http_port_; }
  ServerProcess& process() { return server_; }

  // A TCP connection logged in as alice in mode (the login is expected to succeed).
  std::unique_ptr<Connection> tcp(const char* mode);
  // GET /api/events on a new connection, its head read: 200 expected.
  std::unique_ptr<HttpConnection> stream(int receive_buffer = 0);
  // Any request on a connection of its own.
  std::optional<HttpResponse> request(const std::string& method, const std::string& target,
                                      const HttpHeaders& headers = {}, const std::string& body = "");
  // A JSON POST with alice's Basic credentials.
  std::optional<HttpResponse> post(const std::string& target, const std::string& body);

 private:
  int http_port_;
  ServerProcess server_;
};

// The response's body as JSON: the string "no response" when none came, a
// discarded value when the body is not JSON.
nlohmann::json json_of(const std::optional<HttpResponse>& response);

// What a change is, as "order 1000", "item 1000 10 DONE" or
// "order_status 1000 DELIVERED" ("recall 1000", "void 1000" of a stream),
// so that what a TCP display got and what an event stream got can be
// compared; "unexpected ..." / "bad data ..." for anything else.
std::string display_change(const std::string& display_line);
std::string event_change(const ServerSentEvent& event);

}  // namespace TestSupport
