#include "report/report_output.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "json/order_json.h"

namespace Report {

namespace {

nlohmann::json durations_json(const Durations& durations) {
  const auto figure = [&](std::int64_t ms) {
    return durations.count == 0 ? nlohmann::json(nullptr) : nlohmann::json(ms);
  };
  return {{"count", durations.count},
          {"median_ms", figure(durations.median)},
          {"p90_ms", figure(durations.p90)},
          {"max_ms", figure(durations.max)}};
}

nlohmann::json figures_json(const Figures& figures) {
  return {{"created", figures.created},
          {"delivered", figures.delivered},
          {"to_done", durations_json(figures.to_done)},
          {"to_delivery", durations_json(figures.to_delivery)}};
}

nlohmann::json slow_order_json(const SlowOrder& order) {
  return {{"order_id", order.order_id},
          {"created_at", time_json(order.created_at)},
          {"done_at", time_json(order.done_at)},
          {"delivered_at", time_json(order.delivered_at)},
          {"to_done_ms", order.to_done()},
          {"to_delivery_ms",
           order.to_delivery() ? nlohmann::json(*order.to_delivery()) : nlohmann::json(nullptr)}};
}

// "2026-12-24 12:01:05" in local time, "-" when not reached.
std::string local_time_text(Timestamp at, const char* none) {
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
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string duration_cell(const Durations& durations, std::int64_t ms) {
  return durations.count == 0 ? "-" : duration_text(ms);
}

// The table's columns: hour, created, delivered, then median, p90 and max
// of each of the two durations.
std::string table_row(const std::string& label, const std::string& created,
                      const std::string& delivered, const std::vector<std::string>& durations) {
  std::string row = label + std::string(label.size() < 6 ? 6 - label.size() : 0, ' ') +
                    padded(created, 8) + padded(delivered, 10);
  for (std::size_t i = 0; i < durations.size(); ++i) {
    row += (i % 3 == 0 ? "  " : "") + padded(durations[i], 8);
  }
  return row + "\n";
}

void write_figures_row(std::ostream& out, const std::string& label, const Figures& figures) {
  std::vector<std::string> durations;
  for (const Durations* d : {&figures.to_done, &figures.to_delivery}) {
    durations.push_back(duration_cell(*d, d->median));
    durations.push_back(duration_cell(*d, d->p90));
    durations.push_back(duration_cell(*d, d->max));
  }
  out << table_row(label, std::to_string(figures.created), std::to_string(figures.delivered),
                   durations);
}

std::string hour_label(int hour) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d:00", hour);
  return text;
}

// Seconds with millisecond decimals.
std::string seconds_text(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return text;
}

// "" when there are no durations.
std::string seconds_cell(const Durations& durations, std::int64_t ms) {
  return durations.count == 0 ? "" : seconds_text(ms);
}

void write_csv_row(std::ostream& out, const std::string& label, const Figures& figures) {
  out << label << "," << figures.created << "," << figures.delivered;
  for (const Durations* durations : {&figures.to_done, &figures.to_delivery}) {
    out << "," << durations->count << "," << seconds_cell(*durations, durations->median) << ","
        << seconds_cell(*durations, durations->p90) << ","
        << seconds_cell(*durations, durations->max);
  }
  out << "\n";
}

}  // namespace

nlohmann::json report_json(const SpeedReport& report) {
  nlohmann::json hours = nlohmann::json::array();
  for (int hour = 0; hour < 24; ++hour) {
    nlohmann::json figures = figures_json(report.hours[hour]);
    figures["hour"] = hour;
    hours.push_back(std::move(figures));
  }
  nlohmann::json slowest = nlohmann::json::array();
  for (const SlowOrder& order : report.slowest) slowest.push_back(slow_order_json(order));
  return {{"from", day_text(report.from)},       {"to", day_text(report.to)},
          {"start", to_rfc3339(report.start)},   {"end", to_rfc3339(report.end)},
          {"total", figures_json(report.total)}, {"hours", std::move(hours)},
          {"slowest", std::move(slowest)}};
}

std::string duration_text(std::int64_t ms) {
  const std::int64_t seconds = ms / 1000;
  char text[32];
  if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  }
  return text;
}

void write_table(std::ostream& out, const SpeedReport& report) {
  out << "Orders from " << day_text(report.from) << " to " << day_text(report.to)
      << " (local time)\n";
  if (report.total.created == 0 && report.total.delivered == 0) {
    out << "No orders in this range.\n";
    return;
  }
  out << "\n"
      << std::string(6, ' ') << padded("orders", 18) << "  " << padded("creation -> DONE", 24)
      << "  " << padded("DONE -> delivery", 24) << "\n"
      << table_row("hour", "created", "delivered",
                   {"median", "p90", "max", "median", "p90", "max"});
  for (int hour = 0; hour < 24; ++hour) {
    const Figures& figures = report.hours[hour];
    if (figures.created == 0 && figures.delivered == 0) continue;
    write_figures_row(out, hour_label(hour), figures);
  }
  write_figures_row(out, "total", report.total);
  if (report.slowest.empty()) return;
  out << "\nSlowest orders (creation -> DONE)\n"
         " order  created              DONE                 delivered             to DONE"
         "  to delivery\n";
  for (const SlowOrder& order : report.slowest) {
    const auto to_delivery = order.to_delivery();
    out << padded(std::to_string(order.order_id), 6) << "  "
        << local_time_text(order.created_at, "-") << "  " << local_time_text(order.done_at, "-")
        << "  " << padded(local_time_text(order.delivered_at, "-"), 19) << "  "
        << padded(duration_text(order.to_done()), 8)
        << padded(to_delivery ? duration_text(*to_delivery) : "-", 13) << "\n";
  }
}

void write_csv(std::ostream& out, const SpeedReport& report) {
  out << "hour,created,delivered,to_done_count,to_done_median_s,to_done_p90_s,to_done_max_s,"
         "to_delivery_count,to_delivery_median_s,to_delivery_p90_s,to_delivery_max_s\n";
  for (int hour = 0; hour < 24; ++hour)
    write_csv_row(out, std::to_string(hour), report.hours[hour]);
  write_csv_row(out, "total", report.total);
  out << "\norder_id,created_at,done_at,delivered_at,to_done_s,to_delivery_s\n";
  for (const SlowOrder& order : report.slowest) {
    out << order.order_id << "," << local_time_text(order.created_at, "") << ","
        << local_time_text(order.done_at, "") << "," << local_time_text(order.delivered_at, "")
        << "," << seconds_text(order.to_done()) << ","
        << (order.to_delivery() ? seconds_text(*order.to_delivery()) : "") << "\n";
  }
}

}  // namespace Report
