#pragma once
// The size of a page's viewport (the device-metrics override every page is opened with).
#include <cstdint>

namespace dalu::cdp {

// Default-constructed, the size a browser's pages get when its launch names none.
struct Viewport {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
};

}  // namespace dalu::cdp
