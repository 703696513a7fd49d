// report_bench: how long the speed report takes on a year of history.
//
//   report_bench generate DATABASE [--days N] [--per-day N]
//       a new order store (the real schema) holding N days up to yesterday
//       of delivered orders, per-day orders each, at lunch- and dinner-like
//       hours, with two items each
//   report_bench time DATABASE
//       the report of the last day and of the whole year, each the median of
//       several runs, beside a floor measured in the same run: one bare
//       pass over the same rows in SQLite
//   report_bench read-loop DATABASE SECONDS
//       year reports back to back for SECONDS (a load beside a server);
//       prints how many it made
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "model/timestamp.h"
#include "report/speed_report.h"
#include "store/order_store.h"
#include "store/sqlite.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Report::Day days_before(Report::Day day, int days) {
  Timestamp at = Report::local_day_start(day);
  // Noon keeps a day of 23 or 25 hours from skipping or repeating a date.
  at += 12 * 3600 * 1000;
  return Report::local_day(at - static_cast<Timestamp>(days) * 24 * 3600 * 1000);
}

Report::Day yesterday() {
  return days_before(Report::local_day(now_timestamp()), 1);
}

int generate(const std::string& path, int days, int per_day) {
  { OrderStore store(path); }  // the schema, as a server makes it
  Sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
  db.exec("PRAGMA synchronous = OFF");
  auto order = db.prepare(
      "INSERT INTO orders (order_id, status, created_at, in_progress_at, done_at, delivered_at) "
      "VALUES (?1, 'DELIVERED', ?2, ?3, ?4, ?5)");
  auto item = db.prepare(
      "INSERT INTO items (order_id, position, item_id, description, quantity, status, new_at, "
      "in_progress_at, done_at) VALUES (?1, ?2, ?3, ?4, 1, 'DONE', ?5, ?6, ?7)");
  std::mt19937 random(7);
  // Minutes after opening at 10:00; two busy peaks around 12:30 and 19:00.
  std::normal_distribution<double> lunch(150, 45), dinner(540, 60);
  std::lognormal_distribution<double> prepare_minutes(2.2, 0.5), wait_minutes(0.7, 0.6);
  const Report::Day last = yesterday();
  int id = 1000;
  db.exec("BEGIN");
  for (int d = days - 1; d >= 0; --d) {
    const Timestamp opening = Report::local_day_start(days_before(last, d)) + 10 * 3600 * 1000;
    std::vector<Timestamp> created;
    for (int i = 0; i < per_day; ++i) {
      const double minute = std::clamp(i % 2 ? lunch(random) : dinner(random), 0.0, 719.0);
      created.push_back(opening + static_cast<Timestamp>(minute * 60000));
    }
    std::sort(created.begin(), created.end());  // ids rise with creation, as the server's do
    for (Timestamp at : created) {
      const Timestamp started = at + 20000;
      const Timestamp done = at + static_cast<Timestamp>(prepare_minutes(random) * 60000);
      const Timestamp delivered = done + static_cast<Timestamp>(wait_minutes(random) * 60000);
      order.bind(1, std::int64_t{id})
          .bind(2, at)
          .bind(3, started)
          .bind(4, done)
          .bind(5, delivered)
          .run();
      for (int position = 0; position < 2; ++position) {
        item.bind(1, std::int64_t{id})
            .bind(2, std::int64_t{position})
            .bind(3, std::int64_t{position + 1})
            .bind(4, std::string(position ? "green tea" : "noodle soup"))
            .bind(5, at)
            .bind(6, started)
            .bind(7, done)
            .run();
      }
      ++id;
    }
  }
  db.exec("UPDATE counters SET next_order_id = " + std::to_string(id));
  db.exec("COMMIT");
  std::cout << "generated " << id - 1000 << " orders over " << days << " days up to "
            << Report::day_text(last) << "\n";
  return 0;
}

template <typename F>
double median_ms(int runs, F&& run) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(ms_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

int time_reports(const std::string& path) {
  const Report::Day last = yesterday();
  const Report::Day first = days_before(last, 364);
  Sqlite::Connection db(path, SQLITE_OPEN_READONLY);
  std::size_t orders = 0;
  const double floor = median_ms(5, [&] {
    auto rows = db.prepare(
        "SELECT order_id, created_at, done_at, delivered_at FROM orders WHERE created_at >= ?1");
    rows.bind(1, Report::local_day_start(first));
    orders = 0;
    while (rows.step()) orders += rows.column_int(3) != 0;
  });
  const double day = median_ms(21, [&] { Report::speed_report(path, last, last); });
  const double year = median_ms(5, [&] { Report::speed_report(path, first, last); });
  std::printf("rows of the year:      %zu\n", orders);
  std::printf("floor (bare pass):     %8.2f ms\n", floor);
  std::printf("report of a day:       %8.2f ms  (%.3fx the floor)\n", day, day / floor);
  std::printf("report of a year:      %8.2f ms  (%.2fx the floor; aim: under 200 ms)\n", year,
              year / floor);
  return 0;
}

int read_loop(const std::string& path, double seconds) {
  const Report::Day last = yesterday();
  const Report::Day first = days_before(last, 364);
  const auto start = Clock::now();
  long reports = 0;
  while (ms_since(start) < seconds * 1000) {
    Report::speed_report(path, first, last);
    ++reports;
  }
  std::cout << reports << " year reports in " << seconds << " s\n";
  return 0;
}

int usage() {
  std::cerr << "usage: report_bench generate DATABASE [--days N] [--per-day N]\n"
               "       report_bench time DATABASE\n"
               "       report_bench read-loop DATABASE SECONDS\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() >= 2 && args[0] == "generate") {
      int days = 365, per_day = 500;
      for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
        if (args[i] == "--days")
          days = std::stoi(args[i + 1]);
        else if (args[i] == "--per-day")
          per_day = std::stoi(args[i + 1]);
        else
          return usage();
      }
      return generate(args[1], days, per_day);
    }
    if (args.size() == 2 && args[0] == "time") return time_reports(args[1]);
    if (args.size() == 3 && args[0] == "read-loop") return read_loop(args[1], std::stod(args[2]));
  } catch (const std::exception& e) {
    std::cerr << "report_bench: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
