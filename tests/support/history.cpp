/*
 * Writes order histories straight into a database file with SQL, so that tests can choose every
 * time stamp. write_history comes first, as it makes the file and the orders; the other functions
 * open that file and add to or change its rows. Wall-clock texts pass through report_zone_time and
 * are stored as UTC milliseconds.
 */
#include "history.h"

#include <sqlite3.h>

#include <cstdio>
#include <ctime>
#include <optional>

#include "store/order_store.h"
#include "store/sqlite.h"

namespace TestSupport {

// The text is first read as if it were UTC, then the zone's offset is taken off: "2026-07-01
// 12:00:00.250" becomes 10:00:00.250 UTC, the same time in January 11:00:00.250. The fraction is
// read as a whole number of milliseconds, so it needs three digits. In the hour that October
// repeats, 02:30 is taken as summer time, 00:30 UTC.
Timestamp report_zone_time(const std::string& text) {
  std::tm fields{};
  int ms = 0;
  std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d", &fields.tm_year, &fields.tm_mon,
              &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &ms);
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  const Timestamp wall = static_cast<Timestamp>(::timegm(&fields)) * 1000 + ms;
  // Summer time between the two switches of 2026, in wall-clock time: from
  // Mar 29 02:00 (winter) to Oct 25 03:00 (summer).
  const bool summer = wall >= 1774749600000 && wall < 1792897200000;
  return wall - (summer ? 2 : 1) * 3600 * 1000;
}

void write_history(const std::string& path, const std::vector<HistoryRow>& rows) {
  { OrderStore store(path); }
  // The store above lives only for its own block, so it is closed again before this connection
  // writes.
  Sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
  // ?3 fills both created_at and in_progress_at: every order starts work the moment it is created.
  auto insert = db.prepare(
      "INSERT INTO orders (order_id, status, created_at, in_progress_at, done_at, delivered_at, "
      "voided_at) VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6)");
  // Every order has an item, or a server would refuse to load the file.
  auto item = db.prepare(
      "INSERT INTO items (order_id, position, item_id, description, quantity, status, new_at, "
      "in_progress_at, done_at) VALUES (?1, 0, 1, 'soup', 1, ?2, ?3, ?3, ?4)");
  const auto time_or_null = [](const char* text) -> std::optional<std::int64_t> {
    if (*text == '\0') return std::nullopt;
    return report_zone_time(text);
  };
  for (const HistoryRow& row : rows) {
    // The furthest time given decides the status. A voided order keeps the status it had reached,
    // and only voided_at marks it.
    const char* status = *row.delivered ? "DELIVERED" : *row.done ? "DONE" : "IN_PROGRESS";
    insert.bind(1, std::int64_t{row.id})
        .bind(2, std::string(status))
        .bind(3, report_zone_time(row.created))
        .bind(4, time_or_null(row.done))
        .bind(5, time_or_null(row.delivered))
        .bind(6, time_or_null(row.voided))
        .run();
    item.bind(1, std::int64_t{row.id})
        .bind(2, std::string(*row.done ? "DONE" : "IN_PROGRESS"))
        .bind(3, report_zone_time(row.created))
        .bind(4, time_or_null(row.done))
        .run();
  }
}

// The SELECT counts the items the order already has: after write_history that is one, so the first
// added item gets position 1 and item_id 2, the next 2 and 3. The item becomes new when its order
// was created. The order's own status and times are left alone, even if the added item is not
// done.
void add_station_items(const std::string& path, const std::vector<StationItem>& items) {
  Sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
  auto item = db.prepare(
      "INSERT INTO items (order_id, position, item_id, description, quantity, status, new_at, "
      "done_at, station) SELECT ?1, count(*), count(*) + 1, 'dish', 1, ?2, o.created_at, ?3, ?4 "
      "FROM items AS i JOIN orders AS o ON o.order_id = i.order_id WHERE i.order_id = ?1");
  for (const StationItem& entry : items) {
    const bool done = *entry.done != '\0';
    item.bind(1, std::int64_t{entry.order_id})
        .bind(2, std::string(done ? "DONE" : "NEW"))
        .bind(3, done ? std::optional<std::int64_t>(report_zone_time(entry.done)) : std::nullopt)
        .bind(4, std::string(entry.station))
        .run();
  }
}

// An order_id that is not in the file matches no row and changes nothing.
void set_order_details(const std::string& path, int order_id, const std::string& type,
                       const std::string& table, const std::string& source) {
  Sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
  db.prepare("UPDATE orders SET order_type = ?2, dining_table = ?3, source = ?4 WHERE order_id = ?1")
      .bind(1, std::int64_t{order_id})
      .bind(2, type)
      .bind(3, table)
      .bind(4, source)
      .run();
}

void move_history_back(const std::string& path, Timestamp by) {
  Sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
  // NULL (not reached) stays NULL.
  db.prepare(
        "UPDATE orders SET created_at = created_at - ?1, in_progress_at = in_progress_at - ?1, "
        "done_at = done_at - ?1, delivered_at = delivered_at - ?1")
      .bind(1, std::int64_t{by})
      .run();
  // Items move by the same amount as their orders, so the time from an order's creation to each
  // item's steps stays the same.
  db.prepare(
        "UPDATE items SET new_at = new_at - ?1, in_progress_at = in_progress_at - ?1, "
        "done_at = done_at - ?1")
      .bind(1, std::int64_t{by})
      .run();
}

}  // namespace TestSupport
