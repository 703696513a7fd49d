#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Which kitchen station makes an item, from its description: the rules of
// a routing file (ORDERBOARD_ROUTES), first match wins, else the default
// station (ORDERBOARD_DEFAULT_STATION). A Routes is read-only once built:
// thread-safe to share (the server swaps whole tables on SIGHUP).
//
// The file: one rule per line, "station: pattern"; blank lines and lines
// whose first non-blank character is '#' are skipped. A pattern is matched
// against the description without regard to ASCII case:
// - with '*' (any run of characters) or '?' (any one character) it is a
//   glob over the whole description ("*burger*", "?? soda");
// - otherwise it is a word or a run of words that must stand in the
//   description on word boundaries ("fries" matches "Large fries, salted",
//   not "Friesland"); a boundary is the text's end or an ASCII character
//   other than a letter or digit.
// Blanks (spaces, tabs) around the station and the pattern are not part of
// them. Upper and lower case are the same for ASCII letters only.

// Where items go when no rule (or no routing file) says otherwise.
constexpr const char* kDefaultStation = "kitchen";

// ORDERBOARD_DEFAULT_STATION, or kDefaultStation when it is unset. Throws
// SettingError (server/settings.h) for a value that is not a station name.
std::string default_station_from_environment();
// ORDERBOARD_ROUTES, the routing file, or nullopt when it is unset.
// Throws SettingError when it is set but empty.
std::optional<std::string> routes_path_from_environment();

// A routing file that does not load; what() is "FILE:LINE: reason", or
// "FILE: reason" when the file itself cannot be read.
class RouteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Routes {
 public:
  // The most a routing file may hold.
  static constexpr std::size_t kMaxFileBytes = 1024 * 1024;
  static constexpr std::size_t kMaxPatternCharacters = 200;

  // No rules: every item goes to default_station (a station name, see
  // model/order_details.h; asserted).
  explicit Routes(std::string default_station);

  // The rules of text, a routing file named name (for the errors). Throws
  // RouteError "NAME:LINE: reason" at the first line that is not a rule: no
  // ':', a station that is not a station name, no pattern or a longer one
  // than kMaxPatternCharacters, text that is not printable UTF-8.
  static Routes parse(const std::string& text, const std::string& name,
                      std::string default_station);
  // The file at path, parsed as above; RouteError "PATH: reason" when it
  // cannot be read or is larger than kMaxFileBytes.
  static Routes load(const std::string& path, std::string default_station);

  // The station of the first rule whose pattern matches description, else
  // the default station. Valid while this Routes lives.
  const std::string& station_for(const std::string& description) const;

  std::size_t size() const { return rules_.size(); }
  const std::string& default_station() const { return default_station_; }

 private:
  struct Rule {
    std::string station;
    std::string pattern;  // ASCII letters in lower case
    bool glob = false;
  };

  std::string default_station_;
  std::vector<Rule> rules_;
};
