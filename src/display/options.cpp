/*
 * Turns the command line into a DisplayOptions, or into nullopt when it cannot be used. The loop
 * checks each option's own argument; the rules between options (warn against late, one source for
 * the board) wait until all are read, so their order does not matter. Some refusals leave a reason
 * in problem, others leave it empty, and main then prints the usage line alone.
 */
#include "display/options.h"

#include <getopt.h>

#include <cstdlib>

#include "jetstream/settings.h"
#include "model/order_details.h"

namespace {

// Whole minutes, up to a day: enough for any kitchen.
bool parse_minutes(const char* text, int& minutes) {
  // An empty text or one without digits leaves end at text, and "10m" leaves it at the m; both are
  // refused. A number too large for long comes back as LONG_MAX and fails the range check, which
  // lets 1440 through but not 1441.
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 24 * 60) return false;
  minutes = static_cast<int>(value);
  return true;
}

std::optional<DisplayOptions> refuse(std::string* problem, const std::string& why) {
  if (problem) *problem = why;
  return std::nullopt;
}

}  // namespace

std::optional<DisplayOptions> parse_display_options(int argc, char** argv, std::string* problem) {
  if (problem) problem->clear();
  // getopt_long returns these values itself, as the flag fields are null. Starting at 1 keeps them
  // apart from its own -1 (end) and '?' (error).
  enum { LOG = 1, JSON, ONCE, WARN, LATE, HELP, VERSION, NATS, PREFIX, HTTP, STATION };
  static const option long_options[] = {{"log", no_argument, nullptr, LOG},
                                        {"json", no_argument, nullptr, JSON},
                                        {"once", no_argument, nullptr, ONCE},
                                        {"warn", required_argument, nullptr, WARN},
                                        {"late", required_argument, nullptr, LATE},
                                        {"help", no_argument, nullptr, HELP},
                                        {"nats", required_argument, nullptr, NATS},
                                        {"prefix", required_argument, nullptr, PREFIX},
                                        {"version", no_argument, nullptr, VERSION},
                                        {"http", required_argument, nullptr, HTTP},
                                        {"station", required_argument, nullptr, STATION},
                                        {nullptr, 0, nullptr, 0}};
  DisplayOptions options;
  bool prefix_given = false;
  bool station_given = false;
  std::string url_problem;
  opterr = 0;  // the usage line says it all
  // getopt keeps its position in globals, so a second parse in one process would otherwise go on
  // where the first ended.
  optind = 1;
  for (int opt; (opt = getopt_long(argc, argv, "", long_options, nullptr)) != -1;) {
    switch (opt) {
      case LOG:
        options.log = true;
        break;
      case JSON:
        options.json = true;
        options.log = true;  // JSON lines are a kind of log
        break;
      case ONCE:
        options.once = true;
        break;
      case WARN:
        if (!parse_minutes(optarg, options.warn_minutes)) return std::nullopt;
        break;
      case LATE:
        // Going by the defaults in the help text (10 and 20), --warn 25 alone is refused after the
        // loop, as late is still 20; --late 30 beside it, before or after, makes the pair valid.
        if (!parse_minutes(optarg, options.late_minutes)) return std::nullopt;
        break;
      case HELP:
        options.help = true;
        // Returns at once: later arguments are not read and the checks between options are
        // skipped, so --help needs no host.
        return options;
      case NATS:
        // An empty nats_url means "no --nats" below and in run_display, so an empty argument
        // cannot be accepted.
        if (*optarg == '\0') return std::nullopt;
        options.nats_url = optarg;
        break;
      case PREFIX:
        if (!Nats::valid_name(optarg)) return std::nullopt;
        options.prefix = optarg;
        prefix_given = true;
        break;
      case VERSION:
        options.version = true;
        return options;
      case HTTP:
        options.http = ClientSide::parse_web_url(optarg, url_problem);
        // Not the URL itself: it may hold the password it is refused for.
        if (!options.http) return refuse(problem, "--http: the URL " + url_problem);
        break;
      case STATION:
        if (!is_station_name(optarg)) {
          return refuse(problem, "--station: a station's name is 1 to 32 of a-z, 0-9, '_' and '-'");
        }
        options.station = optarg;
        station_given = true;
        break;
      default:
        return std::nullopt;
    }
  }
  // A card cannot turn late before it has been marked as a warning.
  if (options.late_minutes < options.warn_minutes) return std::nullopt;
  if (!options.nats_url.empty() && options.http) {
    return refuse(problem, "--nats and --http: one feed at a time");
  }
  // The prefix has a default, so its value cannot tell whether it was given; the flag can.
  if (prefix_given && options.nats_url.empty()) return std::nullopt;
  if (!options.nats_url.empty() || options.http) {
    return argc == optind ? std::optional(options) : std::nullopt;
  }
  if (station_given) {
    return refuse(problem, "--station needs --nats or --http: the TCP protocol carries no stations");
  }
  // getopt_long has normally moved the plain arguments behind the options, so the two left are
  // host and port. Neither is checked here.
  if (argc - optind != 2) return std::nullopt;
  options.host = argv[optind];
  options.port = argv[optind + 1];
  return options;
}

std::string display_usage(const std::string& program) {
  return "Usage: " + program +
         " [--log] [--json] [--once] [--warn MIN] [--late MIN]"
         " (<hostname> <port> | --nats URL [--prefix P] | --http URL) [--station NAME]";
}
