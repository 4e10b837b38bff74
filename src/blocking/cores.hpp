#pragma once
#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <thread>

namespace dalu::blocking {

// The cores this process may run on: a CPU set or affinity mask narrower than the machine counts
// as what it is.
inline std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace dalu::blocking
