/*
 * Writes a finished SpeedReport as JSON, as a table for people or as CSV for spreadsheets, and
 * computes no statistics itself. The three writers walk the same parts (hours, total, slowest
 * orders, stations) and share small helpers that turn a duration or time into a cell. Durations
 * with a count of 0 have no figures and come out as null, "-" or an empty cell, so that they are
 * not read as 0 ms. Headings and rows are written separately, so a column added or moved in one
 * must be changed in the other too.
 */
#include "report/report_output.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "json/order_json.h"

namespace Report {

namespace {

nlohmann::json durations_json(const Durations& durations) {
  // With no durations there is no median to give; null keeps that apart from a real 0 ms.
  const auto figure = [&](std::int64_t ms) {
    return durations.count == 0 ? nlohmann::json(nullptr) : nlohmann::json(ms);
  };
  return {{"count", durations.count},
          {"median_ms", figure(durations.median)},
          {"p90_ms", figure(durations.p90)},
          {"max_ms", figure(durations.max)}};
}

// Shared by the hours and the total; report_json() adds "hour" to the former.
nlohmann::json figures_json(const Figures& figures) {
  return {{"created", figures.created},
          {"delivered", figures.delivered},
          {"voided", figures.voided},
          {"to_done", durations_json(figures.to_done)},
          {"to_delivery", durations_json(figures.to_delivery)}};
}

nlohmann::json slow_order_json(const SlowOrder& order) {
  // to_delivery() is empty for an order without that duration and becomes null, so the key is
  // there for every order, unlike the texts added below.
  nlohmann::json object = {
      {"order_id", order.order_id},
      {"created_at", time_json(order.created_at)},
      {"done_at", time_json(order.done_at)},
      {"delivered_at", time_json(order.delivered_at)},
      {"to_done_ms", order.to_done()},
      {"to_delivery_ms",
       order.to_delivery() ? nlohmann::json(*order.to_delivery()) : nlohmann::json(nullptr)}};
  // As in the order's own JSON: there when given.
  const auto add = [&](const char* name, std::string_view text) {
    if (!text.empty()) object[name] = std::string(text);
  };
  add("type", name_of(order.type));
  add("priority", name_of(order.priority));
  add("table", order.table);
  add("source", order.source);
  return object;
}

nlohmann::json station_json(const StationFigures& station) {
  return {{"station", station.station},
          {"orders", station.orders},
          {"preparation", durations_json(station.preparation)}};
}

// A CSV field (RFC 4180): quoted when it holds a comma, a quote or a line
// break; and a text a spreadsheet would take for a formula (=, +, -, @ or a
// tab first) gets a ' in front, so a field a point-of-sale sent cannot run
// as one.
std::string csv_field(const std::string& text) {
  std::string field = text;
  // The ' goes in before the quoting, so that it ends up inside the quotes: =A1,B1 becomes
  // "'=A1,B1". An empty field is left alone, as it has no first character to test.
  if (!field.empty() && std::string("=+-@\t\r").find(field[0]) != std::string::npos) {
    field.insert(0, 1, '\'');
  }
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string quoted = "\"";
  for (char c : field) {
    // A quote inside is written twice: 4" pan becomes "4"" pan".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// "2026-12-24 12:01:05" in local time, "-" when not reached.
std::string local_time_text(Timestamp at, const char* none) {
  // Tested before the division, as kNotReached is a mark and not a time. The table passes "-" for
  // none and the CSV an empty text.
  if (at == kNotReached) return none;
  const std::time_t seconds = static_cast<std::time_t>(at / 1000);
  std::tm fields{};
  localtime_r(&seconds, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
  return text;
}

// text right-aligned in width columns.
std::string padded(const std::string& text, std::size_t width) {
  // A text that is too long is kept whole and pushes the rest of its line to the right. Without
  // the test the unsigned subtraction would wrap round to a huge count.
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string duration_cell(const Durations& durations, std::int64_t ms) {
  return durations.count == 0 ? "-" : duration_text(ms);
}

// The table's columns: hour, created, delivered, voided, then median, p90
// and max of each of the two durations.
std::string table_row(const std::string& label, const std::string& created,
                      const std::string& delivered, const std::string& voided,
                      const std::vector<std::string>& durations) {
  // The label fills 6 columns from the left and the counts take 8 + 10 + 7 = 25. The headings in
  // write_table() are built from the same widths.
  std::string row = label + std::string(label.size() < 6 ? 6 - label.size() : 0, ' ') +
                    padded(created, 8) + padded(delivered, 10) + padded(voided, 7);
  for (std::size_t i = 0; i < durations.size(); ++i) {
    // Two blanks go before the durations at 0 and 3, which sets the two groups of three apart;
    // each group is 24 columns wide.
    row += (i % 3 == 0 ? "  " : "") + padded(durations[i], 8);
  }
  return row + "\n";
}

void write_figures_row(std::ostream& out, const std::string& label, const Figures& figures) {
  std::vector<std::string> durations;
  // The order, to_done first and then median, p90 and max, has to match the headings write_table()
  // passes to table_row().
  for (const Durations* d : {&figures.to_done, &figures.to_delivery}) {
    durations.push_back(duration_cell(*d, d->median));
    durations.push_back(duration_cell(*d, d->p90));
    durations.push_back(duration_cell(*d, d->max));
  }
  out << table_row(label, std::to_string(figures.created), std::to_string(figures.delivered),
                   std::to_string(figures.voided), durations);
}

std::string hour_label(int hour) {
  char text[16];  // room for any int: GCC at -O1 cannot tell that hour is 0..23
  std::snprintf(text, sizeof text, "%02d:00", hour);
  return text;
}

// Seconds with millisecond decimals.
std::string seconds_text(std::int64_t ms) {
  char text[32];
  // The remainder is filled up to three digits: 61005 ms gives "61.005", where a plain number
  // would give "61.5", almost half a second more.
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return text;
}

// "" when there are no durations.
std::string seconds_cell(const Durations& durations, std::int64_t ms) {
  return durations.count == 0 ? "" : seconds_text(ms);
}

void write_csv_row(std::ostream& out, const std::string& label, const Figures& figures) {
  // The label is written without csv_field(), which is enough for the hour numbers and "total"
  // that write_csv() passes.
  out << label << "," << figures.created << "," << figures.delivered;
  for (const Durations* durations : {&figures.to_done, &figures.to_delivery}) {
    out << "," << durations->count << "," << seconds_cell(*durations, durations->median) << ","
        << seconds_cell(*durations, durations->p90) << ","
        << seconds_cell(*durations, durations->max);
  }
  // Last, so the columns before it stay where they were.
  out << "," << figures.voided << "\n";
}

// Each station's orders and preparation times (creation to its last item
// DONE).
void write_station_table(std::ostream& out, const SpeedReport& report) {
  // Without stations the heading is left out too.
  if (report.stations.empty()) return;
  // Starts at the heading's own length, 7, and grows to the longest name, so the subtraction in
  // label cannot go below 0. With "bar" and "cold-prep" the width is 9 and "bar" gets six blanks
  // after it.
  std::size_t width = std::string("station").size();
  for (const StationFigures& station : report.stations) width = std::max(width, station.station.size());
  const auto label = [&](const std::string& text) { return text + std::string(width - text.size(), ' '); };
  out << "\nPreparation per station (creation -> its last item DONE)\n"
      << label("station") << padded("orders", 8) << "  " << padded("median", 8) << padded("p90", 8)
      << padded("max", 8) << "\n";
  for (const StationFigures& station : report.stations) {
    const Durations& d = station.preparation;
    out << label(station.station) << padded(std::to_string(station.orders), 8) << "  "
        << padded(duration_cell(d, d.median), 8) << padded(duration_cell(d, d.p90), 8)
        << padded(duration_cell(d, d.max), 8) << "\n";
  }
}

}  // namespace

nlohmann::json report_json(const SpeedReport& report) {
  nlohmann::json hours = nlohmann::json::array();
  // All 24 hours are listed, also those without orders, so a reader can use the hour as the index.
  for (int hour = 0; hour < 24; ++hour) {
    nlohmann::json figures = figures_json(report.hours[hour]);
    figures["hour"] = hour;
    hours.push_back(std::move(figures));
  }
  nlohmann::json slowest = nlohmann::json::array();
  for (const SlowOrder& order : report.slowest) slowest.push_back(slow_order_json(order));
  nlohmann::json stations = nlohmann::json::array();
  for (const StationFigures& station : report.stations) stations.push_back(station_json(station));
  // "station" is the filter the report was made with, null for none; "stations" holds the figures
  // of each station.
  const nlohmann::json station_filter =
      report.station.empty() ? nlohmann::json(nullptr) : nlohmann::json(report.station);
  return {{"from", day_text(report.from)},       {"to", day_text(report.to)},
          {"start", to_rfc3339(report.start)},   {"end", to_rfc3339(report.end)},
          {"total", figures_json(report.total)}, {"hours", std::move(hours)},
          {"slowest", std::move(slowest)},       {"station", station_filter},
          {"stations", std::move(stations)}};
}

// Drops the part of a second and does not round: 59999 ms is "0:59". The hours appear from 3600 s
// on, so 3599 s is "59:59" and 3600 s is "1:00:00".
std::string duration_text(std::int64_t ms) {
  const std::int64_t seconds = ms / 1000;
  char text[32];
  if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  } else {
    // The minutes are what is left after full hours: 3725 s is 62 minutes, 62 % 60 = 2, which
    // gives "1:02:05".
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  }
  return text;
}

void write_table(std::ostream& out, const SpeedReport& report) {
  out << "Orders from " << day_text(report.from) << " to " << day_text(report.to)
      << " (local time)" << (report.station.empty() ? "" : " with items of station " + report.station)
      << "\n";
  // All three counts must be 0, so a range with nothing but a voided order still gets its table.
  // Returning here also leaves out the stations and the slowest orders.
  if (report.total.created == 0 && report.total.delivered == 0 && report.total.voided == 0) {
    out << "No orders in this range.\n";
    return;
  }
  // The group headings span the columns of table_row(): 6 for the label, 25 for the three counts,
  // and 24 for each group of durations after its two blanks.
  out << "\n"
      << std::string(6, ' ') << padded("orders", 25) << "  " << padded("creation -> DONE", 24)
      << "  " << padded("DONE -> delivery", 24) << "\n"
      << table_row("hour", "created", "delivered", "voided",
                   {"median", "p90", "max", "median", "p90", "max"});
  for (int hour = 0; hour < 24; ++hour) {
    const Figures& figures = report.hours[hour];
    // Hours in which nothing happened are left out to keep the table short; the JSON and the CSV
    // keep them.
    if (figures.created == 0 && figures.delivered == 0 && figures.voided == 0) continue;
    write_figures_row(out, hour_label(hour), figures);
  }
  write_figures_row(out, "total", report.total);
  write_station_table(out, report);
  if (report.slowest.empty()) return;
  out << "\nSlowest orders (creation -> DONE)\n"
         " order  created              DONE                 delivered             to DONE"
         "  to delivery\n";
  for (const SlowOrder& order : report.slowest) {
    const auto to_delivery = order.to_delivery();
    // The widths follow the heading line above. A time takes 19 characters, so the "-" of an order
    // not delivered is padded to 19 to keep the columns after it in place.
    out << padded(std::to_string(order.order_id), 6) << "  "
        << local_time_text(order.created_at, "-") << "  " << local_time_text(order.done_at, "-")
        << "  " << padded(local_time_text(order.delivered_at, "-"), 19) << "  "
        << padded(duration_text(order.to_done()), 8)
        << padded(to_delivery ? duration_text(*to_delivery) : "-", 13) << "\n";
  }
}

// Writes three tables, each with its own header line and a blank line before the second and third.
// A program reading them has to split at the blank lines, as the columns differ.
void write_csv(std::ostream& out, const SpeedReport& report) {
  out << "hour,created,delivered,to_done_count,to_done_median_s,to_done_p90_s,to_done_max_s,"
         "to_delivery_count,to_delivery_median_s,to_delivery_p90_s,to_delivery_max_s,voided\n";
  // Each hour gets a row, even an empty one, so the first table has 24 rows and the total whatever
  // the range.
  for (int hour = 0; hour < 24; ++hour)
    write_csv_row(out, std::to_string(hour), report.hours[hour]);
  write_csv_row(out, "total", report.total);
  out << "\norder_id,created_at,done_at,delivered_at,to_done_s,to_delivery_s,type,priority,table,"
         "source\n";
  for (const SlowOrder& order : report.slowest) {
    // Times and durations that were not reached are empty cells. The table and source are free
    // text and go through csv_field(), since a comma in one would shift the columns.
    out << order.order_id << "," << local_time_text(order.created_at, "") << ","
        << local_time_text(order.done_at, "") << "," << local_time_text(order.delivered_at, "")
        << "," << seconds_text(order.to_done()) << ","
        << (order.to_delivery() ? seconds_text(*order.to_delivery()) : "") << ","
        << name_of(order.type) << "," << name_of(order.priority) << "," << csv_field(order.table)
        << "," << csv_field(order.source) << "\n";
  }
  // The header is written even when there are no stations, unlike in write_station_table(), so a
  // reader finds the third table each time.
  out << "\nstation,orders,preparation_count,preparation_median_s,preparation_p90_s,"
         "preparation_max_s\n";
  for (const StationFigures& station : report.stations) {
    const Durations& d = station.preparation;
    out << csv_field(station.station) << "," << station.orders << "," << d.count << ","
        << seconds_cell(d, d.median) << "," << seconds_cell(d, d.p90) << ","
        << seconds_cell(d, d.max) << "\n";
  }
}

}  // namespace Report
