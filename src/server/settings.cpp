/*
 * Reads settings from the environment: an unset variable gives the fallback, while one that is set
 * but malformed or out of range throws SettingError.
 */
#include "server/settings.h"

#include <cerrno>
#include <cstdlib>

std::optional<std::string> setting_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

// Digits only: strtoll alone would accept blanks, signs and a trailing rest.
bool parse_whole(const std::string& text, long long& value) {
  // At most 18 digits, so even 999999999999999999 fits a long long; a variable set to nothing is
  // refused here too.
  if (text.empty() || text.size() > 18) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  errno = 0;
  value = std::strtoll(text.c_str(), nullptr, 10);
  return errno == 0;
}

}  // namespace

long long setting_number(const char* name, long long fallback, long long min, long long max) {
  const auto text = setting_text(name);
  // The fallback is returned as given, without a check against min and max.
  if (!text) return fallback;
  long long value = 0;
  if (!parse_whole(*text, value) || value < min || value > max) {
    throw SettingError(std::string(name) + ": must be a whole number from " + std::to_string(min) +
                       " to " + std::to_string(max));
  }
  return value;
}
