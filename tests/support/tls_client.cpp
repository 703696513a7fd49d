/*
 * Sends HTTP/1.1 requests over one TLS connection to loopback and parses the answers, checking the
 * server's certificate on the way. A request opens the connection when none is held, writes the
 * whole text, then reads until the blank line after the headers and on to the announced body
 * length. The held connection is the shared state: it stays for the next request after a success
 * and is dropped after a failure, so that a half-read answer never runs into the next one.
 */
#include "tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>

namespace TestSupport {

struct TlsClient::Tls {
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  // The SSL object goes before its context, and the socket is closed here because SSL_set_fd
  // leaves its ownership with the caller. The checks matter since connect() may stop with only
  // some of the three made.
  ~Tls() {
    if (ssl != nullptr) SSL_free(ssl);
    if (context != nullptr) SSL_CTX_free(context);
    if (fd >= 0) ::close(fd);
  }
};

TlsClient::TlsClient(int port, std::string ca_file, Seconds timeout)
    : port_(port), ca_file_(std::move(ca_file)), timeout_(timeout) {}

// Defined here because unique_ptr needs the complete Tls to delete it, and the header only
// declares it.
TlsClient::~TlsClient() = default;

namespace {

std::string openssl_error(const char* what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

// Waits until fd is readable (or writable) within the timeout.
bool wait_for(int fd, bool write, Seconds timeout) {
  pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  return ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())) > 0;
}

}  // namespace

// Leaves a half-built tls_ behind on failure. The caller has to reset it, or the next request
// would take it for an open connection.
bool TlsClient::connect() {
  tls_ = std::make_unique<Tls>();
  tls_->context = SSL_CTX_new(TLS_client_method());
  if (tls_->context == nullptr || SSL_CTX_load_verify_locations(tls_->context, ca_file_.c_str(), nullptr) != 1) {
    error_ = openssl_error("certificate file");
    return false;
  }
  // Without this a client completes the handshake whatever the certificate says.
  SSL_CTX_set_verify(tls_->context, SSL_VERIFY_PEER, nullptr);
  tls_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(tls_->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error_ = "connect failed";
    return false;
  }
  tls_->ssl = SSL_new(tls_->context);
  SSL_set_fd(tls_->ssl, tls_->fd);
  // Must precede SSL_connect: it makes the handshake also require that the certificate names this
  // IP address, not just that it chains to ca_file_.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls_->ssl), "127.0.0.1");
  // Blocking, bounded by the socket's timeouts.
  timeval tv{static_cast<time_t>(timeout_.count()), 0};
  ::setsockopt(tls_->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(tls_->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (SSL_connect(tls_->ssl) != 1) {
    error_ = openssl_error("handshake");
    return false;
  }
  return true;
}

bool TlsClient::read_more(std::string& in) {
  char chunk[16384];
  // Bytes already decrypted inside OpenSSL do not make the socket readable, so polling while some
  // are pending could wait for data that is already here.
  if (SSL_pending(tls_->ssl) == 0 && !wait_for(tls_->fd, false, timeout_)) {
    error_ = "read timed out";
    return false;
  }
  const int n = SSL_read(tls_->ssl, chunk, sizeof chunk);
  if (n <= 0) {
    error_ = "connection ended";
    return false;
  }
  in.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpResponse> TlsClient::request(const std::string& method, const std::string& target,
                                               const HttpHeaders& headers, const std::string& body) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!tls_ && !connect()) {
      tls_.reset();
      return std::nullopt;
    }
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    // A POST without a body still says Content-Length: 0, while a GET without one sends no such
    // header.
    if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    if (SSL_write(tls_->ssl, text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size())) {
      tls_.reset();  // the server closed the kept connection: once more on a new one
      continue;
    }
    std::string in;
    std::size_t end = std::string::npos;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(in)) {
        tls_.reset();
        // A write into a connection the server has closed can still succeed, and the end then
        // shows only here. With no byte received, the first attempt is repeated on a new
        // connection; after a partial answer it is not.
        if (in.empty() && attempt == 0) break;
        return std::nullopt;
      }
    }
    if (end == std::string::npos) continue;
    HttpResponse response;
    // In "HTTP/1.1 200 OK" nine characters precede the code, so this takes "200".
    response.status = std::atoi(in.substr(9, 3).c_str());
    std::size_t start = in.find("\r\n") + 2;
    // The last header's line break is the one found at end, so start then becomes end + 2 and the
    // loop stops.
    while (start < end) {
      const std::size_t line_end = in.find("\r\n", start);
      const std::string line = in.substr(start, line_end - start);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      // Lower case lets the lookups below find the header however the server spelled it.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      response.headers[name] = value;
      start = line_end + 2;
    }
    const std::size_t length = std::strtoul(response.header("content-length").c_str(), nullptr, 10);
    // The reads for the headers may have brought part of the body, or all of it; only the rest is
    // read below.
    response.body = in.substr(end + 4);
    while (response.body.size() < length) {
      if (!read_more(response.body)) {
        tls_.reset();
        return std::nullopt;
      }
    }
    if (response.header("connection") == "close") tls_.reset();
    return response;
  }
  return std::nullopt;
}

}  // namespace TestSupport
