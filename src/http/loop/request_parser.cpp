/*
 * Turns the events of Beast's HTTP/1 parser into an HttpRequest while holding the message to the
 * configured limits. The request line fills method, target, path and query, header fields are
 * appended in order, and body bytes gather in request_.body, whether they came plain or in chunks.
 * A limit check that fails here goes through refuse(), which leaves a status for refusal() to
 * return. header_done_ divides header fields from trailers, which are counted but not kept.
 */
#include "request_parser.h"

#include <strings.h>

#include <cstring>

#include "beast.h"

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {

bool same_text(string_view a, const char* b) {
  return a.size() == std::strlen(b) && ::strncasecmp(a.data(), b, a.size()) == 0;
}

}  // namespace

RequestParser::RequestParser(const RequestLimits& limits) : limits_(limits) {
  header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
  body_limit(static_cast<std::uint64_t>(limits_.body_bytes));
  eager(true);
}

// bad_value only makes put() stop with an error; the status travels in refusal_, which is why
// refusal() looks there before it looks at the error.
void RequestParser::refuse(int status, error_code& ec) {
  refusal_ = status;
  ec = http::error::bad_value;
}

int RequestParser::refusal(const error_code& error) const {
  if (refusal_ != 0) return refusal_;
  if (error == http::error::header_limit) return 431;
  if (error == http::error::body_limit) return 413;
  return 400;
}

bool RequestParser::request_line_too_long(const char* data, std::size_t size) const {
  if (request_line_done_) return false;
  // The method and version around the target: "OPTIONS " and " HTTP/1.1".
  const std::size_t most = limits_.url_bytes + 32;
  // With the default limit of 4096, most is 4128: a buffer of 4129 bytes with no line feed in its
  // first 4128 is too long, while one of 4128 may still be completed.
  if (size <= most) return false;
  return string_view(data, most).find('\n') == string_view::npos;
}

void RequestParser::on_request_impl(http::verb, string_view method_text, string_view target, int version,
                                    error_code& ec) {
  if (target.size() > limits_.url_bytes) return refuse(414, ec);
  version_ = version;
  request_line_done_ = true;
  request_.method = std::string(method_text);
  request_.target = std::string(target);
  const std::size_t question = target.find('?');
  // Without a question mark, question is npos and substr takes the whole target; "/a?b=1" gives
  // the path "/a" and the query "b=1".
  request_.path = std::string(target.substr(0, question));
  request_.query = question == string_view::npos ? "" : std::string(target.substr(question + 1));
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = http::error::bad_version; }

void RequestParser::on_field_impl(http::field name, string_view name_text, string_view value, error_code& ec) {
  if (header_done_) {
    // A trailer: its bytes count as body.
    trailer_bytes_ += name_text.size() + value.size() + 4;
    if (request_.body.size() + trailer_bytes_ > limits_.body_bytes) return refuse(413, ec);
    return;
  }
  if (++lines_ > limits_.header_lines) return refuse(431, ec);
  if (name == http::field::content_length) {
    // Beast refuses differing lengths; a repeated equal one is refused
    // here, with everything else that makes the body's end ambiguous.
    if (saw_length_ || saw_encoding_) return refuse(400, ec);
    saw_length_ = true;
  } else if (name == http::field::transfer_encoding) {
    if (saw_length_ || saw_encoding_) return refuse(400, ec);
    saw_encoding_ = true;
  } else if (name == http::field::expect && same_text(value, "100-continue")) {
    expects_continue_ = true;
  }
  request_.headers.emplace_back(std::string(name_text), std::string(value));
}

void RequestParser::on_header_impl(error_code&) { header_done_ = true; }

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) {
  if (length && *length > limits_.body_bytes) return refuse(413, ec);
  // The check above must come first: the length is only what the client announced, and this
  // reserves memory for it.
  if (length) request_.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestParser::take_body(string_view body, error_code& ec) {
  if (request_.body.size() + body.size() > limits_.body_bytes) {
    refuse(413, ec);
    return 0;
  }
  request_.body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) { return take_body(body, ec); }

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) {
  // take_body never lets the body grow past the limit, so the subtraction cannot wrap. A chunk is
  // refused by its announced size, before its bytes are taken.
  if (size > limits_.body_bytes - request_.body.size()) refuse(413, ec);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return take_body(body, ec);
}

void RequestParser::on_finish_impl(error_code&) {}
