/*
 * Holds what a request and a reply are made of: header lookup without regard to case, decoding of
 * query parameters, and a body built from pieces. A BodyPiece points at bytes and, unless they are
 * static, holds a handle that keeps them alive until the piece is gone. Large texts can thus go to
 * many connections without being copied.
 */
#include "http/http_message.h"

#include <strings.h>

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX and '+' decoded; a '%' without two hex digits stays as it is.
std::string decode_component(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%41" is 4 * 16 + 1 = 65, the letter 'A'.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Gives the first field of that name. An absent header and an empty one both give "", so
// has_header() is needed to tell them apart.
std::string HttpRequest::header(const std::string& name) const {
  for (const auto& [field, value] : headers) {
    if (::strcasecmp(field.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

bool HttpRequest::has_header(const std::string& name) const {
  for (const auto& field : headers) {
    if (::strcasecmp(field.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

// The first match wins. For "a=1&b", asking for "b" gives an empty string and asking for "c" gives
// nullopt.
std::optional<std::string> HttpRequest::parameter(const std::string& name) const {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const std::size_t equals = pair.find('=');
    const std::string key = decode_component(pair.substr(0, equals));
    if (!pair.empty() && key == name) {
      return equals == std::string::npos ? std::string() : decode_component(pair.substr(equals + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Keeps no handle, so the bytes must outlive every reply that sends them.
BodyPiece BodyPiece::of_static(const void* data, std::size_t size) {
  BodyPiece piece;
  piece.data = static_cast<const char*>(data);
  piece.size = size;
  return piece;
}

// The string is moved to its shared place before its address is taken, as moving a short string
// afterwards would leave data pointing at the old one.
BodyPiece BodyPiece::of_owned(std::string text) {
  BodyPiece piece = of_shared(std::make_shared<const std::string>(std::move(text)));
  piece.kind = Kind::kOwned;
  return piece;
}

BodyPiece BodyPiece::of_shared(std::shared_ptr<const std::string> text) {
  BodyPiece piece;
  piece.kind = Kind::kShared;
  // data and size are read before text is moved into keep, which leaves text null.
  piece.data = text->data();
  piece.size = text->size();
  piece.keep = std::move(text);
  return piece;
}

BodyPiece BodyPiece::of_board(std::shared_ptr<const SharedText> board) {
  BodyPiece piece;
  piece.kind = Kind::kBoard;
  piece.data = board->text.data();
  piece.size = board->text.size();
  piece.keep = std::move(board);
  return piece;
}

bool BodyPiece::exclusive() const {
  switch (kind) {
    case Kind::kOwned:
      return true;
    case Kind::kBoard:
      // Read afresh on each call, because a board's encoding can be superseded while it is being
      // sent. The cast relies on of_board() being what sets kBoard.
      return static_cast<const SharedText*>(keep.get())->superseded.load(std::memory_order_relaxed);
    case Kind::kStatic:
    case Kind::kShared:
      return false;
  }
  return false;
}

// Replaces the first field of that name whatever its case, so setting a header twice does not send
// it twice.
void HttpReply::set_header(const std::string& name, const std::string& value) {
  for (auto& field : headers) {
    if (::strcasecmp(field.first.c_str(), name.c_str()) == 0) {
      field.second = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

void HttpReply::set_text(std::string text, std::string type) {
  content_type = std::move(type);
  body.clear();
  body.push_back(BodyPiece::of_owned(std::move(text)));
}

std::size_t HttpReply::body_size() const {
  std::size_t size = 0;
  for (const auto& piece : body) size += piece.size;
  return size;
}
