// The program icon: square RGBA pixels for the window and the tray.
#pragma once

#include <span>

namespace tunewick_desktop {

inline constexpr int kIconSize = 512;

// kIconSize x kIconSize pixels, four bytes each (red, green, blue, alpha),
// rows top to bottom; drawn once, then constant.
std::span<const unsigned char> program_icon();

}  // namespace tunewick_desktop
