/*
 * Answers a statistics request with a speed report in JSON for a range of days and, if asked, one
 * station. Parameters are checked one after another; the first bad one gets a 400 and ends the
 * work, so a request gets one reply.
 */
#include "http/stats_api.h"

#include "http/responses.h"
#include "model/order_details.h"
#include "model/timestamp.h"
#include "report/report_output.h"
#include "report/speed_report.h"
#include "server/diagnostic.h"

namespace {

// The day of a query parameter; nullopt (and the 400 sent) when it is bad.
// The refusal names the parameter, never repeats what the request sent.
std::optional<Report::Day> day_parameter(const HttpRequest& request, const char* name,
                                         const Report::Day& fallback, HttpReply& response) {
  const auto value = request.parameter(name);
  if (!value) return fallback;
  const auto day = Report::parse_day(*value);
  if (!day) send_error(response, 400, std::string(name) + ": not a date (YYYY-MM-DD)");
  return day;
}

}  // namespace

void answer_stats(const std::optional<std::string>& database, const HttpRequest& request,
                  HttpReply& response) {
  if (!database) {
    send_error(response, 404, "no history");
    return;
  }
  // Without parameters the range is today in local time; with only to given, from takes the same
  // day, so the report covers that single day.
  const auto to = day_parameter(request, "to", Report::local_day(now_timestamp()), response);
  if (!to) return;
  const auto from = day_parameter(request, "from", *to, response);
  if (!from) return;
  if (*to < *from) {
    send_error(response, 400, "from is after to");
    return;
  }
  const auto asked_station = request.parameter("station");
  const std::string station = asked_station.value_or("");
  // Only a station that was sent is checked; a missing one goes on as the empty name.
  if (asked_station && !is_station_name(station)) {
    send_error(response, 400,
               "station: must be 1 to " + std::to_string(kMaxStationName) + " of a-z, 0-9, '_' and '-'");
    return;
  }
  try {
    send_json(response, 200,
              Report::report_json(
                  Report::speed_report(*database, *from, *to, Report::kDefaultSlowest, station)));
  } catch (const Report::ReportError& e) {
    // The detail goes to the diagnostics, while the client gets a general text.
    write_diagnostic(std::string("HTTP /api/stats: ") + e.what());
    send_error(response, 500, "cannot read the history");
  }
}
