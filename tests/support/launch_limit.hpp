#pragma once
// The launch limit the tests give the browsers they start themselves. The service's own limit
// suits a machine doing its own work; a test run shares the machine with other test programs and
// whatever else runs there, and a launch that waits out a busy moment is no fault of the code
// under test. Tests that are about the limit itself set their own.
#include <chrono>

namespace dalu::testing {

inline constexpr std::chrono::steady_clock::duration kLaunchLimit = std::chrono::minutes(3);

}  // namespace dalu::testing
