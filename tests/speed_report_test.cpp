// The speed report computed from a real order store database that each
// test fills with orders of known times, in a fixed time zone.
#include "report/speed_report.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "report/report_output.h"
#include "store/order_store.h"
#include "store/sqlite.h"
#include "history.h"
#include "files.h"
#include "network.h"
#include "processes.h"
#include "server_process.h"

namespace {

using Report::Day;
using TestSupport::TempDir;

using TestSupport::kReportZone;

// Sets the time zone of the test process itself, since the expected times and the in-process
// reports both depend on local time. There is no TearDown, so the zone stays set for the rest of
// the run. The report program runs as a child and gets the same zone from report_program instead.
class ZoneEnvironment : public ::testing::Environment {
 public:
  // The last argument of setenv lets kReportZone replace a TZ inherited from the shell, and tzset
  // makes the C library take up the new value. SetUp runs once, before the first test.
  void SetUp() override {
    ::setenv("TZ", kReportZone, 1);
    ::tzset();
  }
};
// Registration has to happen before RUN_ALL_TESTS, which the initialization of this
// namespace-scope constant ensures. googletest takes ownership of the object and deletes it, so
// nothing here may delete it.
const auto* const kZoneEnvironment = ::testing::AddGlobalTestEnvironment(new ZoneEnvironment);

// Reads the text as local time in the report zone and gives milliseconds. In winter that zone is
// one hour ahead of UTC: "2026-12-24 00:00:00" is the moment 2026-12-23T23:00:00.000Z, as the JSON
// test below spells out.
Timestamp local(const std::string& text) {
  return TestSupport::report_zone_time(text);
}

// ASSERT_TRUE cannot be used in a function that returns a value, so a bad date is recorded as a
// failure and the test goes on with a default Day.
Day day(const std::string& text) {
  const auto parsed = Report::parse_day(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Day{});
}

using Row = TestSupport::HistoryRow;

// Writes the rows to orders.db inside dir and returns its path, which is of use only while dir
// lives. With no rows the result is still a valid order store, which the tests of a bad range and
// of a running writer rely on.
std::string make_history(const TempDir& dir, const std::vector<Row>& rows) {
  const std::string path = dir.file("orders.db");
  TestSupport::write_history(path, rows);
  return path;
}

std::string durations_text(const Report::Durations& d) {
  // With a count of zero the other fields carry no information, so they are not printed.
  if (d.count == 0) return "-";
  // The integer division drops the milliseconds, so 900500 would print as 900. Tests that care
  // about fractions of a second compare the fields themselves or the JSON and CSV output.
  return std::to_string(d.count) + "x " + std::to_string(d.median / 1000) + "/" +
         std::to_string(d.p90 / 1000) + "/" + std::to_string(d.max / 1000);
}

// The void count is appended only when it is not zero, so the expected lines of cases without
// voids need no "v0".
std::string figures_text(const std::string& label, const Report::Figures& f) {
  return label + " c" + std::to_string(f.created) + " d" + std::to_string(f.delivered) + " done " +
         durations_text(f.to_done) + " delivery " + durations_text(f.to_delivery) +
         (f.voided != 0 ? " v" + std::to_string(f.voided) : "");
}

// Every hour with anything in it, the total and the slowest ids: the whole
// report in lines that a failing case prints in full. Durations in seconds:
// count x median/p90/max.
std::vector<std::string> describe(const Report::SpeedReport& report) {
  std::vector<std::string> lines;
  for (int hour = 0; hour < 24; ++hour) {
    const Report::Figures& f = report.hours[hour];
    // An hour may have deliveries or voids but no created orders, so each count is tested for
    // itself. Durations of delivery need no test here: they stand in the hour of creation, where
    // created is above zero already.
    if (f.created != 0 || f.delivered != 0 || f.to_done.count != 0 || f.voided != 0) {
      lines.push_back(figures_text(std::to_string(hour), f));
    }
  }
  // The total is written even when it is all zeros, so an empty range still gives two lines: the
  // total and a bare "slowest".
  lines.push_back(figures_text("total", report.total));
  std::string slowest = "slowest";
  // The space goes before each id, so no trailing space is left when the list is empty.
  for (const auto& order : report.slowest) slowest += " " + std::to_string(order.order_id);
  lines.push_back(slowest);
  return lines;
}

// One report to compute: the rows to store, the range to ask for, and the lines describe must
// give. Both from and to are included in the range.
struct Case {
  // Becomes part of the test's name, so it must be unique among the cases and hold only letters,
  // digits and underscores.
  const char* name;
  // A row is the id, then the times of creation, DONE and delivery, and optionally of the void. An
  // empty text means the order never got there.
  std::vector<Row> rows;
  const char* from;
  const char* to;
  std::vector<std::string> expected;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// The figures are nearest-rank values in whole seconds. In UndeliveredOrders the finished
// durations are 600 and 1800: the median has rank ceil(50 * 2 / 100) = 1, giving 600, and p90 has
// rank ceil(1.8) = 2, giving 1800. In SlowestOrdersTiesAndLimit there are eleven durations: rank 6
// is 300, rank 10 is 540, and order 1010 with its 30 seconds is the one that falls off the list of
// ten.
const Case kCases[] = {
    // A void counts apart, by its creation hour: not created, no duration,
    // not among the slowest, however long it had waited or when it ended.
    {"VoidsApart",
     {{1000, "2026-12-24 11:10:00", "2026-12-24 11:25:00", "2026-12-24 11:30:00"},
      {1001, "2026-12-24 11:20:00", "2026-12-24 13:00:00", "", "2026-12-24 13:05:00"},
      {1002, "2026-12-24 12:00:00", "", "", "2026-12-24 12:01:00"}},
     "2026-12-24",
     "2026-12-24",
     {"11 c1 d1 done 1x 900/900/900 delivery 1x 300/300/300 v1", "12 c0 d0 done - delivery - v1",
      "total c1 d1 done 1x 900/900/900 delivery 1x 300/300/300 v2", "slowest 1000"}},
    {"EmptyRange",
     {{1000, "2026-12-23 12:00:00", "2026-12-23 12:10:00", "2026-12-23 12:11:00"}},
     "2026-12-24",
     "2026-12-24",
     {"total c0 d0 done - delivery -", "slowest"}},
    {"OneOrder",
     {{1000, "2026-12-24 11:10:00", "2026-12-24 11:25:00", "2026-12-24 11:30:00"}},
     "2026-12-24",
     "2026-12-24",
     {"11 c1 d1 done 1x 900/900/900 delivery 1x 300/300/300",
      "total c1 d1 done 1x 900/900/900 delivery 1x 300/300/300", "slowest 1000"}},
    // Durations count in the hour of creation, the delivery in its own hour.
    {"AcrossHours",
     {{1000, "2026-12-24 11:50:00", "2026-12-24 12:10:00", "2026-12-24 13:05:00"}},
     "2026-12-24",
     "2026-12-24",
     {"11 c1 d0 done 1x 1200/1200/1200 delivery 1x 3300/3300/3300", "13 c0 d1 done - delivery -",
      "total c1 d1 done 1x 1200/1200/1200 delivery 1x 3300/3300/3300", "slowest 1000"}},
    {"AcrossMidnightFirstDay",
     {{1000, "2026-12-24 23:50:00", "2026-12-25 00:05:00", "2026-12-25 00:10:00"}},
     "2026-12-24",
     "2026-12-24",
     {"23 c1 d0 done 1x 900/900/900 delivery 1x 300/300/300",
      "total c1 d0 done 1x 900/900/900 delivery 1x 300/300/300", "slowest 1000"}},
    {"AcrossMidnightSecondDay",
     {{1000, "2026-12-24 23:50:00", "2026-12-25 00:05:00", "2026-12-25 00:10:00"}},
     "2026-12-25",
     "2026-12-25",
     {"0 c0 d1 done - delivery -", "total c0 d1 done - delivery -", "slowest"}},
    {"AcrossMidnightBothDays",
     {{1000, "2026-12-24 23:50:00", "2026-12-25 00:05:00", "2026-12-25 00:10:00"}},
     "2026-12-24",
     "2026-12-25",
     {"0 c0 d1 done - delivery -", "23 c1 d0 done 1x 900/900/900 delivery 1x 300/300/300",
      "total c1 d1 done 1x 900/900/900 delivery 1x 300/300/300", "slowest 1000"}},
    // The first and the last millisecond of the local day are in it; the
    // ones next to them are not (a UTC day would cut an hour off).
    {"DayEdgesInLocalTime",
     {{1000, "2026-12-23 23:59:59.999", "", ""},
      {1001, "2026-12-24 00:00:00.000", "", ""},
      {1002, "2026-12-24 23:59:59.999", "", ""},
      {1003, "2026-12-25 00:00:00.000", "", ""}},
     "2026-12-24",
     "2026-12-24",
     {"0 c1 d0 done - delivery -", "23 c1 d0 done - delivery -", "total c2 d0 done - delivery -",
      "slowest"}},
    // Open orders count as created; only finished durations are figures.
    {"UndeliveredOrders",
     {{1000, "2026-12-24 12:00:00", "", ""},
      {1001, "2026-12-24 12:05:00", "2026-12-24 12:35:00", ""},
      {1002, "2026-12-24 12:10:00", "2026-12-24 12:20:00", "2026-12-24 12:30:00"}},
     "2026-12-24",
     "2026-12-24",
     {"12 c3 d1 done 2x 600/1800/1800 delivery 1x 600/600/600",
      "total c3 d1 done 2x 600/1800/1800 delivery 1x 600/600/600", "slowest 1001 1002"}},
    // Hours add up over the days of a range; the total spans every hour.
    {"SameHourOnSeveralDays",
     {{1000, "2026-12-21 12:00:00", "2026-12-21 12:01:00", ""},
      {1001, "2026-12-22 12:00:00", "2026-12-22 12:03:00", ""},
      {1002, "2026-12-23 12:00:00", "2026-12-23 12:02:00", ""},
      {1003, "2026-12-23 18:00:00", "2026-12-23 18:04:00", ""}},
     "2026-12-21",
     "2026-12-23",
     {"12 c3 d0 done 3x 120/180/180 delivery -", "18 c1 d0 done 1x 240/240/240 delivery -",
      "total c4 d0 done 4x 120/240/240 delivery -", "slowest 1003 1001 1002 1000"}},
    // The day the clocks go forward has 23 hours and no 02:00.
    {"DayOfTheSwitchToSummerTime",
     {{1000, "2026-03-28 23:59:59", "", ""},
      {1001, "2026-03-29 01:30:00", "", ""},
      {1002, "2026-03-29 03:30:00", "", ""},
      {1003, "2026-03-29 23:59:59", "", ""},
      {1004, "2026-03-30 00:00:00", "", ""}},
     "2026-03-29",
     "2026-03-29",
     {"1 c1 d0 done - delivery -", "3 c1 d0 done - delivery -", "23 c1 d0 done - delivery -",
      "total c3 d0 done - delivery -", "slowest"}},
    // Equal times: the lower id first. At most ten of them.
    {"SlowestOrdersTiesAndLimit",
     {{1000, "2026-12-24 09:00:00", "2026-12-24 09:01:00", ""},
      {1001, "2026-12-24 09:00:00", "2026-12-24 09:09:00", ""},
      {1002, "2026-12-24 09:00:00", "2026-12-24 09:02:00", ""},
      {1003, "2026-12-24 09:00:00", "2026-12-24 09:09:00", ""},
      {1004, "2026-12-24 09:00:00", "2026-12-24 09:03:00", ""},
      {1005, "2026-12-24 09:00:00", "2026-12-24 09:04:00", ""},
      {1006, "2026-12-24 09:00:00", "2026-12-24 09:05:00", ""},
      {1007, "2026-12-24 09:00:00", "2026-12-24 09:06:00", ""},
      {1008, "2026-12-24 09:00:00", "2026-12-24 09:07:00", ""},
      {1009, "2026-12-24 09:00:00", "2026-12-24 09:08:00", ""},
      {1010, "2026-12-24 09:00:00", "2026-12-24 09:00:30", ""}},
     "2026-12-24",
     "2026-12-24",
     {"9 c11 d0 done 11x 300/540/540 delivery -", "total c11 d0 done 11x 300/540/540 delivery -",
      "slowest 1001 1003 1009 1008 1007 1006 1005 1004 1002 1000"}},
};

// An empty fixture whose only task is to tie the parameter type Case to the test below.
class SpeedReportCase : public ::testing::TestWithParam<Case> {};

TEST_P(SpeedReportCase, Figures) {
  TempDir dir;
  const Case& c = GetParam();
  const std::string path = make_history(dir, c.rows);
  // No limit or station is passed, so the defaults apply; the case with eleven orders shows that
  // the default limit is ten.
  const Report::SpeedReport report = Report::speed_report(path, day(c.from), day(c.to));
  // Comparing the whole list also catches an hour that should not be there, not just wrong figures
  // in an expected one.
  EXPECT_EQ(describe(report), c.expected);
}

// Names each instance after its case, as in Cases/SpeedReportCase.Figures/EmptyRange, so that a
// single case can be picked with a filter. By default googletest would number them.
INSTANTIATE_TEST_SUITE_P(Cases, SpeedReportCase, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SpeedReportTest, SlowOrderKeepsItsTimes) {
  TempDir dir;
  // The two times differ by 15 minutes and 250 milliseconds, which is 900000 + 250 = 900250 ms. A
  // report that rounded to seconds anywhere would miss this.
  const std::string path =
      make_history(dir, {{1000, "2026-12-24 11:10:00.100", "2026-12-24 11:25:00.350", ""}});
  const auto report = Report::speed_report(path, day("2026-12-24"), day("2026-12-24"));
  // Stops the test here if the list is empty, because the next lines index its first element.
  ASSERT_EQ(report.slowest.size(), 1u);
  EXPECT_EQ(report.slowest[0].created_at, local("2026-12-24 11:10:00.100"));
  EXPECT_EQ(report.slowest[0].done_at, local("2026-12-24 11:25:00.350"));
  // The empty delivery text comes back as kNotReached, and to_delivery therefore yields no value
  // instead of a difference with that marker.
  EXPECT_EQ(report.slowest[0].delivered_at, kNotReached);
  EXPECT_EQ(report.slowest[0].to_done(), 900250);
  EXPECT_FALSE(report.slowest[0].to_delivery());
  EXPECT_EQ(report.start, local("2026-12-24 00:00:00"));
  // The end is the first moment after the range, not its last millisecond. An order created
  // exactly at this time belongs to the next day, as DayEdgesInLocalTime checks.
  EXPECT_EQ(report.end, local("2026-12-25 00:00:00"));
}

// Nearest rank: ceil(p * n / 100), from 1.
struct RankCase {
  std::size_t n;
  int percent;
  std::int64_t expected;  // the values are 1..n, so the rank itself
};

// The cases sit on both sides of the rounding: 90 percent of 10 is exactly 9 and stays 9, while 90
// percent of 11 is 9.9 and becomes 10. A single value is its own median, p90 and maximum.
TEST(NearestRankTest, RankAtItsEdges) {
  const RankCase cases[] = {
      {1, 50, 1},   {1, 90, 1},  {1, 100, 1},   {2, 50, 1},    {2, 90, 2},      {3, 50, 2},
      {4, 50, 2},   {9, 90, 9},  {10, 90, 9},   {11, 90, 10},  {19, 90, 18},    {20, 90, 18},
      {21, 90, 19}, {100, 1, 1}, {100, 90, 90}, {101, 90, 91}, {100, 100, 100},
  };
  for (const RankCase& c : cases) {
    std::vector<std::int64_t> values;
    // Filled in ascending order, so the value at rank r is r and the expected number can be read
    // as the rank.
    for (std::size_t i = 1; i <= c.n; ++i) values.push_back(static_cast<std::int64_t>(i));
    EXPECT_EQ(Report::nearest_rank(values, c.percent), c.expected)
        << "n=" << c.n << " p" << c.percent;
  }
}

TEST(NearestRankTest, SummarizeSortsFirst) {
  // Sorted, these are 10 to 100, so rank 5 is 50 and rank 9 is 90. Taken in the order given, the
  // fifth value would be 90 and the ninth 80, so a missing sort cannot pass.
  const Report::Durations d = Report::summarize({70, 10, 40, 30, 90, 20, 60, 50, 80, 100});
  EXPECT_EQ(d.count, 10u);
  EXPECT_EQ(d.median, 50);
  EXPECT_EQ(d.p90, 90);
  EXPECT_EQ(d.max, 100);
  // No durations is a valid input and gives zeros. The count has to be looked at before the other
  // fields, since a maximum of 0 could also be a real duration.
  const Report::Durations none = Report::summarize({});
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.max, 0);
}

// Dates before 1970-01-01 are refused even if they exist. The forms with a plus sign or an inner
// blank have the right length of ten characters; a number parser that skips blanks or takes a sign
// would let them through.
TEST(ParseDayTest, OnlyRealDatesInTheirOneForm) {
  const std::pair<const char*, bool> cases[] = {
      {"2026-12-24", true},   {"2024-02-29", true},  {"2000-02-29", true},
      {"1970-01-01", true},   {"2026-02-29", false}, {"1900-02-29", false},
      {"2026-04-31", false},  {"2026-13-01", false}, {"2026-00-10", false},
      {"2026-12-00", false},  {"2026-12-32", false}, {"1969-12-31", false},
      {"26-12-24", false},    {"2026-1-05", false},  {"2026-12-24x", false},
      {" 2026-12-24", false}, {"2026/12/24", false}, {"", false},
      {"2026-+1-05", false},  {"2026-12- 4", false}, {"2026-12-24T00:00", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(Report::parse_day(text).has_value(), valid) << text;
  }
  EXPECT_EQ(Report::day_text(day("2024-02-29")), "2024-02-29");
  // next_day must carry over the end of a month and of a year, and know leap days: the report's
  // end is the start of the day after its last one.
  EXPECT_EQ(Report::day_text(Report::next_day(day("2024-02-29"))), "2024-03-01");
  EXPECT_EQ(Report::day_text(Report::next_day(day("2026-12-31"))), "2027-01-01");
}

TEST(SpeedReportTest, LocalDayOfAMoment) {
  EXPECT_EQ(Report::day_text(Report::local_day(local("2026-12-24 23:59:59.999"))), "2026-12-24");
  // This moment is 23:00 UTC on the 24th, so a day taken from UTC would be one too early. The line
  // above cannot show that, because its moment falls on the 24th in both.
  EXPECT_EQ(Report::day_text(Report::local_day(local("2026-12-25 00:00:00"))), "2026-12-25");
}

// Failures name the file and say why; none of them creates a file.
TEST(SpeedReportTest, RefusesWhatIsNotAReadableOrderStore) {
  TempDir dir;
  const Day today = day("2026-12-24");
  // Returns the text of the ReportError, or "no error" if the report went through. An exception of
  // another type is not caught here and fails the test.
  const auto error_of = [&](const std::string& path, const Day& from, const Day& to) {
    try {
      Report::speed_report(path, from, to);
    } catch (const Report::ReportError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const std::string missing = dir.file("missing.db");
  EXPECT_EQ(error_of(missing, today, today), missing + ": unable to open database file");
  // SQLite creates a missing file when it is opened with SQLITE_OPEN_CREATE; a mistyped path must
  // not leave an empty database behind.
  EXPECT_FALSE(std::ifstream(missing).good());

  const std::string text = dir.file("text.db");
  // The temporary stream is closed at the end of the statement, so the whole text is on disk
  // before the report opens the file. It does not start with the header of an SQLite file.
  std::ofstream(text) << std::string(4096, 'x');
  EXPECT_EQ(error_of(text, today, today), text + ": file is not a database");

  const std::string other = dir.file("other.db");
  // A proper SQLite file, but without the application id of an order store. The temporary
  // connection is closed at the end of the statement.
  Sqlite::Connection(other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).exec("CREATE TABLE t (a)");
  EXPECT_EQ(error_of(other, today, today), other + ": not an orderboard database");

  const std::string newer = dir.file("newer.db");
  // With the right application id the file passes as an order store, so the schema version alone
  // is the reason for the refusal.
  Sqlite::Connection(newer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
      .exec("PRAGMA application_id = " + std::to_string(OrderStore::kApplicationId) +
            "; PRAGMA user_version = 99; CREATE TABLE orders (order_id)");
  EXPECT_EQ(error_of(newer, today, today),
            newer + ": schema version 99 is newer than this program's (" +
                std::to_string(OrderStore::kSchemaVersion) + ")");

  const std::string good = make_history(dir, {});
  // The database is good, so only the order of the days can fail. This message names no file, as
  // the file is not at fault.
  EXPECT_EQ(error_of(good, day("2026-12-25"), today), "the range starts after it ends");
}

// A reader beside a running store: it sees what is committed and holds up
// no commit while its transaction is open.
TEST(SpeedReportTest, ReadsBesideAWritingStore) {
  TempDir dir;
  const std::string path = make_history(dir, {});
  OrderStore store(path);  // as a running server has it: locked, in WAL mode
  // Stands in for the commits of the running store. Each exec of an INSERT outside a transaction
  // commits by itself.
  Sqlite::Connection writer(path, SQLITE_OPEN_READWRITE);
  Sqlite::Connection reader(path, SQLITE_OPEN_READONLY);
  writer.exec("INSERT INTO orders (order_id, status, created_at) VALUES (1000, 'NEW', " +
              std::to_string(local("2026-12-24 10:00:00")) + ")");
  // A plain BEGIN in SQLite takes no snapshot yet; the first read does. The count below is
  // therefore needed to open the read transaction, and without it the second INSERT would meet no
  // reader at all.
  reader.exec("BEGIN");
  EXPECT_EQ(reader.query_int("SELECT count(*) FROM orders"), 1);
  // Commits while the reader holds its snapshot, which WAL mode allows. With a rollback journal
  // the commit would have to wait for the reader.
  writer.exec("INSERT INTO orders (order_id, status, created_at) VALUES (1001, 'NEW', " +
              std::to_string(local("2026-12-24 10:30:00")) + ")");
  // Gives up the snapshot, which still shows one order. The report then starts from the current
  // state and counts both.
  reader.exec("COMMIT");
  const auto report = Report::speed_report(reader, day("2026-12-24"), day("2026-12-24"));
  EXPECT_EQ(report.total.created, 2u);
}

// Milliseconds are cut off, not rounded, so 59999 is still 0:59. Hours appear from 3600000 on,
// with the minutes then padded to two digits, and they run past 24 without turning into days.
TEST(ReportOutputTest, DurationTexts) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0:00"},        {999, "0:00"},        {59999, "0:59"},      {60000, "1:00"},
      {3599999, "59:59"}, {3600000, "1:00:00"}, {3661000, "1:01:01"}, {90000000, "25:00:00"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(Report::duration_text(ms), text) << ms;
}

TEST(ReportOutputTest, JsonOfAReport) {
  TempDir dir;
  // The half second in the DONE time shows up on both sides of it: 900500 ms from creation to
  // DONE, and 299500 ms from there to delivery.
  const std::string path = make_history(
      dir, {{1000, "2026-12-24 11:10:00", "2026-12-24 11:25:00.500", "2026-12-24 11:30:00"},
            {1001, "2026-12-24 11:20:00", "", ""}});
  const auto json =
      Report::report_json(Report::speed_report(path, day("2026-12-24"), day("2026-12-24")));
  EXPECT_EQ(json["from"], "2026-12-24");
  EXPECT_EQ(json["to"], "2026-12-24");
  // Times in the JSON are UTC, while from and to are local days, so the day starts at 23:00 of the
  // evening before.
  EXPECT_EQ(json["start"], "2026-12-23T23:00:00.000Z");
  EXPECT_EQ(json["end"], "2026-12-24T23:00:00.000Z");
  // All 24 hours are present, empty ones included, so the index is the hour.
  ASSERT_EQ(json["hours"].size(), 24u);
  // Comparing the dumped text also pins the names of the keys and the number types. The keys are
  // in alphabetical order.
  EXPECT_EQ(json["hours"][11].dump(),
            R"({"created":2,"delivered":1,"hour":11,)"
            R"("to_delivery":{"count":1,"max_ms":299500,"median_ms":299500,"p90_ms":299500},)"
            R"("to_done":{"count":1,"max_ms":900500,"median_ms":900500,"p90_ms":900500},"voided":0})");
  // Durations without data are null here, so a reader of the JSON cannot take them for a duration
  // of zero.
  EXPECT_EQ(json["hours"][10].dump(),
            R"({"created":0,"delivered":0,"hour":10,)"
            R"("to_delivery":{"count":0,"max_ms":null,"median_ms":null,"p90_ms":null},)"
            R"("to_done":{"count":0,"max_ms":null,"median_ms":null,"p90_ms":null},"voided":0})");
  EXPECT_EQ(json["total"]["created"], 2);
  EXPECT_EQ(
      json["slowest"].dump(),
      R"([{"created_at":"2026-12-24T10:10:00.000Z","delivered_at":"2026-12-24T10:30:00.000Z",)"
      R"("done_at":"2026-12-24T10:25:00.500Z","order_id":1000,"to_delivery_ms":299500,)"
      R"("to_done_ms":900500}])");
}

// The report program itself, run for real.
struct ProgramRun {
  // 0 for a report, even an empty one; 1 when the database cannot be reported on; 2 for a wrong
  // command line.
  int status;
  std::string out;
  std::string err;
};

// Runs the report binary with these arguments and waits for it to end before collecting what it
// wrote. TZ is passed explicitly so that the child reads days in the same zone the rows were
// written in.
ProgramRun report_program(const std::vector<std::string>& args) {
  TestSupport::ChildOptions options;
  options.argv = {TestSupport::binary_path("report")};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = {{"TZ", kReportZone}};
  TestSupport::ChildProcess child(options);
  const int status = child.wait_exit();
  return {status, child.stdout_text(), child.stderr_text()};
}

// Order 1000 takes 15:00 to DONE, and 1001 takes 3930.5 seconds, which is 1:05:30. With two values
// the median is the smaller and p90 the larger. Order 1001 is DONE after 12:00 but counts in the
// hour 11 of its creation.
const std::vector<Row> kTwoOrders = {
    {1000, "2026-12-24 11:10:00", "2026-12-24 11:25:00", "2026-12-24 11:30:00"},
    {1001, "2026-12-24 11:40:00", "2026-12-24 12:45:30.500", ""},
};

TEST(ReportEndToEnd, Table) {
  TempDir dir;
  // The table lists only hours with something in them, and cuts the half second of order 1001 off.
  // The columns are compared to the last blank, so a change of width has to be made here too.
  const auto run = report_program(
      {make_history(dir, kTwoOrders), "--from", "2026-12-24", "--to", "2026-12-24"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Orders from 2026-12-24 to 2026-12-24 (local time)\n"
            "\n"
            "                         orders          creation -> DONE          DONE -> delivery\n"
            "hour   created delivered voided    median     p90     max    median     p90     max\n"
            "11:00        2         1      0     15:00 1:05:30 1:05:30      5:00    5:00    5:00\n"
            "total        2         1      0     15:00 1:05:30 1:05:30      5:00    5:00    5:00\n"
            "\n"
            "Slowest orders (creation -> DONE)\n"
            " order  created              DONE                 delivered             to DONE"
            "  to delivery\n"
            "  1001  2026-12-24 11:40:00  2026-12-24 12:45:30                    -   1:05:30"
            "            -\n"
            "  1000  2026-12-24 11:10:00  2026-12-24 11:25:00  2026-12-24 11:30:00     15:00"
            "         5:00\n");
}

TEST(ReportEndToEnd, TableOfAnEmptyRange) {
  TempDir dir;
  // With --to alone the range is that single day, as the heading shows. Finding no orders is a
  // result, not an error, so the status is 0.
  const auto run = report_program({make_history(dir, kTwoOrders), "--to", "2026-12-23"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Orders from 2026-12-23 to 2026-12-23 (local time)\nNo orders in this range.\n");
}

TEST(ReportEndToEnd, Csv) {
  TempDir dir;
  const auto run = report_program(
      {make_history(dir, kTwoOrders), "--csv", "--from", "2026-12-24", "--to", "2026-12-24"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::string expected =
      "hour,created,delivered,to_done_count,to_done_median_s,to_done_p90_s,to_done_max_s,"
      "to_delivery_count,to_delivery_median_s,to_delivery_p90_s,to_delivery_max_s,voided\n";
  // Unlike the table, the CSV has a row for every hour. Empty hours have counts of 0 but leave the
  // duration fields blank.
  for (int hour = 0; hour < 24; ++hour) {
    expected += hour == 11 ? "11,2,1,2,900.000,3930.500,3930.500,1,300.000,300.000,300.000,0\n"
                           : std::to_string(hour) + ",0,0,0,,,,0,,,,0\n";
  }
  // The orders and the stations follow as further sections, each after a blank line with its own
  // header. These orders have no details and no station items, so the last four fields are blank
  // and the station section is only its header.
  expected +=
      "total,2,1,2,900.000,3930.500,3930.500,1,300.000,300.000,300.000,0\n"
      "\n"
      "order_id,created_at,done_at,delivered_at,to_done_s,to_delivery_s,type,priority,table,source\n"
      "1001,2026-12-24 11:40:00,2026-12-24 12:45:30,,3930.500,,,,,\n"
      "1000,2026-12-24 11:10:00,2026-12-24 11:25:00,2026-12-24 11:30:00,900.000,300.000,,,,\n"
      "\n"
      "station,orders,preparation_count,preparation_median_s,preparation_p90_s,preparation_max_s\n";
  EXPECT_EQ(run.out, expected);
}

// Three orders at 11:00 with items of the grill and the bar (the soup of
// each belongs to no station): the grill's preparation ends with its last
// item, one still cooking leaves the order out of the figures.
const std::vector<Row> kStationOrders = {
    {1000, "2026-12-24 11:00:00", "2026-12-24 11:20:00", "2026-12-24 11:25:00"},
    {1001, "2026-12-24 11:10:00", "2026-12-24 11:40:00", ""},
    {1002, "2026-12-24 11:30:00", "", ""},
};
// Order id, station and the time the item was DONE, which is empty for the item still cooking.
// Order 1000 has two grill items: the later one, 11:12, ends the preparation, 12 minutes after
// creation.
const std::vector<TestSupport::StationItem> kStationItems = {
    {1000, "grill", "2026-12-24 11:05:00"}, {1000, "grill", "2026-12-24 11:12:00"},
    {1000, "bar", "2026-12-24 11:01:00"},   {1001, "grill", "2026-12-24 11:30:00"},
    {1002, "grill", ""},                    {1002, "bar", "2026-12-24 11:33:00"},
};

// The orders are written first, since the items are added to orders already in the file.
std::string station_history(const TempDir& dir) {
  const std::string path = make_history(dir, kStationOrders);
  TestSupport::add_station_items(path, kStationItems);
  return path;
}

// Keeps the order of the report, so the expected lists also check that stations come sorted by
// name. The first number counts the station's orders, the one with the x only those whose
// preparation is finished.
std::vector<std::string> describe_stations(const Report::SpeedReport& report) {
  std::vector<std::string> lines;
  for (const auto& station : report.stations) {
    lines.push_back(station.station + " " + std::to_string(station.orders) + " " +
                    durations_text(station.preparation));
  }
  return lines;
}

TEST(SpeedReportTest, EachStationsPreparationEndsWithItsLastItem) {
  TempDir dir;
  const std::string path = station_history(dir);
  const auto all = Report::speed_report(path, day("2026-12-24"), day("2026-12-24"));
  // grill: 1000 12 min, 1001 20 min, 1002 not done; bar: 1000 1 min, 1002 3 min.
  EXPECT_EQ(describe_stations(all), (std::vector<std::string>{"bar 2 2x 60/180/180", "grill 3 2x 720/1200/1200"}));
  EXPECT_EQ(all.total.created, 3u);
  EXPECT_EQ(all.station, "");

  // Only the bar's orders: 1001 has nothing there.
  const auto bar = Report::speed_report(path, day("2026-12-24"), day("2026-12-24"), 10, "bar");
  EXPECT_EQ(bar.station, "bar");
  // The station selects the orders, but these figures stay those of the whole order: 1000 shows
  // its full 1200 seconds to DONE although its drink was ready after 60. Order 1002 is counted as
  // created and is not DONE.
  EXPECT_EQ(describe(bar), (std::vector<std::string>{"11 c2 d1 done 1x 1200/1200/1200 delivery 1x 300/300/300",
                                                     "total c2 d1 done 1x 1200/1200/1200 delivery 1x 300/300/300",
                                                     "slowest 1000"}));
  // An order's items at other stations give no row of their own, so the grill is absent although
  // 1000 and 1002 have items there.
  EXPECT_EQ(describe_stations(bar), std::vector<std::string>{"bar 2 2x 60/180/180"});
  // A station without items is not an error; it gives an empty report.
  const auto none = Report::speed_report(path, day("2026-12-24"), day("2026-12-24"), 10, "fryer");
  EXPECT_EQ(none.total.created, 0u);
  EXPECT_TRUE(none.stations.empty());
}

TEST(SpeedReportTest, ADatabaseOfTheLastReleaseHasNoStations) {
  TempDir dir;
  const std::string path = make_history(dir, kTwoOrders);
  {
    // The inner block closes this connection before the report opens the file.
    Sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
    db.exec("PRAGMA user_version = 1");  // as release 0.1 wrote it: the report reads no new column
    // The index has to go first, because SQLite refuses to drop a column that an index still uses.
    db.exec("DROP INDEX items_by_station; ALTER TABLE items DROP COLUMN station");
  }
  const auto report = Report::speed_report(path, day("2026-12-24"), day("2026-12-24"));
  EXPECT_EQ(report.total.created, 2u);
  EXPECT_TRUE(report.stations.empty());
  try {
    // Only the request for a station needs the new column, so only this one is refused. If it
    // returned, ADD_FAILURE would mark the test as failed.
    Report::speed_report(path, day("2026-12-24"), day("2026-12-24"), 10, "grill");
    ADD_FAILURE() << "reported";
  } catch (const Report::ReportError& e) {
    EXPECT_EQ(std::string(e.what()),
              path + ": schema version 1 has no stations (the server upgrades it when it starts)");
  }
}

TEST(ReportEndToEnd, StationsInTheTableAndTheCsv) {
  TempDir dir;
  const std::string path = station_history(dir);
  // A text with quotes that starts like a formula, and one with a comma, to exercise the quoting
  // of the CSV below. No priority is set, so that field stays blank.
  TestSupport::set_order_details(path, 1000, "takeout", "=HYPERLINK(\"x\")", "pos-1, front");
  const auto table = report_program({path, "--to", "2026-12-24"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("Preparation per station (creation -> its last item DONE)\n"
                           "station  orders    median     p90     max\n"
                           "bar           2      1:00    3:00    3:00\n"
                           "grill         3     12:00   20:00   20:00\n"),
            std::string::npos)
      << table.out;
  // With --station the section of the stations is reduced to the grill: three orders, of which two
  // are finished, after 720 and 1200 seconds.
  const auto csv = report_program({path, "--csv", "--to", "2026-12-24", "--station", "grill"});
  EXPECT_EQ(csv.status, 0) << csv.err;
  // The point-of-sale's texts are quoted, and one that would be a formula is not one.
  EXPECT_NE(csv.out.find("\n1000,2026-12-24 11:00:00,2026-12-24 11:20:00,2026-12-24 11:25:00,1200.000,"
                         "300.000,takeout,,\"'=HYPERLINK(\"\"x\"\")\",\"pos-1, front\"\n"),
            std::string::npos)
      << csv.out;
  EXPECT_NE(csv.out.find("\nstation,orders,preparation_count,preparation_median_s,preparation_p90_s,"
                         "preparation_max_s\ngrill,3,2,720.000,1200.000,1200.000\n"),
            std::string::npos)
      << csv.out;
  // Order 1001 took 30 minutes and 1000 took 20, so 1001 comes first. It has no details and lacks
  // the key altogether, while 1000 at index 1 carries them as they were stored, without the CSV's
  // quoting.
  const auto json_slowest = Report::report_json(Report::speed_report(path, day("2026-12-24"), day("2026-12-24")));
  EXPECT_EQ(json_slowest["slowest"][1]["type"], "takeout");
  EXPECT_EQ(json_slowest["slowest"][1]["source"], "pos-1, front");
  EXPECT_FALSE(json_slowest["slowest"][0].contains("type"));
  // No station was asked for, so the field is null; the list of stations is there all the same,
  // with the bar at index 0.
  EXPECT_EQ(json_slowest["station"], nullptr);
  EXPECT_EQ(json_slowest["stations"][1].dump(),
            R"({"orders":3,"preparation":{"count":2,"max_ms":1200000,"median_ms":720000,"p90_ms":1200000},)"
            R"("station":"grill"})");
}

struct Refused {
  const char* name;
  std::vector<std::string> args;  // "DB" stands for a good database
  int status;
  std::string error;  // the first line on standard error ("DB" as above)
};

// Mistakes in the command line end with status 2, a file that cannot be opened with 1, so a
// calling script can tell them apart.
TEST(ReportEndToEnd, RefusalsSayWhyWithTheirStatus) {
  TempDir dir;
  const std::string db = make_history(dir, kTwoOrders);
  const Refused cases[] = {
      {"NoDatabase", {}, 2, "Error: no database given"},
      {"TwoDatabases", {"DB", "DB"}, 2, "Error: more than one database given"},
      {"UnknownOption", {"DB", "--since", "2026-12-01"}, 2, "Error: unknown option --since"},
      {"MissingDate", {"DB", "--from"}, 2, "Error: --from needs a date"},
      {"MissingStation", {"DB", "--station"}, 2, "Error: --station needs a station name"},
      {"BadStation",
       {"DB", "--station", "Grill"},
       2,
       "Error: --station: not a station name (1 to 32 of a-z, 0-9, '_' and '-'): Grill"},
      {"BadDate",
       {"DB", "--to", "2026-02-30"},
       2,
       "Error: --to: not a date (YYYY-MM-DD): 2026-02-30"},
      {"FromAfterTo",
       {"DB", "--from", "2026-12-25", "--to", "2026-12-24"},
       2,
       "Error: --from 2026-12-25 is after --to 2026-12-24"},
      {"MissingFile",
       {dir.file("none.db")},
       1,
       "Error: " + dir.file("none.db") + ": unable to open database file"},
  };
  for (const Refused& c : cases) {
    std::vector<std::string> args;
    // Only an argument that is exactly "DB" is replaced by the path of the good database; all
    // others go through unchanged.
    for (const auto& arg : c.args) args.push_back(arg == "DB" ? db : arg);
    const auto run = report_program(args);
    EXPECT_EQ(run.status, c.status) << c.name;
    // Just the first line is compared, so more text may follow it. Without a newline, find gives
    // npos and substr takes the whole text.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.error) << c.name;
    // A refused run must leave standard output empty, or a redirected report would hold text that
    // is not a report.
    EXPECT_EQ(run.out, "") << c.name;
  }
  EXPECT_FALSE(std::ifstream(dir.file("none.db")).good());
}

// Beside the real server writing the same database: the report sees what
// the server acknowledged, and the server goes on serving.
TEST(ReportEndToEnd, ReadsTheDatabaseOfARunningServer) {
  TempDir dir;
  const std::string db = dir.file("orders.db");
  TestSupport::ServerOptions options;
  options.env = {{"ORDERBOARD_DATABASE", db}};
  TestSupport::ServerProcess server(options);
  ASSERT_TRUE(server.ready()) << server.stderr_text();
  TestSupport::Connection updater(server.port());
  ASSERT_EQ(updater.login("UPDATER", "alice", "secret"), "OK|successful login");
  // The requests depend on each other: the item goes through IN_PROGRESS to DONE, which makes the
  // order DONE as it has no other item, and only then is it delivered. Each ASSERT stops at the
  // first step that fails.
  ASSERT_EQ(updater.request("ORDER_NEW|1,NEW,1:1:NEW:soup:1"), "OK|Created order id 1000");
  ASSERT_EQ(updater.request("ITEM_UPDATE|1000|1|IN_PROGRESS"), "OK|successful item update");
  ASSERT_EQ(updater.request("ITEM_UPDATE|1000|1|DONE"), "OK|successful item update");
  ASSERT_EQ(updater.request("ORDER_UPDATE|1000|DELIVERED"), "OK|Order 1000 delivered");
  // A second order that stays open, so that created and delivered differ in the total.
  ASSERT_EQ(updater.request("ORDER_NEW|1,NEW,1:1:NEW:tea:1"), "OK|Created order id 1001");

  // Today and yesterday, so that a test run across midnight still holds both.
  const Timestamp now = now_timestamp();
  const std::string today = Report::day_text(Report::local_day(now));
  const std::string yesterday = Report::day_text(Report::local_day(now - 24 * 3600 * 1000));
  const auto run = report_program({db, "--csv", "--from", yesterday, "--to", today});
  EXPECT_EQ(run.status, 0) << run.err;
  // The newline in front ties the match to the start of a row, so the word cannot be found inside
  // a field.
  const auto total = run.out.find("\ntotal,");
  ASSERT_NE(total, std::string::npos) << run.out;
  // created 2, delivered 1, one creation -> DONE and one DONE -> delivery.
  std::vector<std::string> fields;
  // Cuts the row out without its newlines: it starts one past the newline found above and ends
  // before the next. Blank fields between commas are kept as empty strings, so the indexes below
  // match the columns of the header.
  std::istringstream row(run.out.substr(total + 1, run.out.find('\n', total + 1) - total - 1));
  for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
  ASSERT_EQ(fields.size(), 12u) << run.out;
  // Columns 1, 2, 3 and 7 are created, delivered, to_done_count and to_delivery_count. The
  // durations depend on how fast the test ran, so they are not compared.
  EXPECT_EQ(fields[1] + " " + fields[2] + " " + fields[3] + " " + fields[7], "2 1 1 1") << run.out;
  EXPECT_NE(run.out.find("\n1000,"), std::string::npos) << run.out;

  // Sent after the report has run, to show that the server can still write to its database.
  ASSERT_EQ(updater.request("ITEM_UPDATE|1001|1|IN_PROGRESS"), "OK|successful item update");
}

}  // namespace
