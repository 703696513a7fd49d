/*
 * Turns the bytes meant for a receipt printer back into tickets that a test can compare. The
 * decoder takes one command or character at a time: ESC @ starts a ticket, text gathers in a line,
 * a line feed stores the line and a cut stores the ticket. The first thing it does not accept sets
 * the fault and ends the run; a ticket started but never cut counts as torn.
 */
#include "escpos_decoder.h"

#include <iconv.h>

#include <cstdint>
#include <cstdio>

namespace TestSupport {

namespace {

// One byte of a code page's upper half as UTF-8, through iconv.
std::string upper_half_character(int code_page, unsigned char byte) {
  const std::string name = "CP" + std::to_string(code_page);
  iconv_t converter = iconv_open("UTF-8", name.c_str());
  // An unknown code page or byte becomes U+FFFD, so it shows in the text and does not stop the
  // decoding.
  if (converter == reinterpret_cast<iconv_t>(-1)) return "\xEF\xBF\xBD";
  char in[1] = {static_cast<char>(byte)};
  char out[8] = {};
  char* in_at = in;
  char* out_at = out;
  std::size_t in_left = 1, out_left = sizeof out;
  const std::size_t done = iconv(converter, &in_at, &in_left, &out_at, &out_left);
  iconv_close(converter);
  if (done == static_cast<std::size_t>(-1)) return "\xEF\xBF\xBD";
  // out_left is what iconv left unused: a two-byte character leaves 6 of 8, giving a length of 2.
  return std::string(out, sizeof out - out_left);
}

std::string hex(unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

class Decoder {
 public:
  explicit Decoder(const std::string& bytes) : bytes_(bytes) {}

  Printout run() {
    while (at_ < bytes_.size() && out_.fault.empty()) step();
    if (started_) ++out_.torn;
    return out_;
  }

 private:
  bool have(std::size_t n) const { return at_ + n <= bytes_.size(); }
  unsigned char byte(std::size_t offset) const {
    return static_cast<unsigned char>(bytes_[at_ + offset]);
  }
  // Callers fail before moving at_, so the position is that of the command's first byte.
  void fail(const std::string& what) {
    out_.fault = what + " at byte " + std::to_string(at_);
  }

  void step() {
    const unsigned char b = byte(0);
    if (b == 0x1B) return escape();
    if (b == 0x1D) return group();
    if (b == 0x10) return realtime();
    if (b == 0x0A) {
      end_line();
      ++at_;
      return;
    }
    if (b < 0x20 || b == 0x7F) return fail("control byte " + hex(b));
    if (!started_) return fail("text before ESC @");
    if (line_.text.empty() && !line_open_) open_line();
    line_.text += b < 0x80 ? std::string(1, static_cast<char>(b))
                           : upper_half_character(ticket_.code_page, b);
    ++at_;
  }

  // A line takes the style in force at its first character; a change later in the line shows only
  // from the next one.
  void open_line() {
    line_open_ = true;
    line_.large = large_;
    line_.inverse = inverse_;
    line_.bold = bold_;
  }

  void end_line() {
    if (!line_open_) open_line();
    ticket_.lines.push_back(line_);
    line_ = PrintedLine{};
    line_open_ = false;
  }

  void escape() {
    if (!have(2)) return fail("ESC cut short");
    const unsigned char code = byte(1);
    if (code == '@') {
      // A new start before the cut drops the unfinished ticket and counts it.
      if (started_) ++out_.torn;
      started_ = true;
      ticket_ = PrintedTicket{};
      line_ = PrintedLine{};
      line_open_ = false;
      large_ = inverse_ = bold_ = false;
      at_ += 2;
      return;
    }
    if (!have(3)) return fail("ESC " + hex(code) + " cut short");
    const unsigned char n = byte(2);
    if (code == 't') {
      if (n == 0) {
        ticket_.code_page = 437;
      } else if (n == 19) {
        ticket_.code_page = 858;
      } else {
        return fail("code page " + std::to_string(n));
      }
    } else if (code == 'E') {
      // Only the lowest bit counts: 1 is on, 2 is off.
      bold_ = (n & 1) != 0;
    } else if (code == 'd') {
      // Feeding paper prints no line of the ticket's text.
    } else {
      return fail("ESC " + hex(code));
    }
    at_ += 3;
  }

  void group() {
    if (!have(3)) return fail("GS cut short");
    const unsigned char code = byte(1), n = byte(2);
    if (code == '!') {
      // Large means both width and height are enlarged: 0x11 is large, 0x10 is not.
      large_ = (n & 0x0F) != 0 && (n & 0xF0) != 0;
      at_ += 3;
    } else if (code == 'B') {
      inverse_ = (n & 1) != 0;
      at_ += 3;
    } else if (code == 'V') {
      // Modes 65 and 66 carry one more byte, the feed before the cut.
      const std::size_t size = n == 65 || n == 66 ? 4 : 3;
      if (!have(size)) return fail("GS V cut short");
      if (!started_) return fail("cut before ESC @");
      // Text not ended by a line feed still becomes the ticket's last line.
      if (line_open_) end_line();
      out_.tickets.push_back(ticket_);
      ticket_ = PrintedTicket{};
      started_ = false;
      at_ += size;
    } else {
      fail("GS " + hex(code));
    }
  }

  // A status request prints nothing and may come before ESC @.
  void realtime() {
    if (!have(3) || byte(1) != 0x04) return fail("DLE without EOT n");
    at_ += 3;
  }

  // A reference, so the bytes must outlive the decoder.
  const std::string& bytes_;
  std::size_t at_ = 0;
  Printout out_;
  PrintedTicket ticket_;
  PrintedLine line_;
  bool line_open_ = false;
  bool started_ = false;
  bool large_ = false, inverse_ = false, bold_ = false;
};

}  // namespace

bool PrintedLine::operator==(const PrintedLine& other) const {
  return text == other.text && large == other.large && inverse == other.inverse &&
         bold == other.bold;
}

void PrintTo(const PrintedLine& line, std::ostream* out) {
  *out << '"' << line.text << '"' << (line.large ? " large" : "") << (line.inverse ? " inverse" : "")
       << (line.bold ? " bold" : "");
}

std::vector<std::string> PrintedTicket::texts() const {
  std::vector<std::string> texts;
  for (const auto& line : lines) texts.push_back(line.text);
  return texts;
}

Printout decode_escpos(const std::string& bytes) { return Decoder(bytes).run(); }

}  // namespace TestSupport
