#pragma once
// How many browsers may launch at the same time, from how long launches actually take. A quiet
// machine launches a browser in well under a second and runs several launches at once; a busy
// one (other work, or a full pool of browsers) takes seconds per launch, and launches started
// together there share what is left of the machine and cross the launch limit together. So:
//
//  - a launch that took more than a quarter of the launch limit halves the allowance (never
//    below one: a busy machine launches one browser after the other instead of timing out);
//  - one that took less than an eighth raises it by one (never above the ceiling, half the usable
//    cores);
//  - one in between leaves it as it is, so the allowance does not swing on every launch.
//
// Not thread-safe: the pool guards it.
#include <chrono>
#include <cstddef>

namespace dalu::browser {

class LaunchPace {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Starts at the ceiling (at least one).
  LaunchPace(std::size_t ceiling, Duration launch_limit);

  // Notes how long one launch took, from its turn to its end; returns the new allowance. A launch
  // that failed quickly says nothing about the machine (no such executable) and changes nothing;
  // one that failed slowly (out of time) counts as slow.
  std::size_t record(Duration took, bool launched = true);

  std::size_t allowance() const { return allowance_; }
  std::size_t ceiling() const { return ceiling_; }

 private:
  std::size_t ceiling_;
  Duration slow_;  // longer is slow
  Duration fast_;  // shorter is fast
  std::size_t allowance_;
};

}  // namespace dalu::browser
