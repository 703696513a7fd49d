#pragma once

// Order histories of known times for the tests of the speed report: a
// database made by the real store (its schema) and filled as a server
// would have left it, with times written as local wall-clock texts of one
// fixed time zone.

#include <string>
#include <vector>

#include "model/timestamp.h"

namespace TestSupport {

// Central European time as a POSIX rule (no time-zone files needed): UTC+1
// in winter, UTC+2 from the last Sunday of March 02:00 to the last Sunday
// of October 03:00. Tests set TZ to it, for themselves and their children.
constexpr const char* kReportZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// "2026-12-24 11:30:00" (or with ".250") of that zone in 2026, worked out
// from UTC by hand rather than through the C library's zone code.
Timestamp report_zone_time(const std::string& text);

// An order of the history; "" for a status not reached.
struct HistoryRow {
  int id;
  const char* created;
  const char* done;
  const char* delivered;
  // When it was voided, "" for an order that was not.
  const char* voided = "";
};

// Creates the database at path with the store's schema and these orders,
// each with one item ("soup", of no station, as one stored before stations
// existed) in the matching status.
void write_history(const std::string& path, const std::vector<HistoryRow>& rows);

// One more item of an order of the history, made at a station; done is ""
// for an item not DONE yet.
struct StationItem {
  int order_id;
  const char* station;
  const char* done;
};

// Adds the items to the orders at path (written by write_history), item ids
// from 2 on in the order given.
void add_station_items(const std::string& path, const std::vector<StationItem>& items);

// Sets what the point-of-sale told of an order of the history.
void set_order_details(const std::string& path, int order_id, const std::string& type,
                       const std::string& table, const std::string& source);

// Moves every time the database at path holds (the orders' and the items')
// back by the given milliseconds, as if everything had happened that much
// earlier: a server started on it then has orders of that age. Only while
// no server has the file open.
void move_history_back(const std::string& path, Timestamp by);

}  // namespace TestSupport
