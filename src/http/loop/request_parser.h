#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "beast.h"

#include "http/http_message.h"

// The limits a request must keep (the ORDERBOARD_HTTP_* settings).
struct RequestLimits {
  std::size_t header_bytes = 16 * 1024;  // request line and header fields
  std::size_t header_lines = 64;
  std::size_t body_bytes = 64 * 1024;    // decoded body, chunked trailers included
  std::size_t url_bytes = 4 * 1024;
};

// Beast's HTTP/1 request parser with our limits, filling an HttpRequest.
// One object per request. When put() fails, refusal() is the status to
// answer with (400, 413, 414 or 431) before closing the connection. Not
// thread-safe (one connection's).
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(const RequestLimits& limits);

  // The status for the error the last put() returned.
  int refusal(const boost::beast::error_code& error) const;
  // The parser needs more and buffered bytes cannot be a request line
  // within the URL limit (no line end yet): 414 without waiting for more.
  bool request_line_too_long(const char* data, std::size_t size) const;
  // Whether the header said "Expect: 100-continue".
  bool expects_continue() const { return expects_continue_; }

  HttpRequest& request() { return request_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version() const { return version_; }

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_text,
                       boost::beast::string_view target, int version, boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_text,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;

  // Refuses with status: the error put() returns.
  void refuse(int status, boost::beast::error_code& ec);
  std::size_t take_body(boost::beast::string_view body, boost::beast::error_code& ec);

  const RequestLimits limits_;
  HttpRequest request_;
  std::size_t lines_ = 0;
  std::size_t trailer_bytes_ = 0;
  bool header_done_ = false;
  bool request_line_done_ = false;  // Beast has taken it from the buffer
  bool saw_length_ = false;
  bool saw_encoding_ = false;
  bool expects_continue_ = false;
  int refusal_ = 0;  // set by refuse()
  int version_ = 11;
};
