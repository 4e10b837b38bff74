/*
 * Keeps the launch allowance between one and the ceiling, changing it only in record from each
 * launch's duration.
 */
#include "browser/launch_pace.hpp"

#include <algorithm>

namespace dalu::browser {

// With a 20 s limit, slow means over 5 s and fast under 2.5 s.
LaunchPace::LaunchPace(std::size_t ceiling, Duration launch_limit)
    : ceiling_(std::max<std::size_t>(1, ceiling)),
      slow_(launch_limit / 4),
      fast_(launch_limit / 8),
      allowance_(ceiling_) {}

std::size_t LaunchPace::record(Duration took, bool launched) {
  if (took > slow_) {
    allowance_ = std::max<std::size_t>(1, allowance_ / 2);
  } else if (launched && took < fast_) {
    allowance_ = std::min(ceiling_, allowance_ + 1);
  }
  return allowance_;
}

}  // namespace dalu::browser
