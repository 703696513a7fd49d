#pragma once

#include <optional>
#include <string>

// The display's command line:
//   display [--log] [--json] [--once] [--warn MIN] [--late MIN] <hostname> <port>
//   display [--log] [--json] [--once] [--warn MIN] [--late MIN] --nats URL [--prefix P]
struct DisplayOptions {
  std::string host;
  std::string port;
  bool log = false;   // the log face even on a terminal
  bool json = false;  // the log face, one JSON object per event; sets log too
  bool once = false;  // a lost connection ends the program instead of reconnecting
  int warn_minutes = 10;
  int late_minutes = 20;
  bool help = false;     // --help: the usage on standard output, nothing else
  bool version = false;  // --version: the version, nothing else
  // With --nats, the board comes from the bucket "<prefix>_orders" at this
  // URL instead of a server connection (host and port are then empty).
  std::string nats_url;
  std::string prefix = "orderboard";
};

// The options of argv, or nothing when they are not usable (an unknown
// option, a minute count that is not a whole number from 0 to 1440, a late
// count below the warning count, not exactly two arguments besides the
// options, or, with --nats, any argument besides them; --prefix without
// --nats, or a prefix that is not 1 to 64 letters, digits, '_' or '-').
std::optional<DisplayOptions> parse_display_options(int argc, char** argv);

// "Usage: PROGRAM [--log] [--json] [--once] [--warn MIN] [--late MIN]
// (<hostname> <port> | --nats URL [--prefix P])".
std::string display_usage(const std::string& program);
