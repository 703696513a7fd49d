#pragma once

#include <stdexcept>
#include <string>

// Base of every failure this system throws. what() returns the text given
// to the constructor, unchanged. Handlers select on the derived types.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& text) : std::runtime_error(text), text_(text) {}

  // The whole text, also past a NUL byte (what() stops at the first one);
  // texts can carry bytes that a peer sent.
  const std::string& get_text() const { return text_; }

 private:
  std::string text_;
};

// A line or an order text could not be decoded, or an order without items
// was to be encoded.
class InvalidMessage : public Exception {
 public:
  using Exception::Exception;
};

// A framed read or write failed, a listening socket could not be opened, or
// a connection could not be made.
class IOException : public Exception {
 public:
  using Exception::Exception;
};

// A peer sent a message that is not allowed at that point, or a reply of the
// wrong type.
class ProtocolError : public Exception {
 public:
  using Exception::Exception;
};

// A well-formed request that the order table refuses.
class SemanticError : public Exception {
 public:
  using Exception::Exception;
};
