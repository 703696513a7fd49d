#include "routing/routes.h"


#include <cassert>
#include <cstring>
#include <utility>

#include "auth/file_text.h"
#include "model/order_details.h"
#include "server/settings.h"
#include "util/trim.h"
#include "util/utf8.h"

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = lower(c);
  return out;
}

// Letters and digits, ASCII or not (every byte of a character beyond ASCII
// counts: most of them are letters of some script).
bool word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The bytes of the character that starts at text[at] (one for a byte that
// starts none, as in text that is not UTF-8).
std::size_t character_size(const std::string& text, std::size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  for (std::size_t i = 1; i < size; ++i) {
    if (at + i >= text.size() || (static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) {
      return 1;
    }
  }
  return size;
}

// The glob over the whole text: '*' any run, '?' any one character. On a
// mismatch after a '*', that '*' takes one more character and the rest is
// tried again (linear in practice, quadratic at worst).
bool glob_matches(const std::string& pattern, const std::string& text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string::npos, star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      t += character_size(text, t);
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      star_text += character_size(text, star_text);
      t = star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// words somewhere in text, with a boundary on either side.
bool words_match(const std::string& words, const std::string& text) {
  for (std::size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) {
    const std::size_t end = at + words.size();
    const bool starts = at == 0 || !word_character(text[at - 1]) || !word_character(words.front());
    const bool ends = end == text.size() || !word_character(text[end]) || !word_character(words.back());
    if (starts && ends) return true;
  }
  return false;
}

[[noreturn]] void refuse_line(const std::string& name, std::size_t line, const std::string& reason) {
  throw RouteError(name + ":" + std::to_string(line) + ": " + reason);
}

}  // namespace

std::string default_station_from_environment() {
  const auto text = setting_text("ORDERBOARD_DEFAULT_STATION");
  if (!text) return kDefaultStation;
  if (!is_station_name(*text)) {
    throw SettingError("ORDERBOARD_DEFAULT_STATION: must be 1 to " +
                       std::to_string(kMaxStationName) + " of a-z, 0-9, '_' and '-'");
  }
  return *text;
}

std::optional<std::string> routes_path_from_environment() {
  auto path = setting_text("ORDERBOARD_ROUTES");
  if (path && path->empty()) throw SettingError("ORDERBOARD_ROUTES: must not be empty");
  return path;
}

Routes::Routes(std::string default_station) : default_station_(std::move(default_station)) {
  assert(is_station_name(default_station_));
}

Routes Routes::parse(const std::string& text, const std::string& name,
                     std::string default_station) {
  Routes routes(std::move(default_station));
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    // A file written on Windows ends its lines with "\r\n".
    std::string content = Util::trim(line);
    if (content.empty() || content[0] == '#') continue;
    for (char& c : content) {
      if (c == '\t') c = ' ';  // a tab is a blank here
    }
    const Util::TextCheck check = Util::check_text(content);
    if (check.fault == Util::TextFault::INVALID_UTF8) refuse_line(name, number, "not UTF-8");
    if (check.fault == Util::TextFault::CONTROL) refuse_line(name, number, "a control character");
    const std::size_t colon = content.find(':');
    if (colon == std::string::npos) refuse_line(name, number, "expected 'station: pattern'");
    Rule rule;
    rule.station = Util::trim(content.substr(0, colon));
    if (!is_station_name(rule.station)) {
      refuse_line(name, number, "'" + rule.station + "' is not a station name (1 to " +
                                    std::to_string(kMaxStationName) + " of a-z, 0-9, '_' and '-')");
    }
    const std::string pattern = Util::trim(content.substr(colon + 1));
    if (pattern.empty()) refuse_line(name, number, "no pattern after the station");
    if (Util::check_text(pattern).characters > kMaxPatternCharacters) {
      refuse_line(name, number,
                  "pattern longer than " + std::to_string(kMaxPatternCharacters) + " characters");
    }
    rule.pattern = lowered(pattern);
    rule.glob = rule.pattern.find_first_of("*?") != std::string::npos;
    routes.rules_.push_back(std::move(rule));
  }
  return routes;
}

Routes Routes::load(const std::string& path, std::string default_station) {
  const auto refuse = [&](const std::string& reason) -> void { throw RouteError(path + ": " + reason); };
  // Not blocking in open: a FIFO in the file's place must not hold the
  // server (or its reload) up.
  const Auth::FileRead read = Auth::read_regular_file(path, kMaxFileBytes);
  if (read.failure == Auth::ReadFailure::kTooLarge) {
    refuse("larger than " + std::to_string(kMaxFileBytes) + " bytes");
  }
  if (read.failure != Auth::ReadFailure::kNone) refuse(Auth::failure_text(read));
  return parse(read.text, path, std::move(default_station));
}

const std::string& Routes::station_for(const std::string& description) const {
  if (rules_.empty()) return default_station_;
  const std::string text = lowered(description);
  for (const Rule& rule : rules_) {
    if (rule.glob ? glob_matches(rule.pattern, text) : words_match(rule.pattern, text)) {
      return rule.station;
    }
  }
  return default_station_;
}
