#pragma once

#include <string>

// OpenSSL's context, kept out of this header.
struct ssl_ctx_st;

namespace ClientSide {

// The certificates a client trusts when it reaches a server over HTTPS,
// and its TLS rules (TLS 1.2 or later, the peer's certificate checked).
// Made once per program; its context may serve several connections one
// after the other. Not copied; not for use by several threads at once.
class TlsTrust {
 public:
  // The system's trusted certificates when ca_file is "", else those of
  // ca_file (PEM) alone. Throws Exception "SETTING: cannot load FILE: why"
  // when the file does not load (setting names where it came from).
  TlsTrust(const std::string& ca_file, const std::string& setting);
  ~TlsTrust();
  TlsTrust(const TlsTrust&) = delete;
  TlsTrust& operator=(const TlsTrust&) = delete;

  // Owned by this object.
  ssl_ctx_st* context() const { return context_; }

 private:
  ssl_ctx_st* context_ = nullptr;
};

// The last OpenSSL error of this thread as text ("" when there is none);
// clears the thread's error queue.
std::string last_tls_error();

}  // namespace ClientSide
