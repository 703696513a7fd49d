#pragma once

#include <stdexcept>

// The web side cannot serve: what() says why, for an "Error: " line.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The certificate or key of HTTPS cannot be used; what() names the
// settings.
class HttpsError : public HttpError {
 public:
  using HttpError::HttpError;
};
