#pragma once

// Reading what an ESC/POS printer was sent as the paper would show it:
// tickets of lines, each line's text in UTF-8 with the print style it was
// printed in. Written from the command reference, independently of the
// server's ticket code, so a test that decodes a fake printer's bytes also
// checks the server's commands; the code pages are read through the C
// library's iconv, not through the server's tables. Pure functions.

#include <ostream>
#include <string>
#include <vector>

namespace TestSupport {

struct PrintedLine {
  std::string text;  // UTF-8
  bool large = false;    // GS ! with double width and height
  bool inverse = false;  // GS B 1
  bool bold = false;     // ESC E 1
  bool operator==(const PrintedLine& other) const;
};

// For test messages: the text in quotes and its styles.
void PrintTo(const PrintedLine& line, std::ostream* out);

struct PrintedTicket {
  std::vector<PrintedLine> lines;
  int code_page = 437;  // the one ESC t chose
  // The lines' texts alone, for messages and simple checks.
  std::vector<std::string> texts() const;
};

struct Printout {
  // Every ticket that ended with a cut, in the order printed.
  std::vector<PrintedTicket> tickets;
  // Tickets started (ESC @) and not cut before the next one started or the
  // bytes ended: what a printer switched off mid-ticket leaves.
  std::size_t torn = 0;
  // The first byte sequence that is no command the decoder knows (a
  // control byte, an unknown ESC or GS command, a code page other than 437
  // and 858), with its offset; "" when there was none.
  std::string fault;
};

// The tickets in bytes. DLE EOT n (status queries) print nothing.
Printout decode_escpos(const std::string& bytes);

}  // namespace TestSupport
