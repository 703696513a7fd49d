// report: how fast the kitchen served, from a server's order database.
//
//   report DATABASE [--from DATE] [--to DATE] [--station NAME] [--csv]
//
// Opens the database read-only: it can run beside the server that writes
// it and never holds that server up. The figures and their definitions are
// Report::speed_report's.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "model/order_details.h"
#include "model/timestamp.h"
#include "report/report_output.h"
#include "report/speed_report.h"
#include "util/version.h"

namespace {

// The values are the process's exit statuses, which scripts may test and --help lists, so they
// must keep their numbers. USAGE also makes main() print the usage after the error.
enum Status {
  DONE = 0,
  DATABASE_PROBLEM = 1,  // cannot open or read the database
  USAGE = 2,             // bad arguments, dates or range
};

// Thrown to end the run from any depth. It is not a std::exception, so a handler for those would
// miss it; main() catches it by its own type.
struct Failure {
  Status status;
  std::string text;
};

// The days stay unset when not given, so that run() can tell that and fill in its defaults.
struct Arguments {
  std::string database;
  std::optional<Report::Day> from;
  std::optional<Report::Day> to;
  std::string station;  // "" for every order
  bool csv = false;
};

// Takes the stream because the same text goes to standard output for --help and to standard error
// after a mistake.
void print_usage(std::ostream& out) {
  out << "Usage: report DATABASE [--from DATE] [--to DATE] [--station NAME] [--csv]\n"
         "       report --help | --version\n";
}

void print_help() {
  print_usage(std::cout);
  std::cout << "\nPrints how many orders the kitchen made and how long they took, per hour of the\n"
               "day and in total, with the slowest orders, from the server's order database.\n"
               "\n"
               "  --from DATE  first day (YYYY-MM-DD, local time); default: the --to day\n"
               "  --to DATE    last day, included; default: today\n"
               "  --station NAME  only the orders with an item of that kitchen station\n"
               "  --csv        comma-separated values for a spreadsheet instead of a table\n"
               "\n"
               "Orders count in the hour they were created; creation -> DONE and DONE ->\n"
               "delivery are median, 90th percentile (nearest rank) and maximum; a station's\n"
               "preparation runs from an order's creation to its last item there DONE.\n"
               "The database is opened read-only; a running server is not held up.\n"
               "Exit status: 0 done, 1 database cannot be read, 2 usage.\n";
}

// option serves only the message, so that the user sees which of the two dates was wrong.
Report::Day day_argument(const std::string& option, const std::string& text) {
  const auto day = Report::parse_day(text);
  if (!day) throw Failure{USAGE, option + ": not a date (YYYY-MM-DD): " + text};
  return *day;
}

// Options and the database may come in any order. An option given again replaces its earlier
// value, but a second database is refused.
Arguments parse_arguments(const std::vector<std::string>& args) {
  Arguments parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--from" || arg == "--to") {
      // The word after the option is taken as its value whatever it looks like: "--from --csv"
      // passes "--csv" to day_argument(). Only a missing word is caught here.
      if (i + 1 == args.size()) throw Failure{USAGE, arg + " needs a date"};
      (arg == "--from" ? parsed.from : parsed.to) = day_argument(arg, args[++i]);
    } else if (arg == "--station") {
      if (i + 1 == args.size()) throw Failure{USAGE, "--station needs a station name"};
      parsed.station = args[++i];
      if (!is_station_name(parsed.station)) {
        throw Failure{USAGE, "--station: not a station name (1 to " + std::to_string(kMaxStationName) +
                                 " of a-z, 0-9, '_' and '-'): " + parsed.station};
      }
    } else if (arg == "--csv") {
      parsed.csv = true;
    } else if (!arg.empty() && arg[0] == '-') {
      // --help and --version end up here too when they are not the only argument. A database whose
      // name starts with '-' has to be given with a path, such as "./-name".
      throw Failure{USAGE, "unknown option " + arg};
    } else if (parsed.database.empty()) {
      parsed.database = arg;
    } else {
      throw Failure{USAGE, "more than one database given"};
    }
  }
  // An empty argument counts as no database: it is stored above but leaves the field empty.
  if (parsed.database.empty()) throw Failure{USAGE, "no database given"};
  return parsed;
}

int run(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--help") {
    print_help();
    return DONE;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "orderboard report " << kOrderboardVersion << "\n";
    return DONE;
  }
  const Arguments arguments = parse_arguments(args);
  // The last day is settled first because the first day defaults to it: --to alone reports that
  // single day, --from alone runs up to today, and neither gives just today.
  const Report::Day to = arguments.to.value_or(Report::local_day(now_timestamp()));
  const Report::Day from = arguments.from.value_or(to);
  // Equal days pass, since the last day is included.
  if (to < from) {
    throw Failure{USAGE,
                  "--from " + Report::day_text(from) + " is after --to " + Report::day_text(to)};
  }
  Report::SpeedReport report;
  // The whole report is computed before any of it is written, so a database that fails leaves
  // standard output empty and not with half a table.
  try {
    report = Report::speed_report(arguments.database, from, to, Report::kDefaultSlowest,
                                  arguments.station);
  } catch (const Report::ReportError& e) {
    throw Failure{DATABASE_PROBLEM, e.what()};
  }
  if (arguments.csv) {
    Report::write_csv(std::cout, report);
  } else {
    Report::write_table(std::cout, report);
  }
  return DONE;
}

}  // namespace

// The arguments passed on leave out the program's name. Errors go to standard error, which keeps
// them out of a CSV sent to a file.
int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const Failure& failure) {
    std::cerr << "Error: " << failure.text << "\n";
    if (failure.status == USAGE) print_usage(std::cerr);
    return failure.status;
  }
}
