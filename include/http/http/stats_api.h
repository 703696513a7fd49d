#pragma once

#include <optional>
#include <string>

#include "http/http_message.h"

// GET /api/stats?from=DATE&to=DATE&station=NAME: the speed report
// (Report::report_json, docs/api.md) of the history in database, opened
// read-only for this one request, so any number of them run at once beside
// the store's writer. Dates are YYYY-MM-DD days of the server's local time;
// to defaults to today, from to the to day; with a station, only the orders
// with an item of it count. Answers 404 {"error":"no history"} without a
// database, 400 for a bad date, a from after to or a station that is no
// station name, 500 when the database cannot be read (the reason goes to
// the diagnostics, not to the browser).
// Thread-safe.
void answer_stats(const std::optional<std::string>& database, const HttpRequest& request,
                  HttpReply& reply);
