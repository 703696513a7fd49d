#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The character sets of the kitchen's ticket printers: ASCII in the lower
// half, and in the upper half the Latin letters and signs of IBM's code
// page 437 (the printers' usual default) or 858 (850 with the euro sign).
// Pure functions; thread-safe.
enum class CodePage { CP437, CP858 };

// 437 or 858.
int code_page_number(CodePage page);

// The byte that stands for Unicode code point in page, or 0 when page has
// none: control characters (below U+0020, U+007F and above) never have
// one, so no text can pass a printer command. Box drawing and Greek
// letters are left out on purpose: tickets carry Latin text.
std::uint8_t code_page_byte(CodePage page, char32_t code_point);

// The code points of UTF-8 text; a byte that starts no well-formed
// character stands for itself as U+FFFD (which no code page has).
std::vector<char32_t> code_points_of(std::string_view text);

// text encoded for page, one byte per code point, '?' for any the page
// lacks.
std::string encode_for_printer(CodePage page, const std::vector<char32_t>& text);
