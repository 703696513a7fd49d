#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "printing/code_page.h"

// The kitchen's ticket printers, from the printers file named by
// ORDERBOARD_PRINTERS: one printer per line,
//
//   NAME HOST:PORT [width=42|48] [stations=grill,fryer|all] [copies=N]
//        [codepage=437|858]
//
// blank lines and lines whose first non-blank character is '#' skipped,
// fields separated by blanks (spaces, tabs). NAME is a station-like name
// (1 to 32 of a-z, 0-9, '_', '-'), unique in the file; HOST a name, an IPv4
// address or an [IPv6] one in brackets. Unset options: width 42, every
// station, one copy, code page 437. A PrintersFile is a plain value,
// read-only once built: thread-safe to share.

// One printer as the file describes it.
struct PrinterEntry {
  std::string name;
  std::string host;  // without brackets
  std::string port;  // decimal, 1 to 65535
  int width = 42;    // columns of the normal font: 42 or 48
  // The stations whose items it prints; empty: every station ("all").
  std::vector<std::string> stations;
  int copies = 1;
  CodePage code_page = CodePage::CP437;

  // True when an item of station goes on this printer's tickets.
  bool prints_station(const std::string& station) const;
  // "HOST:PORT", an IPv6 host in brackets.
  std::string address() const;
  bool operator==(const PrinterEntry& other) const;
  bool operator!=(const PrinterEntry& other) const { return !(*this == other); }
};

// A printers file that does not load; what() is "FILE:LINE: reason", or
// "FILE: reason" when the file itself cannot be read.
class PrintersFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PrintersFile {
  static constexpr std::size_t kMaxFileBytes = 1024 * 1024;
  static constexpr std::size_t kMaxPrinters = 64;
  static constexpr int kMaxCopies = 9;

  // In the order of the file.
  std::vector<PrinterEntry> printers;

  // The printers of text, a file named name (for the errors). Throws
  // PrintersFileError "NAME:LINE: reason" at the first line that is not a
  // printer: a missing address, a name or station that is not a station
  // name, a name given before, an address that is not HOST:PORT, an
  // unknown or repeated option, a width, count of copies or code page out
  // of range, text that is not printable UTF-8, more than kMaxPrinters.
  static PrintersFile parse(const std::string& text, const std::string& name);
  // The file at path, parsed as above; PrintersFileError "PATH: reason"
  // when it cannot be read, is not a regular file or is larger than
  // kMaxFileBytes.
  static PrintersFile load(const std::string& path);
};

// What the print queue takes from the environment.
struct PrintSettings {
  // ORDERBOARD_PRINTERS: the printers file.
  std::string path;
  // ORDERBOARD_PRINT_QUEUE: the most jobs one printer's queue holds; past it
  // the oldest is dropped.
  std::size_t queue_limit = 500;
  // ORDERBOARD_PRINT_TIMEOUT_MS: how long a printer has to take a
  // connection, a ticket and to answer a status query before it counts as
  // offline.
  std::chrono::milliseconds timeout{5000};
  // ORDERBOARD_PRINT_RETRY_MS: the longest pause between tries of a
  // printer that failed (they start at one second, or at this when
  // shorter, and double), and between the checks of an idle one.
  std::chrono::milliseconds retry_limit{30000};
  // Not a setting (tests shorten it): how long a job may wait in memory
  // only before the print queue stores it, when there is a store. Most
  // tickets are taken by their printer well within it and never touch the
  // database; a server killed meanwhile loses the ones still waiting.
  std::chrono::milliseconds store_after{1000};
};

// The settings, or nullopt when ORDERBOARD_PRINTERS is unset (no printing).
// Throws SettingError (server/settings.h) for an empty path or a number
// out of range.
std::optional<PrintSettings> print_settings_from_environment();
