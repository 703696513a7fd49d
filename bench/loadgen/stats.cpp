/*
 * Turns nanosecond durations into a count, percentiles and a maximum in microseconds, sorting the
 * held values in place, and provides the monotonic clock reading.
 */
#include "stats.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

// Nearest-rank percentile of sorted values: the smallest value that at
// least q of all values do not exceed.
std::int64_t rank(const std::vector<std::int64_t>& sorted, double q) {
  // sorted must not be empty, or n - 1 would wrap around. With five values, q = 0.50 gives
  // ceil(2.5) = 3, so index 2, the third smallest.
  auto n = sorted.size();
  auto index = static_cast<std::size_t>(std::ceil(q * static_cast<double>(n)));
  if (index > 0) --index;
  return sorted[std::min(index, n - 1)];
}

double to_us(std::int64_t ns) {
  return static_cast<double>(ns) / 1000.0;
}

}  // namespace

void Samples::append(const Samples& other) {
  values_.insert(values_.end(), other.values_.begin(), other.values_.end());
}

Summary Samples::summarize() {
  Summary s;
  s.count = values_.size();
  // rank() and back() below need at least one value.
  if (values_.empty()) return s;
  std::sort(values_.begin(), values_.end());
  s.p50_us = to_us(rank(values_, 0.50));
  s.p90_us = to_us(rank(values_, 0.90));
  s.p99_us = to_us(rank(values_, 0.99));
  s.p999_us = to_us(rank(values_, 0.999));
  s.max_us = to_us(values_.back());
  return s;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
