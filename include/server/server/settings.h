#pragma once

#include <optional>
#include <stdexcept>
#include <string>

// Reading the server's settings from the environment (ORDERBOARD_*). Every
// setting has a safe default; a value that does not parse, or is out of
// range, throws SettingError with a text naming the variable, which main
// prints as one "Error: " line before exiting with status 1. Thread-safe as
// getenv is: call them at start-up, before threads that change the
// environment (there are none).

class SettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The variable's value, or nullopt when it is unset. An empty value counts
// as set (callers decide whether that is valid).
std::optional<std::string> setting_text(const char* name);

// The variable as a decimal whole number in [min, max], or fallback when it
// is unset. Throws SettingError "NAME: must be a whole number from MIN to
// MAX" for anything else (blanks, signs, units, overflow).
long long setting_number(const char* name, long long fallback, long long min, long long max);
