#pragma once

#include <optional>
#include <string>

#include "web/web_url.h"

// The display's command line:
//   display [OPTIONS] <hostname> <port>
//   display [OPTIONS] --nats URL [--prefix P] [--station NAME]
//   display [OPTIONS] --http URL [--station NAME]
// OPTIONS: [--log] [--json] [--once] [--warn MIN] [--late MIN]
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
  // With --http, the board comes from the event stream of the server's web
  // side at this address (host and port are then empty).
  std::optional<ClientSide::WebUrl> http;
  // With --station (and --nats or --http): only that station's items.
  std::string station;
};

// The options of argv, or nothing when they are not usable: an unknown
// option, a minute count that is not a whole number from 0 to 1440, a late
// count below the warning count, not exactly two arguments besides the
// options, or, with --nats or --http, any argument besides them; both of
// --nats and --http; --prefix without --nats, or a prefix that is not 1 to
// 64 letters, digits, '_' or '-'; an --http URL that parse_web_url
// refuses; --station without --nats or --http, or a name that is not 1 to
// 32 of a-z, 0-9, '_' and '-'. For a refusal that the usage line alone
// does not explain, problem (when given) says why, as "--station needs
// --nats or --http: the TCP protocol carries no stations"; else it is "".
std::optional<DisplayOptions> parse_display_options(int argc, char** argv,
                                                    std::string* problem = nullptr);

// "Usage: PROGRAM [--log] [--json] [--once] [--warn MIN] [--late MIN]
// (<hostname> <port> | --nats URL [--prefix P] | --http URL) [--station NAME]".
std::string display_usage(const std::string& program);
