/*
 * Turns an event stream, given in pieces of any size, into SseItems. feed() cuts the bytes into
 * lines, end_line() interprets each finished one, and field() collects the name and data that a
 * blank line then releases as one event. The unfinished line and event survive between calls, so a
 * parser serves one stream, fed in order from its start.
 */
#include "web/sse_parser.h"

#include "exceptions.h"

namespace ClientSide {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

SseParser::SseParser(std::size_t max_event_bytes) : max_bytes(max_event_bytes) {}

void SseParser::feed(std::string_view bytes, std::vector<SseItem>& out) {
  for (std::size_t i = 0; i < bytes.size();) {
    const char c = bytes[i];
    // The '\r' has already ended the line, perhaps in an earlier piece. Counting this '\n' too
    // would add a blank line and release the event early.
    if (c == '\n' && after_cr) {
      after_cr = false;
      ++i;
      continue;
    }
    after_cr = false;
    if (c == '\r' || c == '\n') {
      after_cr = c == '\r';
      end_line(out);
      ++i;
      continue;
    }
    // The rest of the line in this piece at once.
    std::size_t end = bytes.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = bytes.size();
    // With a limit of 10, a finished "data:abcd" counts 9, so the next line may hold one byte;
    // line ends are not counted.
    if (event_bytes + line.size() + (end - i) > max_bytes) {
      throw IOException("event larger than " + std::to_string(max_bytes) + " bytes");
    }
    line.append(bytes.data() + i, end - i);
    i = end;
  }
}

void SseParser::end_line(std::vector<SseItem>& out) {
  std::string_view text = line;
  if (at_start) {
    at_start = false;
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
      text.remove_prefix(kByteOrderMark.size());
    }
  }
  if (text.empty()) {
    // Without a data line nothing is released and the name is dropped; an empty "data:" is enough
    // for an event.
    if (has_data) {
      SseItem item;
      item.name = name.empty() ? "message" : name;
      item.data = std::move(data);
      out.push_back(std::move(item));
    }
    name.clear();
    data.clear();
    has_data = false;
    event_bytes = 0;
  } else if (text[0] == ':') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == ' ') text.remove_prefix(1);
    out.push_back(SseItem{SseItem::Kind::COMMENT, "", std::string(text)});
  } else {
    const std::size_t colon = text.find(':');
    std::string_view value;
    if (colon != std::string_view::npos) {
      value = text.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    }
    field(text.substr(0, colon), value);
    event_bytes += text.size();
  }
  line.clear();
}

void SseParser::field(std::string_view field_name, std::string_view value) {
  if (field_name == "event") {
    name = value;
  } else if (field_name == "data") {
    // "data: a" and "data: b" give "a\nb". Fields other than these two are ignored.
    if (has_data) data += '\n';
    data += value;
    has_data = true;
  }
}

}  // namespace ClientSide
