#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The reading side of server-sent events (the text/event-stream format):
// the body of a stream, in pieces as they arrive, becomes events and
// comments. Plain value, not thread-safe.
namespace ClientSide {

struct SseItem {
  enum class Kind { EVENT, COMMENT };
  Kind kind = Kind::EVENT;
  std::string name;  // EVENT: its "event:" field, "message" when it has none
  std::string data;  // EVENT: its "data:" lines joined by '\n'; COMMENT: the text after ':'
};

// The largest event (or line) the parser holds before it gives up: room
// for the snapshot of a board of some 100,000 orders.
constexpr std::size_t kMaxSseEventBytes = 64u << 20;

class SseParser {
 public:
  explicit SseParser(std::size_t max_event_bytes = kMaxSseEventBytes);

  // Reads bytes, the next piece of the stream, and appends to out each
  // event and comment it completes, in order. Lines end with CR LF, LF or
  // CR (also when a piece ends between CR and LF); a field's value loses
  // one leading blank; an empty line ends an event, and an event without
  // data is dropped; "id:", "retry:" and unknown fields are ignored (a
  // reconnect starts over from a snapshot, not from an id). Throws
  // IOException "event larger than N bytes" once the event being read (its
  // fields so far and the current line) exceeds the limit; the parser is
  // then of no further use.
  void feed(std::string_view bytes, std::vector<SseItem>& out);

 private:
  void end_line(std::vector<SseItem>& out);
  void field(std::string_view name, std::string_view value);

  std::size_t max_bytes;
  std::string line;
  bool after_cr = false;      // the last byte was a CR: an LF next is part of that line end
  bool at_start = true;       // a byte order mark here is skipped
  std::size_t event_bytes = 0;  // of the fields of the event being read
  std::string name;
  std::string data;
  bool has_data = false;
};

}  // namespace ClientSide
