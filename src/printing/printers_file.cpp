/*
 * Turns the text of a printers file into a list of PrinterEntry, one for each line that is neither
 * blank nor a comment, and reads the print settings from the environment. load() fetches the file
 * and hands it to parse(), which checks each line's text, splits it at blanks and gives the fields
 * to a LineReader of its own. The first bad line throws a PrintersFileError that names the file
 * and line, so a caller gets the whole list or none of it.
 */
#include "printing/printers_file.h"


#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "auth/file_text.h"
#include "io/listen_address.h"
#include "io/peer_address.h"
#include "model/order_details.h"
#include "server/settings.h"
#include "util/trim.h"
#include "util/utf8.h"

namespace {

[[noreturn]] void refuse_line(const std::string& name, std::size_t line, const std::string& reason) {
  throw PrintersFileError(name + ":" + std::to_string(line) + ": " + reason);
}

std::string station_name_rule() {
  return "1 to " + std::to_string(kMaxStationName) + " of a-z, 0-9, '_' and '-'";
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

// Reads one printer's line; refuse(reason) does not return.
class LineReader {
 public:
  // Keeps a reference to the file's name, which must outlive the reader. Each line needs a new
  // reader, because seen_ collects the options of one line.
  LineReader(const std::string& file, std::size_t number) : file_(file), number_(number) {}

  // The name and address have fixed places; the options after them may come in any order.
  PrinterEntry read(const std::vector<std::string>& fields) {
    PrinterEntry printer;
    if (fields.size() < 2) refuse("expected 'NAME HOST:PORT [options]'");
    printer.name = fields[0];
    if (!is_station_name(printer.name)) {
      refuse("'" + printer.name + "' is not a printer name (" + station_name_rule() + ")");
    }
    read_address(fields[1], printer);
    for (std::size_t i = 2; i < fields.size(); ++i) read_option(fields[i], printer);
    return printer;
  }

 private:
  [[noreturn]] void refuse(const std::string& reason) const { refuse_line(file_, number_, reason); }

  void read_address(const std::string& text, PrinterEntry& printer) const {
    ListenAddress address;
    // An address that cannot be parsed and one that comes back without a host end in the same
    // refusal below.
    try {
      address = parse_listen_address(text, "");
    } catch (const AddressError&) {
      address = ListenAddress{};
    }
    if (address.host.empty()) {
      refuse("'" + text + "' is not HOST:PORT (an [IPv6] address in brackets)");
    }
    printer.host = address.host;
    printer.port = address.port;
  }

  void read_option(const std::string& option, PrinterEntry& printer) {
    const std::size_t equals = option.find('=');
    const std::string key = option.substr(0, equals);
    // Without a '=' the key is the whole option, so a bare "width" matches a known key and has to
    // be refused by the first test.
    if (equals == std::string::npos || (key != "width" && key != "stations" &&
                                        key != "copies" && key != "codepage")) {
      refuse("'" + option + "' is not an option (width=, stations=, copies=, codepage=)");
    }
    if (!seen_.insert(key).second) refuse("option '" + key + "' given twice");
    const std::string value = option.substr(equals + 1);
    if (key == "width") {
      // Compared as text, so "048" is refused and std::stoi only ever gets a number it can read.
      if (value != "42" && value != "48") refuse("width must be 42 or 48");
      printer.width = std::stoi(value);
    } else if (key == "copies") {
      // One character is compared with a digit, which works only while kMaxCopies is at most 9.
      // "02" is refused for its length.
      if (value.size() != 1 || value[0] < '1' || value[0] > '0' + PrintersFile::kMaxCopies) {
        refuse("copies must be 1 to " + std::to_string(PrintersFile::kMaxCopies));
      }
      printer.copies = value[0] - '0';
    } else if (key == "codepage") {
      if (value == "437") {
        printer.code_page = CodePage::CP437;
      } else if (value == "858") {
        printer.code_page = CodePage::CP858;
      } else {
        refuse("codepage must be 437 or 858");
      }
    } else {
      read_stations(value, printer);
    }
  }

  void read_stations(const std::string& value, PrinterEntry& printer) const {
    // Leaves the list empty, which prints_station() takes as every station.
    if (value == "all") return;
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = value.find(',', start);
      // For "grill,bar" the first comma is at 5 and gives "grill"; the next search starts at 6,
      // finds none, and substr() cuts the huge count down to the rest, "bar". A comma at the end
      // leads to an empty last name, which goes through the same check.
      const std::string station = value.substr(start, comma - start);
      if (!is_station_name(station)) {
        refuse("stations: '" + station + "' is not a station name (" + station_name_rule() +
               "), or 'all'");
      }
      // A station named twice is kept once, at its first place, whereas an option given twice is
      // refused.
      if (std::find(printer.stations.begin(), printer.stations.end(), station) ==
          printer.stations.end()) {
        printer.stations.push_back(station);
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }

  const std::string& file_;
  std::size_t number_;
  std::set<std::string> seen_;
};

}  // namespace

bool PrinterEntry::prints_station(const std::string& station) const {
  return stations.empty() || std::find(stations.begin(), stations.end(), station) != stations.end();
}

std::string PrinterEntry::address() const {
  return host_port_text(host, port);
}

// PrinterWorker::set_entry() relies on this to tell a changed entry from the same one read again.
// The order of stations counts: "grill,bar" and "bar,grill" differ.
bool PrinterEntry::operator==(const PrinterEntry& other) const {
  return name == other.name && host == other.host && port == other.port &&
         width == other.width && stations == other.stations && copies == other.copies &&
         code_page == other.code_page;
}

// Text with no printers in it gives an empty list, not an error.
PrintersFile PrintersFile::parse(const std::string& text, const std::string& name) {
  PrintersFile file;
  std::map<std::string, std::size_t> line_of_name;
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    // A last line without a line break ends with the text; start then lies past the end and the
    // loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // Counted before blank lines and comments are skipped, so messages give the line number an
    // editor shows.
    ++number;
    std::string content = Util::trim(line);  // also a Windows line's '\r'
    if (content.empty() || content[0] == '#') continue;
    // Tabs become blanks before check_text() runs, so they can separate fields without being
    // judged as control characters.
    for (char& c : content) {
      if (c == '\t') c = ' ';
    }
    const Util::TextCheck check = Util::check_text(content);
    if (check.fault == Util::TextFault::INVALID_UTF8) refuse_line(name, number, "not UTF-8");
    if (check.fault == Util::TextFault::CONTROL) refuse_line(name, number, "a control character");
    PrinterEntry printer = LineReader(name, number).read(fields_of(content));
    // emplace() leaves an existing name alone, so earlier->second is still the line that named it
    // first. The map has its own copy of the name, which the move into the list below does not
    // touch.
    const auto [earlier, fresh] = line_of_name.emplace(printer.name, number);
    if (!fresh) {
      refuse_line(name, number, "printer '" + printer.name + "' is named before, on line " +
                                    std::to_string(earlier->second));
    }
    // Tested before the new printer is added, so exactly kMaxPrinters are accepted and the next
    // one is refused.
    if (file.printers.size() == kMaxPrinters) {
      refuse_line(name, number, "more than " + std::to_string(kMaxPrinters) + " printers");
    }
    file.printers.push_back(std::move(printer));
  }
  return file;
}

PrintersFile PrintersFile::load(const std::string& path) {
  const auto refuse = [&](const std::string& reason) -> void {
    throw PrintersFileError(path + ": " + reason);
  };
  // Not blocking in open: a FIFO in the file's place must not hold the
  // server (or its reload) up.
  const Auth::FileRead read = Auth::read_regular_file(path, kMaxFileBytes);
  // Too large a file gets its own message because that can name the limit.
  if (read.failure == Auth::ReadFailure::kTooLarge) {
    refuse("larger than " + std::to_string(kMaxFileBytes) + " bytes");
  }
  if (read.failure != Auth::ReadFailure::kNone) refuse(Auth::failure_text(read));
  return parse(read.text, path);
}

// Returns nothing when ORDERBOARD_PRINTERS is not set; the other variables are then not read, so a
// bad value in them goes unnoticed. A variable that is set but empty is an error and does not
// count as unset.
std::optional<PrintSettings> print_settings_from_environment() {
  auto path = setting_text("ORDERBOARD_PRINTERS");
  if (!path) return std::nullopt;
  if (path->empty()) throw SettingError("ORDERBOARD_PRINTERS: must not be empty");
  PrintSettings settings;
  settings.path = *path;
  settings.queue_limit =
      static_cast<std::size_t>(setting_number("ORDERBOARD_PRINT_QUEUE", 500, 1, 100000));
  settings.timeout = std::chrono::milliseconds(
      setting_number("ORDERBOARD_PRINT_TIMEOUT_MS", 5000, 100, 60000));
  settings.retry_limit = std::chrono::milliseconds(
      setting_number("ORDERBOARD_PRINT_RETRY_MS", 30000, 100, 3600000));
  return settings;
}
