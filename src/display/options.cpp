#include "display/options.h"

#include <getopt.h>

#include <cstdlib>

#include "jetstream/settings.h"

namespace {

// Whole minutes, up to a day: enough for any kitchen.
bool parse_minutes(const char* text, int& minutes) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 24 * 60) return false;
  minutes = static_cast<int>(value);
  return true;
}

}  // namespace

std::optional<DisplayOptions> parse_display_options(int argc, char** argv) {
  enum { LOG = 1, JSON, ONCE, WARN, LATE, HELP, VERSION, NATS, PREFIX };
  static const option long_options[] = {{"log", no_argument, nullptr, LOG},
                                        {"json", no_argument, nullptr, JSON},
                                        {"once", no_argument, nullptr, ONCE},
                                        {"warn", required_argument, nullptr, WARN},
                                        {"late", required_argument, nullptr, LATE},
                                        {"help", no_argument, nullptr, HELP},
                                        {"nats", required_argument, nullptr, NATS},
                                        {"prefix", required_argument, nullptr, PREFIX},
                                        {"version", no_argument, nullptr, VERSION},
                                        {nullptr, 0, nullptr, 0}};
  DisplayOptions options;
  bool prefix_given = false;
  opterr = 0;  // the usage line says it all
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
        if (!parse_minutes(optarg, options.late_minutes)) return std::nullopt;
        break;
      case HELP:
        options.help = true;
        return options;
      case NATS:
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
      default:
        return std::nullopt;
    }
  }
  // A card cannot turn late before it has been marked as a warning.
  if (options.late_minutes < options.warn_minutes) return std::nullopt;
  if (!options.nats_url.empty()) return argc == optind ? std::optional(options) : std::nullopt;
  if (prefix_given || argc - optind != 2) return std::nullopt;
  options.host = argv[optind];
  options.port = argv[optind + 1];
  return options;
}

std::string display_usage(const std::string& program) {
  return "Usage: " + program +
         " [--log] [--json] [--once] [--warn MIN] [--late MIN]"
         " (<hostname> <port> | --nats URL [--prefix P])";
}
