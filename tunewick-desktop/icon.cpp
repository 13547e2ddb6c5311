#include "tunewick-desktop/icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace tunewick_desktop {
namespace {

// Coverage of a shape edge at signed distance `d` (negative inside), over
// about one pixel, so edges are smooth at every size the icon is shown.
float cover(float d) { return std::clamp(0.5f - d, 0.0f, 1.0f); }

float rounded_square(float x, float y, float half, float radius) {
  float qx = std::abs(x) - (half - radius);
  float qy = std::abs(y) - (half - radius);
  float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
  return outside + std::min(std::max(qx, qy), 0.0f) - radius;
}

float ellipse(float x, float y, float rx, float ry) {
  float k = std::hypot(x / rx, y / ry);
  return (k - 1.0f) * std::min(rx, ry);
}

float box(float x, float y, float x0, float y0, float x1, float y1) {
  float dx = std::max(x0 - x, x - x1);
  float dy = std::max(y0 - y, y - y1);
  return std::max(dx, dy);
}

std::vector<unsigned char> draw() {
  const float size = static_cast<float>(kIconSize);
  std::vector<unsigned char> pixels(static_cast<std::size_t>(kIconSize) * kIconSize * 4);
  // A rounded tile in a diagonal amber-to-rose gradient carrying a white note.
  const std::array<float, 3> from{240, 162, 59};
  const std::array<float, 3> to{217, 72, 122};
  for (int row = 0; row < kIconSize; ++row) {
    for (int col = 0; col < kIconSize; ++col) {
      float x = col + 0.5f;
      float y = row + 0.5f;
      float tile = cover(rounded_square(x - size / 2, y - size / 2, size / 2 - 16, 96));
      float t = std::clamp((x + y) / (2 * size), 0.0f, 1.0f);
      // Note head tilted by rotating the point into the ellipse's frame.
      float hx = x - 206, hy = y - 360;
      float c = std::cos(-0.45f), s = std::sin(-0.45f);
      float head = ellipse(hx * c - hy * s, hx * s + hy * c, 70, 50);
      float stem = box(x, y, 258, 120, 280, 362);
      float flag = std::max(ellipse(x - 300, y - 190, 70, 78), -ellipse(x - 290, y - 222, 62, 84));
      flag = std::max(flag, box(x, y, 270, 112, 380, 272));
      float note = cover(std::min({head, stem, flag}));
      std::size_t at = (static_cast<std::size_t>(row) * kIconSize + col) * 4;
      for (int ch = 0; ch < 3; ++ch) {
        float base = from[ch] + (to[ch] - from[ch]) * t;
        pixels[at + ch] = static_cast<unsigned char>(std::lround(base + (255 - base) * note));
      }
      pixels[at + 3] = static_cast<unsigned char>(std::lround(255 * tile));
    }
  }
  return pixels;
}

}  // namespace

std::span<const unsigned char> program_icon() {
  static const std::vector<unsigned char> pixels = draw();
  return pixels;
}

}  // namespace tunewick_desktop
