/*
 * A small HTTP/1.1 client over a loopback socket, and a server fixture that uses it. Bytes go from
 * fill() into in_, from which lines and exact lengths are cut; for event streams the chunks are
 * unpacked further into body_ and split into lines again. A response head has to be read before
 * next_event, which expects chunks from its first byte. One deadline is handed down through all
 * the reads of a call, so slow pieces cannot stretch the timeout.
 */
#include "http_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/base64.h"

namespace TestSupport {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string text) {
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
  // be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim_blanks(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// A missing header and an empty one both give "". Names are stored in lower case, which is how the
// callers here ask for them.
std::string HttpResponse::header(const std::string& name) const {
  const auto found = headers.find(name);
  return found == headers.end() ? "" : found->second;
}

HttpConnection::HttpConnection(int port, int receive_buffer, Seconds timeout)
    : fd_(connect_loopback(port, timeout, receive_buffer)) {}

HttpConnection::HttpConnection(int port, const std::string& source)
    : fd_(connect_loopback(port, Seconds(5), 0, source)) {}

bool HttpConnection::send_request(const std::string& method, const std::string& target,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  const std::string& body) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // A POST without a body still says Content-Length: 0, so the server knows that nothing follows.
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  return send_raw(request);
}

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed peer into a false result instead of a SIGPIPE that would end the test program.
bool HttpConnection::send_raw(const std::string& request) {
  std::size_t sent = 0;
  while (fd_.valid() && sent < request.size()) {
    const ssize_t n = ::send(fd_.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return sent == request.size();
}

bool HttpConnection::wait_readable(Seconds timeout) {
  if (!fd_.valid()) return false;
  // Bytes already taken from the socket no longer show in poll, so they are looked for first.
  if (!in_.empty()) return true;
  pollfd fd = {fd_.get(), POLLIN, 0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  for (;;) {
    const int ready = ::poll(&fd, 1, static_cast<int>(ms));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// Adds whatever one recv brings. False means either that time ran out or that the connection
// ended; callers that need to know which look at ended_, which is set only for an end or a read
// error.
bool HttpConnection::fill(Deadline deadline) {
  if (!fd_.valid() || ended_) return false;
  pollfd fd = {fd_.get(), POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&fd, 1, millis_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    in_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

// What follows the line stays in in_ for the next read. On a timeout nothing is taken out, so a
// half-received line is still there for a later call.
bool HttpConnection::read_line(std::string& line, Deadline deadline) {
  for (;;) {
    const auto end = in_.find("\r\n");
    if (end != std::string::npos) {
      line = in_.substr(0, end);
      in_.erase(0, end + 2);
      return true;
    }
    if (!fill(deadline)) return false;
  }
}

// Appends to out and does not clear it; nothing is consumed until all n bytes are there.
bool HttpConnection::read_exact(std::size_t n, std::string& out, Deadline deadline) {
  while (in_.size() < n) {
    if (!fill(deadline)) return false;
  }
  out.append(in_, 0, n);
  in_.erase(0, n);
  return true;
}

std::optional<HttpResponse> HttpConnection::read_head_until(Deadline deadline) {
  std::string line;
  // "HTTP/1.1 " takes 9 characters and the status 3 more, hence at least 12; "HTTP/1.1 200 OK"
  // gives 200.
  if (!read_line(line, deadline) || line.rfind("HTTP/1.1 ", 0) != 0 || line.size() < 12) {
    return std::nullopt;
  }
  HttpResponse response;
  response.status = std::atoi(line.substr(9, 3).c_str());
  for (;;) {
    if (!read_line(line, deadline)) return std::nullopt;
    if (line.empty()) return response;
    const auto colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // Split at the first colon, so a value may hold more of them. When a name is repeated, the
    // last value stays.
    response.headers[lower(line.substr(0, colon))] = trim_blanks(line.substr(colon + 1));
  }
}

std::optional<HttpResponse> HttpConnection::read_head(Seconds timeout) {
  return read_head_until(deadline_after(timeout));
}

// A size line "1a" announces 26 bytes of data and then a CRLF of its own. out grows only by whole
// chunks. False stands for the final chunk as well as for a timeout or malformed framing.
bool HttpConnection::read_chunk(std::string& out, Deadline deadline) {
  std::string size_line;
  if (!read_line(size_line, deadline)) return false;
  char* end = nullptr;
  const unsigned long size = std::strtoul(size_line.c_str(), &end, 16);
  if (end == size_line.c_str()) return false;
  std::string data, crlf;
  if (!read_exact(size, data, deadline) || !read_exact(2, crlf, deadline) || crlf != "\r\n") {
    return false;
  }
  // Tested after the reads above, so the blank line that ends the body is consumed too and does
  // not spill into what comes next.
  if (size == 0) return false;  // the last chunk
  out += data;
  return true;
}

std::optional<HttpResponse> HttpConnection::read_response(Seconds timeout) {
  const auto deadline = deadline_after(timeout);
  auto response = read_head_until(deadline);
  if (!response) return std::nullopt;
  if (lower(response->header("transfer-encoding")) == "chunked") {
    while (read_chunk(response->body, deadline)) {
    }
    return response;
  }
  const std::string length = response->header("content-length");
  if (!length.empty()) {
    if (!read_exact(std::strtoul(length.c_str(), nullptr, 10), response->body, deadline)) {
      return std::nullopt;
    }
    return response;
  }
  // With neither chunks nor a length, only the peer's closing marks the end of the body; if time
  // runs out first, there is no telling whether it is whole, and no response is returned.
  while (fill(deadline)) {
  }
  if (!ended_) return std::nullopt;
  response->body = std::move(in_);
  in_.clear();
  return response;
}

// Lines of the stream have nothing to do with chunk borders: a line may span several chunks and a
// chunk may hold several lines, so chunks are joined in body_ first. A line ends with CR, LF or
// CRLF.
bool HttpConnection::read_body_line(std::string& line, Deadline deadline) {
  for (;;) {
    const auto end = body_.find_first_of("\r\n");
    // A CR at the very end may still be followed by its LF.
    if (end != std::string::npos && !(body_[end] == '\r' && end + 1 == body_.size())) {
      line = body_.substr(0, end);
      std::size_t next = end + 1;
      // Reading body_[next] is in range, as a CR in last place was ruled out above.
      if (body_[end] == '\r' && body_[next] == '\n') ++next;
      body_.erase(0, next);
      return true;
    }
    if (!read_chunk(body_, deadline)) return false;
  }
}

std::optional<ServerSentEvent> HttpConnection::next_event(Seconds timeout) {
  const auto deadline = deadline_after(timeout);
  ServerSentEvent event;
  bool has_data = false, any_field = false;
  std::string line;
  while (read_body_line(line, deadline)) {
    if (line.empty()) {
      // The blank line after a lone comment or retry ends no event, so waiting goes on.
      if (!any_field) continue;
      if (event.name.empty()) event.name = "message";
      return event;
    }
    if (line[0] == ':') {
      ++comments_;
      last_comment_ = line.size() > 1 && line[1] == ' ' ? line.substr(2) : line.substr(1);
      continue;
    }
    const auto colon = line.find(':');
    // A line without a colon is a field name with an empty value: substr up to npos takes all of
    // it.
    const std::string field = line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (field == "retry") continue;  // not part of an event
    any_field = true;
    if (field == "id") event.id = value;
    if (field == "event") event.name = value;
    if (field == "data") {
      // "data: a" and "data: b" give "a\nb". has_data is kept apart from event.data because an
      // empty first data line must still be followed by a newline.
      event.data += (has_data ? "\n" : "") + value;
      has_data = true;
    }
  }
  return std::nullopt;
}

// Throws away everything received while it waits, so it is for connections whose data is no longer
// wanted. True once the peer has closed or reset, false if it is still open at the deadline.
bool HttpConnection::closed_by_peer(Seconds timeout) {
  const auto deadline = deadline_after(timeout);
  for (;;) {
    in_.clear();
    if (!fill(deadline)) return ended_;
  }
}

// The timeout applies to connecting and to the response separately, so the call can take about
// twice as long. Connection: close has the server end the connection after its answer.
std::optional<HttpResponse> http_get(int port, const std::string& target, Seconds timeout) {
  HttpConnection connection(port, 0, timeout);
  if (!connection.connected() ||
      !connection.send_request("GET", target, {{"Connection", "close"}})) {
    return std::nullopt;
  }
  return connection.read_response(timeout);
}

std::optional<HttpResponse> http_request(int port, const std::string& method,
                                         const std::string& target, const HttpHeaders& headers,
                                         const std::string& body, Seconds timeout) {
  HttpConnection connection(port);
  HttpHeaders all = headers;
  all.emplace_back("Connection", "close");
  if (!connection.connected() || !connection.send_request(method, target, all, body)) {
    return std::nullopt;
  }
  return connection.read_response(timeout);
}

std::string basic_authorization(const std::string& user, const std::string& password) {
  return "Basic " + Util::base64_encode(user + ":" + password);
}

namespace {

ServerOptions web_server_options(int http_port, WebServer::Pairs env, WebServer::Pairs accounts) {
  ServerOptions o;
  o.accounts = std::move(accounts);
  o.env = std::move(env);
  o.env.emplace_back("ORDERBOARD_HTTP", "127.0.0.1:" + std::to_string(http_port));
  return o;
}

}  // namespace

// server_ is started with the address made from http_port_, so http_port_ must stay declared
// before it in the class: members are initialized in that order.
WebServer::WebServer(Pairs env, Pairs accounts)
    : http_port_(free_port()),
      server_(web_server_options(http_port_, std::move(env), std::move(accounts))) {}

// Logs in as alice, so the accounts given to the constructor must have that user with the password
// used here. A failed login is reported, and the connection is returned all the same.
std::unique_ptr<Connection> WebServer::tcp(const char* mode) {
  auto c = std::make_unique<Connection>(server_.port());
  EXPECT_EQ(c->login(mode, "alice", "secret"), "OK|successful login");
  return c;
}

// Reads the head only, leaving the connection at the first chunk, ready for next_event.
std::unique_ptr<HttpConnection> WebServer::stream(int receive_buffer) {
  auto c = std::make_unique<HttpConnection>(http_port_, receive_buffer);
  EXPECT_TRUE(c->send_request("GET", "/api/events"));
  const auto head = c->read_head();
  EXPECT_TRUE(head && head->status == 200) << (head ? head->status : 0);
  if (head) {
    EXPECT_EQ(head->header("content-type"), "text/event-stream");
  }
  return c;
}

std::optional<HttpResponse> WebServer::request(const std::string& method, const std::string& target,
                                               const HttpHeaders& headers, const std::string& body) {
  return http_request(http_port_, method, target, headers, body);
}

std::optional<HttpResponse> WebServer::post(const std::string& target, const std::string& body) {
  return request("POST", target,
                 {{"Authorization", basic_authorization("alice", "secret")},
                  {"Content-Type", "application/json"}},
                 body);
}

// Parsing does not throw: a broken body gives a discarded value and a missing response a string,
// so a comparison in a test fails with something to show.
nlohmann::json json_of(const std::optional<HttpResponse>& response) {
  if (!response) return "no response";
  return nlohmann::json::parse(response->body, nullptr, false);
}

// Brings a display line to the same words as event_change, so that what both kinds of client were
// told can be compared: "DISP_ITEM_UPDATE|12|1|DONE" becomes "item 12 1 DONE". The known kinds are
// indexed without a check and must have all their fields.
std::string display_change(const std::string& display_line) {
  std::vector<std::string> f;
  std::size_t start = 0;
  for (std::size_t bar; (bar = display_line.find('|', start)) != std::string::npos; start = bar + 1) {
    f.push_back(display_line.substr(start, bar - start));
  }
  // The last field has no bar after it. It is added even when empty, so f[0] exists for any input.
  f.push_back(display_line.substr(start));
  if (f[0] == "DISP_ORDER") return "order " + f[1].substr(0, f[1].find(','));
  if (f[0] == "DISP_ITEM_UPDATE") return "item " + f[1] + " " + f[2] + " " + f[3];
  if (f[0] == "DISP_ORDER_UPDATE") return "order_status " + f[1] + " " + f[2];
  return "unexpected " + display_line;
}

std::string event_change(const ServerSentEvent& event) {
  const auto data = nlohmann::json::parse(event.data, nullptr, false);
  if (data.is_discarded()) return "bad data " + event.data;
  // A missing id shows up as -1 in the text.
  const std::string order_id = std::to_string(data.value("order_id", -1));
  if (event.name == "order") return "order " + order_id;
  if (event.name == "item") {
    return "item " + order_id + " " + std::to_string(data.value("item_id", -1)) + " " +
           data.value("status", "");
  }
  if (event.name == "order_status") return "order_status " + order_id + " " + data.value("status", "");
  if (event.name == "recall") return "recall " + order_id;
  if (event.name == "void") return "void " + order_id;
  return "unexpected " + event.name;
}

}  // namespace TestSupport
