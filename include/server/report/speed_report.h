#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/order_details.h"
#include "model/timestamp.h"

namespace Sqlite {
class Connection;
}

// How fast the kitchen served: figures computed from the order history an
// order store keeps (delivered orders stay in its database with their
// times).
//
// Definitions, shared by the report program, the JSON API and the page:
// - A range is whole days of the process's local time zone (TZ), from the
//   start of `from` to the end of `to`, both included.
// - An order belongs to the range, and to an hour, by its creation time;
//   "created" counts those. Its two durations, creation -> DONE and DONE ->
//   delivery, are counted in the hour it was created, once it has reached
//   the status that ends them. "delivered" counts orders by the hour of
//   their delivery, whenever they were created.
// - A voided order is counted apart, in "voided" by the hour it was
//   created, and nowhere else: not in "created", not in the durations nor
//   among the slowest orders.
// - Hours are hours of the local day, 0 to 23, added up over every day of
//   the range (the 12 o'clock figures of a week hold all seven lunches).
// - A station's preparation time of an order is from the order's creation
//   to the moment the last of the order's items of that station was DONE,
//   once all of them are; it counts with the order's creation like the
//   order's own durations. Items stored before stations existed (schema
//   version 1) belong to no station.
// - With a station, only the orders that have an item of that station
//   count, everywhere in the report.
// - Percentiles are nearest-rank: the p-th percentile of n sorted values is
//   the value at rank ceil(p * n / 100), counting from 1. The median is the
//   50th: for an even count the lower of the two middle values. Every
//   figure is therefore a duration that some order really took.
namespace Report {

// A day of the calendar.
struct Day {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  bool operator==(const Day& other) const {
    return year == other.year && month == other.month && day == other.day;
  }
  bool operator<(const Day& other) const;
};

// "2026-12-24": exactly four, two and two digits, a real date of the years
// 1970 to 9999. Anything else gives nothing.
std::optional<Day> parse_day(const std::string& text);
// "2026-12-24".
std::string day_text(const Day& day);
// The local day at the moment `at`.
Day local_day(Timestamp at);

// The moment the local day starts (ms since the epoch); day + 1 gives the
// end of day. Days past the end of a month roll over (Dec 32 is Jan 1).
Timestamp local_day_start(const Day& day);
Day next_day(const Day& day);

// Median, 90th percentile and maximum of some durations (ms). All three
// are 0 when count is 0.
struct Durations {
  std::size_t count = 0;
  std::int64_t median = 0;
  std::int64_t p90 = 0;
  std::int64_t max = 0;
};

// The nearest-rank percentile (1..100) of values sorted ascending; values
// must not be empty.
std::int64_t nearest_rank(const std::vector<std::int64_t>& sorted, int percent);
// Sorts values and summarizes them.
Durations summarize(std::vector<std::int64_t> values);

struct Figures {
  std::size_t created = 0;
  std::size_t delivered = 0;
  std::size_t voided = 0;
  Durations to_done;      // creation -> DONE
  Durations to_delivery;  // DONE -> DELIVERED
};

// An order of the range that reached DONE, with its times; delivered_at is
// kNotReached until it is delivered.
struct SlowOrder {
  int order_id = 0;
  Timestamp created_at = kNotReached;
  Timestamp done_at = kNotReached;
  Timestamp delivered_at = kNotReached;

  // What the point-of-sale told of it ("" or NONE when not given).
  OrderType type = OrderType::NONE;
  Priority priority = Priority::NONE;
  std::string table;
  std::string source;

  // creation -> DONE in ms (a wall clock set back counts as 0).
  std::int64_t to_done() const;
  // DONE -> delivery in ms, nothing before the delivery.
  std::optional<std::int64_t> to_delivery() const;
};

// One station's part of the orders of a range.
struct StationFigures {
  std::string station;
  // Orders with at least one item of the station.
  std::size_t orders = 0;
  // Their preparation times, of those whose station items are all DONE.
  Durations preparation;
};

struct SpeedReport {
  Day from;
  Day to;
  // The station the report is limited to; empty: every order.
  std::string station;
  Timestamp start = 0;  // start of from, local time
  Timestamp end = 0;    // end of to (start of the day after it)
  std::array<Figures, 24> hours;
  Figures total;
  // The orders that took longest from creation to DONE, slowest first
  // (equal times: lower id first); at most the number asked for.
  std::vector<SlowOrder> slowest;
  // Every station of the range's orders (only the asked one with a
  // station), by name.
  std::vector<StationFigures> stations;
};

// The database could not be read as an order store; what() is the reason.
class ReportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr std::size_t kDefaultSlowest = 10;

// The report of [from, to] from an open order store database. Reads in one
// transaction, so all figures come from the same moment of the history;
// needs only read access, and as a write-ahead-log reader it never blocks
// the server that writes. Throws ReportError for a database that is not an
// order store or whose schema this program does not know, and for a range
// whose from is after its to. db is used only during the call.
// station: only the orders with an item of that station ("" for all);
// ReportError for a station with a database of schema version 1, which has
// none.
SpeedReport speed_report(Sqlite::Connection& db, const Day& from, const Day& to,
                         std::size_t slowest = kDefaultSlowest, const std::string& station = "");

// Opens the database at path read-only (never creating it) and reports as
// above. Throws ReportError "PATH: reason" when it cannot be opened or read.
SpeedReport speed_report(const std::string& path, const Day& from, const Day& to,
                         std::size_t slowest = kDefaultSlowest, const std::string& station = "");

}  // namespace Report
