/*
 * Opens an HTTP or HTTPS connection to the server's event stream and turns the arriving bytes into
 * SseItems. The Connection constructor does all the blocking work: connect, TLS handshake,
 * request, response head and status check. Afterwards the caller waits on fd(), asks buffered()
 * about input that polling cannot show, and calls read(). Bytes pass from receive() through
 * take(), where the HTTP parser strips the framing into parser.body, and on through deliver() to
 * the SSE parser. StreamRefused marks a refusal treated as lasting, IOException other failures of
 * the connection or the answer.
 */
#include "web/event_stream_client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "beast_parser.h"
#include "client/client_session.h"
#include "io/unique_fd.h"
#include "util/escape.h"
#include "util/version.h"

namespace ClientSide {

namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;
using Clock = std::chrono::steady_clock;

// How much of a refusal's body is read for its reason.
constexpr std::size_t kRefusalBodyLimit = 4096;
// The longest reason taken from a body that is not the server's JSON.
constexpr std::size_t kReasonLimit = 200;
constexpr std::size_t kReadSize = 16384;  // a TLS record at most

// The answer as it is parsed: its status, its Content-Type, and the body
// bytes that the caller has not yet taken.
class ResponseParser : public http::basic_parser<false> {
 public:
  ResponseParser() {
    // Makes one put() go on from the header into the body, so body bytes that arrive along with
    // the head are parsed at once.
    eager(true);
    // A stream has no end. Not boost::none: Boost 1.74 then refuses every
    // Content-Length above 0 (it compares the length with the empty limit).
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  int status = 0;
  std::string content_type;
  std::string body;

 private:
  void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view, int, error_code&) override { status = code; }
  void on_field_impl(http::field name, string_view, string_view value, error_code&) override {
    if (name == http::field::content_type) content_type.assign(value.data(), value.size());
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  // Called for a body without chunked encoding; on_chunk_body_impl() below serves the chunked
  // kind. Both append to body, so the code after them need not know which was used.
  std::size_t on_body_impl(string_view piece, error_code&) override {
    body.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view piece, error_code&) override {
    body.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_finish_impl(error_code&) override {}
};

// Ignores case and allows parameters: "Text/Event-Stream; charset=utf-8" passes, while
// "text/event-streams" fails because the character after the match must be ';' or a space.
bool is_event_stream(std::string type) {
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string wanted = "text/event-stream";
  return type.compare(0, wanted.size(), wanted) == 0 &&
         (type.size() == wanted.size() || type[wanted.size()] == ';' ||
          type[wanted.size()] == ' ');
}

// What a refusal's body says: the server's {"error":"..."}, else its first
// line, escaped and cut; "" for none.
std::string refusal_reason(const std::string& body) {
  try {
    // Throws for a body that is not JSON. Valid JSON without a string "error" does not throw, and
    // also ends at the first-line rule below.
    const auto value = nlohmann::json::parse(body);
    if (value.is_object() && value.contains("error") && value["error"].is_string()) {
      return Util::escape(value["error"].get<std::string>());
    }
  } catch (const nlohmann::json::exception&) {
    // Not the server's JSON: a proxy's or another server's page.
  }
  return Util::escape_cut(body.substr(0, body.find_first_of("\r\n")), kReasonLimit);
}

bool is_ip_address(const std::string& host) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// Limits each single receive and send on the blocking socket, the TLS handshake's included. For
// 1500 ms, tv_sec is 1 and tv_usec is 500000. A timeout of 0 would mean no limit at all.
void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    throw IOException("could not set the socket's time-outs");
  }
}

}  // namespace

// The state of one attempt, from socket to parsed events. tls is declared after socket and so is
// destroyed before it, while the descriptor is still open.
struct EventStreamClient::Connection {
  Connection(const WebUrl& url, const TlsTrust* trust, std::chrono::milliseconds timeout);

  void start_tls(const WebUrl& url, const TlsTrust& trust);
  void read_head(Clock::time_point deadline);
  void check_answer(Clock::time_point deadline);
  void wait_readable(Clock::time_point deadline);
  // Reads once into buffer: the byte count, 0 when the peer has closed, -1
  // when interrupted by a signal. Throws IOException.
  long receive(char* buffer, std::size_t size);
  void send_all(const std::string& text);
  // Parses the bytes; the body's bytes land in parser.body.
  void take(const char* bytes, std::size_t size);
  void deliver(std::vector<SseItem>& out);
  [[noreturn]] void fail_closed();

  struct FreeSsl {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  UniqueFd socket;
  // A member that frees itself: when the constructor throws (an untrusted
  // certificate, a refused stream) no destructor of Connection runs, and a
  // bare pointer would keep the session and its context's reference.
  std::unique_ptr<SSL, FreeSsl> tls;
  ResponseParser parser;
  std::string unparsed;
  SseParser events;
  std::vector<SseItem> ready;  // parsed with the head
  bool ended = false;          // the body is complete: the stream is over
};

EventStreamClient::Connection::Connection(const WebUrl& url, const TlsTrust* trust,
                                          std::chrono::milliseconds timeout)
    : socket(connect_to_server(url.host, url.port)) {
  // Taken after the connect, so connecting does not use up the time. The handshake does count
  // against it, but the deadline itself is checked only in wait_readable(), while the answer is
  // read.
  const auto deadline = Clock::now() + timeout;
  set_timeouts(socket.get(), timeout);
  if (url.tls) {
    if (!trust) throw Exception("an https URL needs the trusted certificates");
    start_tls(url, *trust);
  }
  send_all("GET " + url.prefix + "/api/events HTTP/1.1\r\nHost: " + url.authority() +
           "\r\nAccept: text/event-stream\r\nCache-Control: no-store\r\n"
           "User-Agent: orderboard-display/" +
           kOrderboardVersion + "\r\n\r\n");
  read_head(deadline);
  check_answer(deadline);
  // Events may have come in the same read as the head. They are off the socket already, so polling
  // would not report them; ready keeps them for the first read().
  deliver(ready);
}

void EventStreamClient::Connection::start_tls(const WebUrl& url, const TlsTrust& trust) {
  // OpenSSL's error queue belongs to the thread and may hold older entries, which would otherwise
  // show up in last_tls_error().
  ERR_clear_error();
  tls.reset(SSL_new(trust.context()));
  if (!tls || SSL_set_fd(tls.get(), socket.get()) != 1) {
    throw IOException("cannot set up TLS: " + last_tls_error());
  }
  // The certificate must name the host: its address for an address (no
  // SNI then), else its name.
  const bool named = !is_ip_address(url.host);
  // Must be set before SSL_connect(), which checks the certificate against it during the
  // handshake.
  const bool expected =
      named ? SSL_set_tlsext_host_name(tls.get(), url.host.c_str()) == 1 &&
                  SSL_set1_host(tls.get(), url.host.c_str()) == 1
            : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls.get()), url.host.c_str()) == 1;
  if (!expected) throw IOException("cannot set up TLS for " + url.host + ": " + last_tls_error());
  if (SSL_connect(tls.get()) == 1) return;
  // Tells a certificate that failed verification, which is refused as lasting, from other
  // handshake failures, which become an IOException.
  const long verified = SSL_get_verify_result(tls.get());
  if (verified != X509_V_OK) {
    ERR_clear_error();
    throw StreamRefused("certificate of " + url.authority() +
                        " not trusted: " + X509_verify_cert_error_string(verified));
  }
  const std::string why = last_tls_error();
  throw IOException("TLS handshake with " + url.authority() +
                    " failed: " + (why.empty() ? std::string(std::strerror(errno)) : why));
}

void EventStreamClient::Connection::wait_readable(Clock::time_point deadline) {
  // Bytes that OpenSSL has already decrypted no longer make the socket readable, so poll() could
  // wait for input that is already here.
  if (tls && SSL_pending(tls.get()) > 0) return;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd entry{socket.get(), POLLIN, 0};
  // A deadline that has passed gives a wait of 0, so data already there is still accepted. The
  // clamp matters because poll() takes a negative value as no time limit.
  const int ready_count = poll(&entry, 1, static_cast<int>(std::max<long long>(0, left)));
  if (ready_count == 0) throw IOException("no answer from server");
  // A stop signal: the caller looks at it once this attempt has failed.
  if (ready_count < 0) throw IOException(errno == EINTR ? "interrupted" : std::strerror(errno));
}

void EventStreamClient::Connection::read_head(Clock::time_point deadline) {
  char buffer[kReadSize];
  while (!parser.is_header_done()) {
    wait_readable(deadline);
    const long n = receive(buffer, sizeof buffer);
    // A signal ends the attempt here, whereas read() merely returns false for it, since by then
    // the stream is established.
    if (n < 0) throw IOException("interrupted");
    if (n == 0) throw IOException("connection closed by server before its answer");
    take(buffer, static_cast<std::size_t>(n));
  }
}

void EventStreamClient::Connection::check_answer(Clock::time_point deadline) {
  const int status = parser.status;
  if (status == 200) {
    if (is_event_stream(parser.content_type)) return;
    throw StreamRefused(parser.content_type.empty()
                            ? "not an event stream: the answer has no Content-Type"
                            : "not an event stream: the answer is " +
                                  Util::escape_cut(parser.content_type, kReasonLimit));
  }
  // The reason is in the body, if it comes soon.
  char buffer[kReadSize];
  try {
    // The limit is checked between reads, so the body can exceed it by what one more read brings.
    while (!parser.is_done() && parser.body.size() < kRefusalBodyLimit) {
      wait_readable(deadline);
      const long n = receive(buffer, sizeof buffer);
      // A close or a signal ends the search for a reason; what has arrived by then is used.
      if (n <= 0) break;
      take(buffer, static_cast<std::size_t>(n));
    }
  } catch (const IOException&) {
    // The status alone says enough.
  }
  const std::string reason = refusal_reason(parser.body);
  const std::string text =
      "server answered " + std::to_string(status) + (reason.empty() ? "" : ": " + reason);
  // 401 and 404 are lasting and give StreamRefused. 408 and 429 are exempt, and they give
  // IOException like 302 or 503.
  const bool lasting = status >= 400 && status < 500 && status != 408 && status != 429;
  if (lasting) throw StreamRefused(text);
  throw IOException(text);
}

long EventStreamClient::Connection::receive(char* buffer, std::size_t size) {
  if (!tls) {
    const ssize_t n = ::recv(socket.get(), buffer, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) return -1;
    // With SO_RCVTIMEO set, a blocking recv() reports its time-out this way.
    if (errno == EAGAIN || errno == EWOULDBLOCK) throw IOException("no answer from server");
    throw IOException(std::string("could not read from server: ") + std::strerror(errno));
  }
  ERR_clear_error();
  // errno is read after SSL_read(), and an EINTR left by an earlier call would pass for a signal
  // now.
  errno = 0;
  const int n = SSL_read(tls.get(), buffer, static_cast<int>(size));
  if (n > 0) return n;
  switch (SSL_get_error(tls.get(), n)) {
    case SSL_ERROR_ZERO_RETURN:
      // The peer closed the TLS session properly, which counts as the same end as recv() returning
      // 0.
      return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // A blocking socket: a signal, or the rest of a record did not come.
      if (errno == EINTR) return -1;
      throw IOException("no answer from server");
    default: {
      const std::string why = last_tls_error();
      throw IOException("could not read from server: " +
                        (why.empty() ? std::string(std::strerror(errno)) : why));
    }
  }
}

void EventStreamClient::Connection::send_all(const std::string& text) {
  std::size_t sent = 0;
  // A send may take only part of the text, so each round continues at sent.
  while (sent < text.size()) {
    long n;
    if (tls) {
      ERR_clear_error();
      n = SSL_write(tls.get(), text.data() + sent, static_cast<int>(text.size() - sent));
      if (n <= 0) throw IOException("could not write to server: " + last_tls_error());
    } else {
      // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE.
      n = ::send(socket.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw IOException(std::string("could not write to server: ") + std::strerror(errno));
    }
    sent += static_cast<std::size_t>(n);
  }
}

// Input the parser cannot use yet stays in unparsed. If a read ends in the middle of a header
// line, that part waits and is parsed again together with the next bytes.
void EventStreamClient::Connection::take(const char* bytes, std::size_t size) {
  unparsed.append(bytes, size);
  std::size_t used = 0;
  while (used < unparsed.size() && !parser.is_done()) {
    error_code ec;
    const std::size_t n =
        parser.put(boost::asio::const_buffer(unparsed.data() + used, unparsed.size() - used), ec);
    used += n;
    // Not a failure: the parser wants more than has arrived, so the rest is kept for the next
    // call.
    if (ec == http::error::need_more) break;
    if (ec) throw IOException("malformed answer from server: " + ec.message());
    if (n == 0) break;
  }
  unparsed.erase(0, used);
  // Holds only for a body whose framing marks its end, such as a last chunk. Events in that final
  // piece are still delivered; the read() after that reports the end.
  if (parser.is_done()) ended = true;
}

void EventStreamClient::Connection::deliver(std::vector<SseItem>& out) {
  if (parser.body.empty()) return;
  // The SSE parser keeps a half-received event itself, so body can be emptied after each feed.
  events.feed(parser.body, out);
  parser.body.clear();
}

void EventStreamClient::Connection::fail_closed() {
  error_code ec;
  // Tells the parser that no more input will come. A body that runs until the close is thereby
  // complete, while one cut short of its length or last chunk sets ec and is reported as a lost
  // connection.
  if (!parser.is_done()) parser.put_eof(ec);
  throw IOException(parser.is_done() && !ec ? "event stream ended by server"
                                            : "connection closed by server");
}

EventStreamClient::EventStreamClient(const WebUrl& url, const TlsTrust* trust,
                                     std::chrono::milliseconds timeout)
    : connection(std::make_unique<Connection>(url, trust, timeout)) {}

EventStreamClient::~EventStreamClient() = default;

int EventStreamClient::fd() const {
  return connection->socket.get();
}

// Ask this before waiting on fd(): events kept from the head, a finished stream and decrypted TLS
// bytes all need a read() that the socket may never signal.
bool EventStreamClient::buffered() const {
  return !connection->ready.empty() || connection->ended ||
         (connection->tls && SSL_pending(connection->tls.get()) > 0);
}

// Returns false when there was nothing to read. True means progress, not necessarily an item: a
// piece of an event adds nothing to out until the rest arrives.
bool EventStreamClient::read(std::vector<SseItem>& out) {
  Connection& c = *connection;
  if (!c.ready.empty()) {
    std::move(c.ready.begin(), c.ready.end(), std::back_inserter(out));
    c.ready.clear();
    return true;
  }
  // Comes after ready is emptied, so a stream that was complete with its head still gives up its
  // events first.
  if (c.ended) throw IOException("event stream ended by server");
  if (!(c.tls && SSL_pending(c.tls.get()) > 0)) {
    pollfd entry{c.socket.get(), POLLIN, 0};
    // A wait of 0 only looks, so an idle stream does not hold up the caller.
    if (poll(&entry, 1, 0) <= 0) return false;
  }
  char buffer[kReadSize];
  const long n = c.receive(buffer, sizeof buffer);
  if (n < 0) return false;
  // Does not return: it throws one of two IOExceptions.
  if (n == 0) c.fail_closed();
  c.take(buffer, static_cast<std::size_t>(n));
  c.deliver(out);
  return true;
}

}  // namespace ClientSide
