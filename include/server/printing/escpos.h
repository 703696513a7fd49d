#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "printing/code_page.h"

// The few ESC/POS commands the tickets use, and the printer's answers to a
// status query (DLE EOT). Pure; thread-safe.
namespace EscPos {

constexpr char kEsc = 0x1B;
constexpr char kGs = 0x1D;
constexpr char kDle = 0x10;
constexpr char kEot = 0x04;
constexpr char kLineFeed = 0x0A;

// ESC @: back to the power-on settings, the buffer cleared.
std::string initialise();
// ESC t n: the character table of page (0 for 437, 19 for 858).
std::string select_code_page(CodePage page);
// GS ! n: double width and height on (0x11) or off (0).
std::string double_size(bool on);
// GS B n: white on black on or off.
std::string inverse(bool on);
// ESC E n: emphasised on or off.
std::string bold(bool on);
// ESC d n: n lines fed.
std::string feed_lines(int lines);
// GS V 66 0: fed to the cutter and cut, leaving a hinge.
std::string cut();

// DLE EOT 1, 2 and 4: the printer's state, the cause of an offline state
// and the roll paper sensor, one answer byte each, in that order. Printers
// answer them at once, ahead of whatever still waits in their buffer.
std::string status_query();
constexpr std::size_t kStatusAnswerBytes = 3;

struct PrinterStatus {
  bool online = false;
  bool cover_open = false;
  bool paper_end = false;  // printing stopped for want of paper, or the sensor sees none
  bool error = false;      // a cutter jam or another fault
  bool paper_near_end = false;
  // True when a ticket can be printed now.
  bool ready() const { return online && !paper_end && !cover_open && !error; }
};

// The state the three answer bytes of status_query tell, or nullopt when
// they are no such answers (the bits every answer fixes are wrong): the
// peer is not an ESC/POS printer.
std::optional<PrinterStatus> decode_status(const std::uint8_t (&answer)[kStatusAnswerBytes]);

}  // namespace EscPos
