#pragma once

#include <nlohmann/json.hpp>
#include <ostream>

#include "report/speed_report.h"

// The speed report as the web API's JSON (docs/api.md), as a table for a
// person and as CSV for a spreadsheet. Times of day are in the process's
// local time zone, as the report's range is. Pure functions of their
// arguments apart from the time zone; thread-safe.
namespace Report {

// {"from","to","start","end","total":FIGURES,"hours":[24 x FIGURES with
// "hour"],"slowest":[{"order_id","created_at","done_at","delivered_at",
// "to_done_ms","to_delivery_ms", and when given "type","priority","table",
// "source"}],"station":null or the station asked for,"stations":[{"station",
// "orders","preparation":DURATIONS}]}; FIGURES is {"created","delivered",
// "to_done":DURATIONS,"to_delivery":DURATIONS} and DURATIONS is {"count",
// "median_ms","p90_ms","max_ms"}, the last three null when count is 0.
// Times are RFC 3339 UTC, null when not reached.
nlohmann::json report_json(const SpeedReport& report);

// A title line, the figures of each hour that has any (and the total) with
// durations as M:SS or H:MM:SS, the stations' preparation times, then the
// slowest orders.
void write_table(std::ostream& out, const SpeedReport& report);

// Three tables separated by an empty line: one row per hour 0..23 and a
// "total" row, durations in seconds with millisecond decimals (empty when
// there are none); the slowest orders with local times and what the
// point-of-sale told of them; one row per station. Texts are quoted as RFC
// 4180 says, and one a spreadsheet would run as a formula gets a ' first.
void write_csv(std::ostream& out, const SpeedReport& report);

// A duration (ms) as "M:SS" below an hour, else "H:MM:SS"; whole seconds,
// rounded down.
std::string duration_text(std::int64_t ms);

}  // namespace Report
