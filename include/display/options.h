#pragma once

#include <optional>
#include <string>

// The display's command line:
//   display [--log] [--json] [--once] [--warn MIN] [--late MIN] <hostname> <port>
struct DisplayOptions {
  std::string host;
  std::string port;
  bool log = false;   // the log face even on a terminal
  bool json = false;  // the log face, one JSON object per event; sets log too
  bool once = false;  // a lost connection ends the program instead of reconnecting
  int warn_minutes = 10;
  int late_minutes = 20;
  bool help = false;
};

// The options of argv, or nothing when they are not usable (an unknown
// option, a minute count that is not a whole number from 0 to 1440, a late
// count below the warning count, or not exactly two arguments besides the
// options).
std::optional<DisplayOptions> parse_display_options(int argc, char** argv);

// "Usage: PROGRAM [--log] [--json] [--once] [--warn MIN] [--late MIN] <hostname> <port>".
std::string display_usage(const std::string& program);
