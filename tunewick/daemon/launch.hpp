// How the service launches the models on this computer.
//
// So far only the loop depth of the audio model's core: the one launch value
// that a flag, the environment and the saved launch choices can each set.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/error.hpp"
#include "shared/json.hpp"

namespace tunewick::daemon::launch {

struct CoreDepth {
  unsigned depth = 2;
  std::string source;  // "cli", "env", "settings" or "default"
};

// The loop depth and where it came from, the first that applies: the flag
// (`given`, with `value` as it is), the text of TUNEWICK_LOOP_DEPTH (an
// unsigned integer with an optional "+", 1 to 3), the saved launch object's
// `loop_depth` (an unsigned integer, 1 to 3), else 2. A bad environment text
// or saved value is an error, never silently replaced by the default.
Result<CoreDepth> core_depth(bool given, unsigned value, std::optional<std::string_view> environment,
                             const json::Value& saved_launch);

}  // namespace tunewick::daemon::launch
