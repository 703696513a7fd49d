#pragma once

#include <stdexcept>
#include <string>

// Base of the failures of the protocol and of a connection: a message that
// cannot be decoded, a read or write that failed, a peer breaking the
// protocol. A connection's handler catches this base and selects on the
// derived types. what() returns the text given to the constructor,
// unchanged. The other libraries' failures (settings, the store, reports,
// NATS, the HTTP side) are std::runtime_errors of their own, caught where
// they can be acted on; the connection thread still reports anything that
// escapes its session.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& text) : std::runtime_error(text), text_(text) {}

  // A text that quotes bytes a peer sent: the whole text is before + peer +
  // after, and the quoted part stays known, so that a log can leave it out
  // or cut it (a first frame may be a password typed in the wrong place).
  struct PeerText {
    std::string before;
    std::string peer;
    std::string after;
  };
  explicit Exception(const PeerText& parts)
      : Exception(parts.before + parts.peer + parts.after) {
    peer_text_ = parts.peer;
    before_ = parts.before;
    after_ = parts.after;
    has_peer_text_ = true;
  }

  // The whole text, also past a NUL byte (what() stops at the first one);
  // texts can carry bytes that a peer sent.
  const std::string& get_text() const { return text_; }

  // Whether the text quotes peer bytes, and those bytes ("" if none).
  bool has_peer_text() const { return has_peer_text_; }
  const std::string& get_peer_text() const { return peer_text_; }
  // The text with the quoted peer bytes replaced by replacement (the text
  // itself when it quotes none).
  std::string text_with_peer(const std::string& replacement) const {
    return has_peer_text_ ? before_ + replacement + after_ : text_;
  }

 private:
  std::string text_;
  std::string peer_text_;
  std::string before_;
  std::string after_;
  bool has_peer_text_ = false;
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

// A timed framed read whose deadline passed before its frame was whole:
// callers that wait for an answer tell this apart from a broken link.
class FrameTimeout : public IOException {
 public:
  using IOException::IOException;
};

// A peer sent a message that is not allowed at that point, or a reply of the
// wrong type.
class ProtocolError : public Exception {
 public:
  using Exception::Exception;
};
