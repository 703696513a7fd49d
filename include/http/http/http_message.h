#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "feed/fan_out.h"

// One request and its reply as the web side's handlers see them, free of
// the transport that parsed and writes them: the loop (src/http/loop)
// turns bytes into an HttpRequest and an HttpReply back into bytes.

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // as sent: path and query
  std::string path;    // the target up to '?'
  std::string query;   // after '?', or ""
  HttpFields headers;  // in the order sent, names as sent
  std::string body;    // decoded (chunks joined)
  std::string peer_address;  // an IPv4 peer on an IPv6 socket as its IPv4 address
  unsigned short peer_port = 0;

  // The first value of a header (name in any case), or "".
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
  // The percent-decoded value of the first query parameter of that name
  // ('+' is a space), or nullopt when the query has none.
  std::optional<std::string> parameter(const std::string& name) const;
};

// Text shared by every reply that sends it (the encoded board, an event),
// never changed once made. superseded turns true when a newer state has
// replaced it: a reader that still holds it is then the only one keeping
// it alive, and its unsent bytes count against that reader's write limit.
struct SharedText {
  explicit SharedText(std::string content) : text(std::move(content)) {}
  const std::string text;
  mutable std::atomic<bool> superseded{false};
};

// A part of a reply's body, and what keeps its bytes alive.
struct BodyPiece {
  enum class Kind {
    kStatic,  // lives for the whole program (the built-in page files)
    kOwned,   // this reply's own text
    kShared,  // text that other replies share (an event), bounded by their own limits
    kBoard,   // the encoded board, shared until superseded
  };
  Kind kind = Kind::kStatic;
  std::shared_ptr<const void> keep;  // empty for static data
  const char* data = nullptr;
  std::size_t size = 0;

  static BodyPiece of_static(const void* data, std::size_t size);
  static BodyPiece of_owned(std::string text);
  static BodyPiece of_shared(std::shared_ptr<const std::string> text);
  static BodyPiece of_board(std::shared_ptr<const SharedText> board);
  // Bytes that only this reply keeps alive: its own text, or a board that
  // a newer one has replaced.
  bool exclusive() const;
};

class EventFeed;

// What a handler answers. Security headers, Content-Length and the
// connection's own headers are added by the transport.
struct HttpReply {
  int status = 200;
  HttpFields headers;
  std::string content_type;
  std::vector<BodyPiece> body;
  // Set: the reply is an event stream; the head goes out chunked and then
  // whatever the feed produces, for as long as the connection lasts.
  std::shared_ptr<EventFeed> stream;
  // Made once the reply has been handed to the socket: the subscribers
  // of the change this request made hear of it after its writer.
  HeldRelease release_after;

  void set_header(const std::string& name, const std::string& value);
  void set_text(std::string text, std::string type);
  std::size_t body_size() const;
};

// The producer behind one event stream, driven by the connection that
// serves it, on that connection's loop thread (start may be called from it
// too; wake, given to start, may be called from any thread).
class EventFeed {
 public:
  virtual ~EventFeed() = default;
  enum class Next {
    kPieces,  // out holds the next bytes to write
    kNothing,  // nothing now; wake comes when there is
    kEnd,      // the stream is over (cut off or closed): close the connection
  };
  // Once, before any poll: wake() is to be called (from any thread) when
  // poll has something after it returned kNothing.
  virtual void start(std::function<void()> wake) = 0;
  virtual Next poll(std::vector<BodyPiece>& out) = 0;
  // A line that says the stream is alive, for a quiet interval.
  virtual std::string heartbeat() = 0;
  // The connection is gone because the browser did not take a write in
  // time (for the diagnostics).
  virtual void write_timed_out() = 0;
};
