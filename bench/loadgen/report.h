#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "stats.h"

// The results of one loadgen invocation: one or more runs, each a list of
// named figures, some of them also given as a ratio to the loopback floor
// measured in the same invocation, and any errors seen. Printed as a table
// for people or as JSON for machines. Not thread-safe: filled by the main
// thread after the worker threads have finished.

struct Metric {
  std::string name;
  double value = 0;
  std::string unit;
  bool has_ratio = false;
  double ratio = 0;  // value divided by the matching floor figure
};

struct Run {
  std::string mode;
  std::string params;  // e.g. "U=16 T=2s"
  std::vector<Metric> metrics;
  std::vector<std::string> errors;

  void add(const std::string& name, double value, const std::string& unit);
  void add_ratio(const std::string& name, double value, const std::string& unit,
                 double floor_value);
  // p50, p90, p99, p99.9 and max (microseconds) of a latency summary under
  // a common prefix, each with its ratio to the floor's same percentile.
  void add_latency(const std::string& prefix, const Summary& s, const Summary& floor,
                   bool with_p90 = true);
  const Metric* find(const std::string& name) const;
};

// One of the figures the system is expected to reach, as measured.
struct Target {
  std::string figure;
  std::string bound;
  double measured = 0;
  std::string unit;
  bool applicable = true;  // false when this machine cannot show it
  bool met = false;
  std::string note;
};

struct Report {
  int cores = 0;
  // What the ratios are to, for the table's last line.
  std::string ratio_reference = "the loopback floor";
  std::vector<Run> runs;
  std::vector<Target> targets;

  std::size_t error_count() const;
  void print_table(std::FILE* out) const;
  void print_json(std::FILE* out) const;
};
