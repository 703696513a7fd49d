#pragma once

// An HTTPS client for tests of the server's web side: OpenSSL directly,
// the server's certificate checked against the test's own (and its IP
// address), requests and responses written and parsed by hand so that a
// test also checks what the server puts on the wire. Every wait is bounded.

#include <memory>
#include <optional>
#include <string>

#include "http_client.h"

namespace TestSupport {

// One kept-alive TLS connection to 127.0.0.1:port, made at the first
// request (and again after the server closed it). Not thread-safe.
class TlsClient {
 public:
  TlsClient(int port, std::string ca_file, Seconds timeout = Seconds(5));
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // The whole response (by Content-Length), or nullopt when the handshake,
  // the certificate check, the write or the read failed; error() says which.
  std::optional<HttpResponse> request(const std::string& method, const std::string& target,
                                      const HttpHeaders& headers = {}, const std::string& body = "");
  std::optional<HttpResponse> get(const std::string& target) { return request("GET", target); }
  const std::string& error() const { return error_; }

 private:
  struct Tls;
  bool connect();
  bool read_more(std::string& in);

  const int port_;
  const std::string ca_file_;
  const Seconds timeout_;
  std::unique_ptr<Tls> tls_;
  std::string error_;
};

}  // namespace TestSupport
