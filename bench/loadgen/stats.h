#pragma once

#include <cstdint>
#include <vector>

// Order statistics of a set of durations in nanoseconds. Not thread-safe:
// each thread fills its own Samples, which are merged afterwards.

struct Summary {
  std::size_t count = 0;
  double p50_us = 0;
  double p90_us = 0;
  double p99_us = 0;
  double p999_us = 0;
  double max_us = 0;
};

class Samples {
 public:
  void reserve(std::size_t n) { values_.reserve(n); }
  void add(std::int64_t ns) { values_.push_back(ns); }
  void append(const Samples& other);
  std::size_t size() const { return values_.size(); }

  // Sorts the values held (so it is not const) and returns the nearest-rank
  // percentiles; all zero when there are no values.
  Summary summarize();

 private:
  std::vector<std::int64_t> values_;
};

// Monotonic clock in nanoseconds; the same clock in every thread.
std::int64_t now_ns();
