/*
 * Fits the line in two passes, means first and then sums around them, and judges growth from the
 * finished Trend alone, so the samples need not outlive the fit.
 */
#include "trend.h"

Trend fit_trend(const std::vector<TrendSample>& samples) {
  Trend trend;
  trend.samples = samples.size();
  if (samples.empty()) return trend;
  const double n = static_cast<double>(samples.size());
  double mean_t = 0, mean_v = 0;
  for (const TrendSample& s : samples) {
    mean_t += s.seconds;
    mean_v += s.value;
  }
  mean_t /= n;
  mean_v /= n;
  trend.mean = mean_v;
  // Relies on samples in time order: the span comes from the two ends, not from a search for
  // extremes.
  trend.span_seconds = samples.back().seconds - samples.front().seconds;
  // Centred sums: the seconds since an early origin would lose digits.
  double stt = 0, stv = 0;
  for (const TrendSample& s : samples) {
    stt += (s.seconds - mean_t) * (s.seconds - mean_t);
    stv += (s.seconds - mean_t) * (s.value - mean_v);
  }
  // A single sample leaves stt at 0 and the slope at 0. Values 10 and 12 at 0 s and 60 s give stt
  // 1800, stv 60 and a slope of 2 per minute.
  if (stt > 0) trend.slope_per_minute = stv / stt * 60;
  return trend;
}

TrendVerdict judge_trend(const Trend& trend, const TrendBound& bound) {
  if (trend.samples < bound.min_samples || trend.span_seconds < bound.min_span_seconds)
    return TrendVerdict::kTooShort;
  const bool fast = trend.slope_per_minute > bound.slope_per_minute;
  const bool far = trend.rise() > bound.allowance;
  return fast && far ? TrendVerdict::kGrowing : TrendVerdict::kFlat;
}

const char* trend_verdict_text(TrendVerdict verdict) {
  switch (verdict) {
    case TrendVerdict::kFlat:
      return "flat";
    case TrendVerdict::kGrowing:
      return "growing";
    case TrendVerdict::kTooShort:
      return "too short to judge";
  }
  return "?";
}
