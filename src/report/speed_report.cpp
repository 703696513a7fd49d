#include "report/speed_report.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <tuple>

#include "store/order_store.h"
#include "store/sqlite.h"

namespace Report {

namespace {

constexpr std::int64_t kHourMs = 3600 * 1000;
// A reader waits this long for the rare lock a writer holds (the recovery
// of a log), instead of failing at once.
constexpr int kBusyTimeoutMs = 2000;

bool leap_year(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

std::tm local_tm(Timestamp at) {
  const std::time_t seconds = static_cast<std::time_t>(at / 1000);
  std::tm fields{};
  localtime_r(&seconds, &fields);
  return fields;
}

// The local hour of day of moments that mostly come in ascending order:
// the span of the last hour looked up is kept, so a range's orders cost one
// time-zone conversion per hour instead of one each.
class LocalHours {
 public:
  int hour_of(Timestamp at) {
    if (at < start_ || at >= end_) {
      const std::tm fields = local_tm(at);
      hour_ = fields.tm_hour;
      start_ = at - (fields.tm_min * 60 + fields.tm_sec) * std::int64_t{1000} - at % 1000;
      end_ = start_ + kHourMs;  // time zones change their offset on the hour
    }
    return hour_;
  }

 private:
  Timestamp start_ = 0;
  Timestamp end_ = 0;
  int hour_ = 0;
};

// One read transaction: every query inside sees the same moment of the
// history. Rolled back (nothing to keep) when it ends.
class ReadTransaction {
 public:
  explicit ReadTransaction(Sqlite::Connection& db) : db_(db) { db_.exec("BEGIN"); }
  ~ReadTransaction() {
    try {
      db_.exec("ROLLBACK");
    } catch (const Sqlite::Error&) {
      // Nothing was written; a failed end of a read changes nothing.
    }
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  Sqlite::Connection& db_;
};

// The schema version of an order store this program can read.
std::int64_t check_schema(Sqlite::Connection& db) {
  // The first read fails with "file is not a database" for any other file.
  const std::int64_t application = db.query_int("PRAGMA application_id");
  const std::int64_t version = db.query_int("PRAGMA user_version");
  if (application != OrderStore::kApplicationId || version < 1) {
    throw ReportError("not an orderboard database");
  }
  if (version > OrderStore::kSchemaVersion) {
    throw ReportError("schema version " + std::to_string(version) +
                      " is newer than this program's (" +
                      std::to_string(OrderStore::kSchemaVersion) + ")");
  }
  return version;
}

// The first version that knows stations and the point-of-sale's fields.
constexpr std::int64_t kStationsSchema = 2;

// The orders of the report: every one, or those with an item of its
// station (parameter ?3, "" for every one).
const char* const kOfStation =
    "(?3 = '' OR EXISTS (SELECT 1 FROM items AS i WHERE i.order_id = orders.order_id "
    "AND i.station = ?3))";
// The first version that knows voided orders.
constexpr std::int64_t kVoidsSchema = 3;

// A duration that a wall clock set back would make negative counts as 0.
std::int64_t between(Timestamp from, Timestamp to) {
  return std::max<std::int64_t>(0, to - from);
}

struct Samples {
  std::vector<std::int64_t> to_done;
  std::vector<std::int64_t> to_delivery;
};

void add_created(SpeedReport& report, std::array<Samples, 24>& samples, LocalHours& hours,
                 Sqlite::Connection& db, bool stations, bool voids, std::vector<SlowOrder>& done) {
  // An older database, not yet upgraded by a server, has no voids.
  auto rows = db.prepare(
      std::string("SELECT order_id, created_at, done_at, delivered_at, ") +
      (stations ? "order_type, priority, dining_table, source, " : "NULL, NULL, NULL, NULL, ") +
      (voids ? "voided_at" : "NULL") + " FROM orders WHERE " +
      (stations ? std::string(kOfStation) + " AND " : "") +
      "created_at >= ?1 AND created_at < ?2 ORDER BY created_at");
  rows.bind(1, std::int64_t{report.start}).bind(2, std::int64_t{report.end});
  if (stations) rows.bind(3, report.station);
  while (rows.step()) {
    SlowOrder order;
    order.order_id = static_cast<int>(rows.column_int(0));
    order.created_at = rows.column_int(1);
    order.done_at = rows.column_optional_int(2).value_or(kNotReached);
    order.delivered_at = rows.column_optional_int(3).value_or(kNotReached);
    order.type = order_type_from_text(rows.column_text(4)).value_or(OrderType::NONE);
    order.priority = priority_from_text(rows.column_text(5)).value_or(Priority::NONE);
    order.table = rows.column_text(6);
    order.source = rows.column_text(7);
    const int hour = hours.hour_of(order.created_at);
    if (rows.column_optional_int(8)) {
      ++report.hours[hour].voided;
      continue;
    }
    ++report.hours[hour].created;
    if (order.done_at == kNotReached) continue;
    samples[hour].to_done.push_back(order.to_done());
    if (const auto to_delivery = order.to_delivery()) {
      samples[hour].to_delivery.push_back(*to_delivery);
    }
    done.push_back(order);
  }
}

void add_delivered(SpeedReport& report, LocalHours& hours, Sqlite::Connection& db, bool stations) {
  auto rows = db.prepare(std::string("SELECT delivered_at FROM orders WHERE ") +
                         (stations ? std::string(kOfStation) + " AND " : "") +
                         "delivered_at >= ?1 AND delivered_at < ?2 ORDER BY delivered_at");
  rows.bind(1, std::int64_t{report.start}).bind(2, std::int64_t{report.end});
  if (stations) rows.bind(3, report.station);
  while (rows.step()) ++report.hours[hours.hour_of(rows.column_int(0))].delivered;
}

// Per station and order of the range: the order's creation, the last DONE
// of its items there and how many of them are not DONE yet.
void add_stations(SpeedReport& report, Sqlite::Connection& db, bool voids) {
  // A voided order is counted apart, never in a station's figures.
  auto rows = db.prepare(
      std::string("SELECT i.station, o.created_at, max(i.done_at), count(*) - count(i.done_at) "
                  "FROM orders AS o JOIN items AS i ON i.order_id = o.order_id "
                  "WHERE o.created_at >= ?1 AND o.created_at < ?2 AND i.station IS NOT NULL "
                  "AND (?3 = '' OR i.station = ?3) ") +
      (voids ? "AND o.voided_at IS NULL " : "") + "GROUP BY i.station, o.order_id ORDER BY i.station");
  rows.bind(1, std::int64_t{report.start}).bind(2, std::int64_t{report.end}).bind(3, report.station);
  std::vector<std::int64_t> samples;
  const auto close_station = [&] {
    if (!report.stations.empty()) report.stations.back().preparation = summarize(std::move(samples));
    samples.clear();
  };
  while (rows.step()) {
    const std::string station = rows.column_text(0);
    if (report.stations.empty() || report.stations.back().station != station) {
      close_station();
      report.stations.push_back(StationFigures{station, 0, {}});
    }
    ++report.stations.back().orders;
    if (rows.column_int(3) == 0) samples.push_back(between(rows.column_int(1), rows.column_int(2)));
  }
  close_station();
}

void summarize_hours(SpeedReport& report, const std::array<Samples, 24>& samples) {
  Samples all;
  for (int hour = 0; hour < 24; ++hour) {
    Figures& figures = report.hours[hour];
    figures.to_done = summarize(samples[hour].to_done);
    figures.to_delivery = summarize(samples[hour].to_delivery);
    report.total.created += figures.created;
    report.total.delivered += figures.delivered;
    report.total.voided += figures.voided;
    all.to_done.insert(all.to_done.end(), samples[hour].to_done.begin(),
                       samples[hour].to_done.end());
    all.to_delivery.insert(all.to_delivery.end(), samples[hour].to_delivery.begin(),
                           samples[hour].to_delivery.end());
  }
  report.total.to_done = summarize(std::move(all.to_done));
  report.total.to_delivery = summarize(std::move(all.to_delivery));
}

void keep_slowest(SpeedReport& report, std::vector<SlowOrder> done, std::size_t count) {
  const auto slower = [](const SlowOrder& a, const SlowOrder& b) {
    return std::make_tuple(-a.to_done(), a.order_id) < std::make_tuple(-b.to_done(), b.order_id);
  };
  const std::size_t kept = std::min(count, done.size());
  std::partial_sort(done.begin(), done.begin() + static_cast<std::ptrdiff_t>(kept), done.end(),
                    slower);
  done.resize(kept);
  report.slowest = std::move(done);
}

}  // namespace

std::int64_t SlowOrder::to_done() const {
  return between(created_at, done_at);
}

std::optional<std::int64_t> SlowOrder::to_delivery() const {
  if (delivered_at == kNotReached) return std::nullopt;
  return between(done_at, delivered_at);
}

bool Day::operator<(const Day& other) const {
  return std::tie(year, month, day) < std::tie(other.year, other.month, other.day);
}

std::optional<Day> parse_day(const std::string& text) {
  // Exactly YYYY-MM-DD: no sign, blank or other width that a number
  // parser would let through.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto number = [&](std::size_t from, std::size_t length) {
    int value = 0;
    for (std::size_t i = from; i < from + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const Day day{number(0, 4), number(5, 2), number(8, 2)};
  if (day.year < 1970 || day.month < 1 || day.month > 12) return std::nullopt;
  if (day.day < 1 || day.day > days_in_month(day.year, day.month)) return std::nullopt;
  return day;
}

std::string day_text(const Day& day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", day.year, day.month, day.day);
  return text;
}

Day local_day(Timestamp at) {
  const std::tm fields = local_tm(at);
  return Day{fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday};
}

Timestamp local_day_start(const Day& day) {
  std::tm fields{};
  fields.tm_year = day.year - 1900;
  fields.tm_mon = day.month - 1;
  fields.tm_mday = day.day;
  fields.tm_isdst = -1;  // whichever offset the zone has at that midnight
  return static_cast<Timestamp>(std::mktime(&fields)) * 1000;
}

Day next_day(const Day& day) {
  if (day.day < days_in_month(day.year, day.month)) return Day{day.year, day.month, day.day + 1};
  if (day.month < 12) return Day{day.year, day.month + 1, 1};
  return Day{day.year + 1, 1, 1};
}

std::int64_t nearest_rank(const std::vector<std::int64_t>& sorted, int percent) {
  // ceil(percent * n / 100) in whole numbers, at least rank 1.
  const std::size_t n = sorted.size();
  const std::size_t rank =
      std::max<std::size_t>(1, (static_cast<std::size_t>(percent) * n + 99) / 100);
  return sorted[rank - 1];
}

Durations summarize(std::vector<std::int64_t> values) {
  Durations result;
  result.count = values.size();
  if (values.empty()) return result;
  std::sort(values.begin(), values.end());
  result.median = nearest_rank(values, 50);
  result.p90 = nearest_rank(values, 90);
  result.max = values.back();
  return result;
}

namespace {

// The figures; throws Sqlite::Error and ReportError.
SpeedReport compute(Sqlite::Connection& db, const Day& from, const Day& to, std::size_t slowest,
                    const std::string& station) {
  if (to < from) throw ReportError("the range starts after it ends");
  SpeedReport report;
  report.from = from;
  report.to = to;
  report.station = station;
  report.start = local_day_start(from);
  report.end = local_day_start(next_day(to));
  db.exec("PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs));
  ReadTransaction transaction(db);
  const std::int64_t version = check_schema(db);
  const bool stations = version >= kStationsSchema;
  const bool voids = version >= kVoidsSchema;
  if (!stations && !station.empty()) {
    throw ReportError("schema version 1 has no stations (the server upgrades it when it starts)");
  }
  std::array<Samples, 24> samples;
  std::vector<SlowOrder> done;
  LocalHours hours;
  add_created(report, samples, hours, db, stations, voids, done);
  add_delivered(report, hours, db, stations);
  summarize_hours(report, samples);
  keep_slowest(report, std::move(done), slowest);
  if (stations) add_stations(report, db, voids);
  return report;
}

// SQLite's file: URI of path, the characters that mean something in a URI
// escaped.
std::string file_uri(const std::string& path) {
  std::string uri = "file:";
  for (const char c : path) {
    if (c == '?' || c == '#' || c == '%') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      uri += escaped;
    } else {
      uri += c;
    }
  }
  return uri;
}

bool file_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

SpeedReport speed_report(Sqlite::Connection& db, const Day& from, const Day& to,
                         std::size_t slowest, const std::string& station) {
  try {
    return compute(db, from, to, slowest, station);
  } catch (const Sqlite::Error& e) {
    throw ReportError(e.what());
  }
}

SpeedReport speed_report(const std::string& path, const Day& from, const Day& to,
                         std::size_t slowest, const std::string& station) {
  if (to < from) throw ReportError("the range starts after it ends");
  try {
    {
      Sqlite::Connection db(path, SQLITE_OPEN_READONLY);
      try {
        return compute(db, from, to, slowest, station);
      } catch (const Sqlite::Error& e) {
        // A write-ahead-log reader needs the log's shared-memory file. When
        // there is none and none can be made (a copy on read-only media), no
        // server has the file open, so it is read as it lies.
        if (e.code() != SQLITE_READONLY || file_exists(path + "-shm") ||
            file_exists(path + "-wal")) {
          throw;
        }
      }
    }
    Sqlite::Connection frozen(file_uri(path) + "?immutable=1",
                              SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    return compute(frozen, from, to, slowest, station);
  } catch (const Sqlite::Error& e) {
    throw ReportError(path + ": " + e.what());
  } catch (const ReportError& e) {
    throw ReportError(path + ": " + e.what());
  }
}

}  // namespace Report
