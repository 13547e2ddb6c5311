// The benchmark client's guidance texts: what a user reads when the recipe
// asked for (device, precision) is not among the benchmark options that the
// service reports (its options document: `models`, `devices`, `unavailable`,
// `python`, `packages`, `probe_error`). Each text says what is installed,
// where the service looked, and what to run next.
//
// Pure functions of their arguments and of the environment (the note reads
// TUNEWICK_PYTHON and the interpreter this program would use); none fails,
// and a missing or mistyped field reads as empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/json.hpp"

namespace tunewick::client::profile {

// A note when the service runs its workers in another interpreter than this
// client would use (TUNEWICK_PYTHON, else runtime::preferred_python); none
// without either interpreter or when they are the same one.
std::optional<std::string> environment_note(const std::optional<std::string>& service_python);

// The error text when no installed device and model recipe matches; names
// `device` when --device was given. Ends with the two fixed paragraphs.
std::string no_recipe(const json::Value& options, const std::optional<std::string>& device);

// The error text when the asked width ("4", "8" or "16", as typed) is not
// among the widths `device` (one entry of the options' `devices`) offers.
std::string missing_precision(const json::Value& options, const json::Value& device, std::string_view bits);

}  // namespace tunewick::client::profile
