/*
 * Builds the ESC/POS byte sequences for a ticket printer and decodes its status answer.
 * status_query asks for three status bytes and decode_status reads them by position, so the two
 * must keep the same order.
 */
#include "printing/escpos.h"

namespace EscPos {

namespace {

std::string command(char prefix, char code, char argument) {
  return std::string{prefix, code, argument};
}

// Every status answer has bit 1 and bit 4 set and bits 0 and 7 clear.
constexpr std::uint8_t kFixedMask = 0x93;
constexpr std::uint8_t kFixedBits = 0x12;

}  // namespace

std::string initialise() { return std::string{kEsc, '@'}; }

std::string select_code_page(CodePage page) {
  return command(kEsc, 't', page == CodePage::CP858 ? 19 : 0);
}

std::string double_size(bool on) { return command(kGs, '!', on ? 0x11 : 0x00); }

std::string inverse(bool on) { return command(kGs, 'B', on ? 1 : 0); }

std::string bold(bool on) { return command(kEsc, 'E', on ? 1 : 0); }

std::string feed_lines(int lines) { return command(kEsc, 'd', static_cast<char>(lines)); }

// Built from a list of characters, so the closing zero byte counts as part of the command.
std::string cut() { return std::string{kGs, 'V', 66, 0}; }

std::string status_query() {
  return std::string{kDle, kEot, 1, kDle, kEot, 2, kDle, kEot, 4};
}

std::optional<PrinterStatus> decode_status(const std::uint8_t (&answer)[kStatusAnswerBytes]) {
  for (std::uint8_t byte : answer) {
    // For example 0x1A masked with 0x93 gives 0x12 and passes; as the first byte its bit 0x08 then
    // means offline. 0x00 is refused.
    if ((byte & kFixedMask) != kFixedBits) return std::nullopt;
  }
  const std::uint8_t printer = answer[0], cause = answer[1], paper = answer[2];
  PrinterStatus status;
  status.online = (printer & 0x08) == 0;
  status.cover_open = (cause & 0x04) != 0;
  status.paper_end = (cause & 0x20) != 0 || (paper & 0x60) != 0;
  status.error = (cause & 0x40) != 0;
  status.paper_near_end = (paper & 0x0C) != 0;
  return status;
}

}  // namespace EscPos
