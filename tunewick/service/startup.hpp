// What the service prints while its models start.
#pragma once

#include <optional>
#include <string>

#include "shared/json.hpp"

namespace tunewick::service::startup {

// The display line of one model-load event, by its `status`:
//   loading  "Loading {name} [{backend}] — {path}"
//   loaded   "Loaded {name} [{backend}]{duration} — {path}"
//   failed   "Failed to load {name} [{backend}]{duration}: {error}"
// and no line for any other status. A missing or non-text `name`, `backend`,
// `path` or `error` reads "unknown"; control characters in them become
// spaces, so a worker's text cannot move the cursor or forge a line. The
// duration is " in {seconds} s" with two decimals when `seconds` is a finite
// number that is not negative, else empty.
std::optional<std::string> model_line(const json::Value& event);

}  // namespace tunewick::service::startup
