#pragma once

#include <cstddef>
#include <vector>

// Whether a figure of a long-running process (its memory, threads or
// descriptors) grows: a least-squares line through its samples, and a
// verdict against a bound. Pure computation; not thread-safe.

struct TrendSample {
  double seconds = 0;  // since any fixed origin
  double value = 0;
};

struct Trend {
  std::size_t samples = 0;
  double span_seconds = 0;      // from the first sample to the last
  double slope_per_minute = 0;  // of the least-squares line; 0 with fewer than 2 samples
  double mean = 0;
  // The line's rise over the samples' span.
  double rise() const { return slope_per_minute * span_seconds / 60; }
};

Trend fit_trend(const std::vector<TrendSample>& samples);

// A figure grows when its line rises faster than slope_per_minute AND by
// more than allowance over the window: the allowance keeps the noise of a
// short window (a thread that comes and goes, an arena that grows once)
// from passing for a leak, the slope keeps a long window honest. Fewer
// than min_samples samples, or a span under min_span_seconds, are too few
// to judge.
struct TrendBound {
  double slope_per_minute = 0;
  double allowance = 0;
  std::size_t min_samples = 5;
  double min_span_seconds = 15;
};

enum class TrendVerdict { kFlat, kGrowing, kTooShort };

TrendVerdict judge_trend(const Trend& trend, const TrendBound& bound);

// "flat", "growing", "too short to judge".
const char* trend_verdict_text(TrendVerdict verdict);
