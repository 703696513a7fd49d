#include "web/tls_trust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "exceptions.h"

namespace ClientSide {

std::string last_tls_error() {
  std::string text;
  for (unsigned long code; (code = ERR_get_error()) != 0;) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    // The reason alone, not OpenSSL's "error:0A000086:SSL routines::"
    // prefix; the last error is the closest to the cause.
    const char* reason = ERR_reason_error_string(code);
    text = reason ? reason : line;
  }
  return text;
}

TlsTrust::TlsTrust(const std::string& ca_file, const std::string& setting) {
  // OpenSSL's own text for a missing file is "system lib": say why.
  if (!ca_file.empty()) {
    std::FILE* file = std::fopen(ca_file.c_str(), "re");
    if (!file) throw Exception(setting + ": cannot load " + ca_file + ": " + std::strerror(errno));
    std::fclose(file);
  }
  context_ = SSL_CTX_new(TLS_client_method());
  if (!context_) throw Exception("cannot set up TLS: " + last_tls_error());
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  // A stream ends only by failing; its own framing tells a cut one.
  SSL_CTX_set_options(context_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  const bool loaded = ca_file.empty()
                          ? SSL_CTX_set_default_verify_paths(context_) == 1
                          : SSL_CTX_load_verify_locations(context_, ca_file.c_str(), nullptr) == 1;
  if (!loaded) {
    const std::string why = last_tls_error();
    SSL_CTX_free(context_);
    context_ = nullptr;
    throw Exception(ca_file.empty() ? "cannot load the system's trusted certificates: " + why
                                    : setting + ": cannot load " + ca_file + ": " + why);
  }
}

TlsTrust::~TlsTrust() {
  SSL_CTX_free(context_);
}

}  // namespace ClientSide
