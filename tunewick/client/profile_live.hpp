// The live block of a running benchmark: the few lines the follower redraws
// every half second. While a precision group's model processes load it is
// that group's start-up tree; while songs run it is a header with the
// current configuration and its progress, a GPU memory line, the language
// model's speed per song, and for each running song the DiT and decoder
// times of its latest audio windows.
//
// A pure function of the compact report: it never fails, a missing or
// mistyped field only changes what is shown, and every line is cleaned of
// control characters and cut to the width (a worker's text cannot move the
// cursor or break the block's line count).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "shared/json.hpp"

namespace tunewick::client::profile {

// The lines of the live block, each at most `width` display columns; no
// line holds a line break. "–" marks a missing rate, "—" a missing peak and
// "…" a window stage not yet timed.
std::vector<std::string> live_lines(const json::Value& report, std::size_t width);

}  // namespace tunewick::client::profile
