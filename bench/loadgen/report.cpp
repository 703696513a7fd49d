/*
 * Gathers named figures into runs and writes the whole report either as an aligned table or as one
 * JSON object. Values are stored unrounded by the add methods, which also fix each ratio at that
 * moment, so the floor must already be measured when a figure is added. Rounding happens at print
 * time, through human_number for the table and json_number for JSON. Both printers only read the
 * report and can be called in either order.
 */
#include "report.h"

#include <cmath>

#include "json/order_json.h"

namespace {

// A floor of zero or less gives 0 instead of a division by zero, so a printed ratio of 0.00 can
// mean that there was no floor to compare with.
double ratio_of(double value, double floor_value) {
  return floor_value > 0 ? value / floor_value : 0;
}

// s as a JSON string literal, quotes included.
std::string json_text(const std::string& s) {
  return dump_json(nlohmann::json(s));
}

// JSON has no NaN or infinity, so those become null. Other values keep six significant digits:
// 1234567.8 is written as 1.23457e+06, which is still a valid JSON number.
std::string json_number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// Figures keep about four significant digits; rates and counts print whole.
std::string human_number(double v) {
  char buf[64];
  // Whole values print without decimals whatever their size: 42 gives "42", 1234.5 gives "1234",
  // 123.45 one decimal and 3.14159 "3.14".
  if (std::fabs(v) >= 1000 || v == std::floor(v))
    std::snprintf(buf, sizeof buf, "%.0f", v);
  else if (std::fabs(v) >= 100)
    std::snprintf(buf, sizeof buf, "%.1f", v);
  else
    std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

void Run::add(const std::string& name, double value, const std::string& unit) {
  metrics.push_back({name, value, unit, false, 0});
}

void Run::add_ratio(const std::string& name, double value, const std::string& unit,
                    double floor_value) {
  metrics.push_back({name, value, unit, true, ratio_of(value, floor_value)});
}

void Run::add_latency(const std::string& prefix, const Summary& s, const Summary& floor,
                      bool with_p90) {
  add_ratio(prefix + " p50", s.p50_us, "us", floor.p50_us);
  // with_p90 governs p99.9 as well as p90; without it only p50, p99 and max are added.
  if (with_p90) add_ratio(prefix + " p90", s.p90_us, "us", floor.p90_us);
  add_ratio(prefix + " p99", s.p99_us, "us", floor.p99_us);
  if (with_p90) add_ratio(prefix + " p99.9", s.p999_us, "us", floor.p999_us);
  add_ratio(prefix + " max", s.max_us, "us", floor.max_us);
}

const Metric* Run::find(const std::string& name) const {
  // The first of several metrics with the same name wins. The pointer goes into the metrics
  // vector, so a later add may invalidate it.
  for (const auto& m : metrics)
    if (m.name == name) return &m;
  return nullptr;
}

std::size_t Report::error_count() const {
  std::size_t n = 0;
  for (const auto& r : runs) n += r.errors.size();
  return n;
}

void Report::print_table(std::FILE* out) const {
  std::fprintf(out, "%-11s %-18s %-30s %12s %-6s %8s\n", "mode", "params", "figure", "value",
               "unit", "x floor");
  for (const auto& run : runs) {
    for (const auto& m : run.metrics) {
      // Stays empty for a metric without a ratio, so the column is blank and not 0.00.
      char ratio[32] = "";
      if (m.has_ratio) std::snprintf(ratio, sizeof ratio, "%.2f", m.ratio);
      std::fprintf(out, "%-11s %-18s %-30s %12s %-6s %8s\n", run.mode.c_str(), run.params.c_str(),
                   m.name.c_str(), human_number(m.value).c_str(), m.unit.c_str(), ratio);
    }
    for (const auto& e : run.errors)
      std::fprintf(out, "%-11s %-18s ERROR: %s\n", run.mode.c_str(), run.params.c_str(), e.c_str());
  }
  if (!targets.empty()) {
    std::fprintf(out, "\n%-52s %-14s %12s %-6s %s\n", "target", "bound", "measured", "unit",
                 "result");
    for (const auto& t : targets) {
      // Not applicable is tested first, so such a target shows n/a whatever its met flag says.
      const char* result = !t.applicable ? "n/a" : t.met ? "met" : "MISSED";
      std::fprintf(out, "%-52s %-14s %12s %-6s %s%s%s\n", t.figure.c_str(), t.bound.c_str(),
                   human_number(t.measured).c_str(), t.unit.c_str(), result,
                   t.note.empty() ? "" : " - ", t.note.c_str());
    }
  }
  std::fprintf(out,
               "\n%d cores; ratios are to %s measured in this run; %zu error(s)\n", cores,
               ratio_reference.c_str(), error_count());
}

void Report::print_json(std::FILE* out) const {
  std::fprintf(out, "{\n  \"cores\": %d,\n  \"errors\": %zu,\n  \"runs\": [", cores, error_count());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& run = runs[i];
    // The comma goes before each element but the first, which keeps an empty list valid and leaves
    // no trailing comma.
    std::fprintf(out, "%s\n    {\"mode\": %s, \"params\": %s, \"metrics\": {", i ? "," : "",
                 json_text(run.mode).c_str(), json_text(run.params).c_str());
    for (std::size_t j = 0; j < run.metrics.size(); ++j) {
      const auto& m = run.metrics[j];
      std::fprintf(out, "%s\n      %s: {\"value\": %s, \"unit\": %s", j ? "," : "",
                   json_text(m.name).c_str(), json_number(m.value).c_str(),
                   json_text(m.unit).c_str());
      if (m.has_ratio) std::fprintf(out, ", \"x_floor\": %s", json_number(m.ratio).c_str());
      std::fprintf(out, "}");
    }
    std::fprintf(out, "},\n     \"errors\": [");
    for (std::size_t j = 0; j < run.errors.size(); ++j)
      std::fprintf(out, "%s%s", j ? ", " : "", json_text(run.errors[j]).c_str());
    std::fprintf(out, "]}");
  }
  std::fprintf(out, "\n  ],\n  \"targets\": [");
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& t = targets[i];
    std::fprintf(out,
                 "%s\n    {\"figure\": %s, \"bound\": %s, \"measured\": %s, \"unit\": %s, "
                 "\"applicable\": %s, \"met\": %s, \"note\": %s}",
                 i ? "," : "", json_text(t.figure).c_str(), json_text(t.bound).c_str(),
                 json_number(t.measured).c_str(), json_text(t.unit).c_str(),
                 t.applicable ? "true" : "false", t.met ? "true" : "false",
                 json_text(t.note).c_str());
  }
  std::fprintf(out, "\n  ]\n}\n");
}
