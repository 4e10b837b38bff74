#pragma once
// The q-quantile (0..1) of a set of measurements, nearest rank.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace dalu::bench {

inline double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace dalu::bench
