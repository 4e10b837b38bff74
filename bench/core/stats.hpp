/*
 * Summarises microsecond samples as a median and 99th percentile by sorting a copy, returning
 * zeros when there are no samples, and measures elapsed steady-clock microseconds.
 */
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace dalu::bench {

struct Stats {
  double median_us = 0, p99_us = 0;
};

inline Stats stats_of(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  Stats s;
  if (us.empty()) return s;
  s.median_us = us[us.size() / 2];
  s.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return s;
}

inline double micros_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace dalu::bench
