#pragma once
// A page showing a canvas of width x height random pixels: its PNG barely compresses, so the size
// of a screenshot follows the canvas.
#include <string>

namespace dalu::testing {

inline std::string noise_page(int width, int height) {
  return "<!doctype html><html><body style=\"margin:0\"><canvas id=\"c\" width=\"" + std::to_string(width) +
         "\" height=\"" + std::to_string(height) +
         "\"></canvas><script>"
         "const c = document.getElementById('c'), g = c.getContext('2d');"
         "const img = g.createImageData(c.width, c.height), d = img.data;"
         "for (let i = 0; i < d.length; i += 65536) crypto.getRandomValues(d.subarray(i, Math.min(i + 65536, d.length)));"
         "for (let i = 3; i < d.length; i += 4) d[i] = 255;"
         "g.putImageData(img, 0, 0);"
         "</script></body></html>";
}

}  // namespace dalu::testing
