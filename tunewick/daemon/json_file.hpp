// The JSON files the service reads whole and the settings file it merges
// into.
//
// Both leave context to the caller, which knows which file it asked for and
// why: the errors here are the system's, the parser's or the merge's own.
#pragma once

#include <filesystem>

#include "shared/error.hpp"
#include "shared/json.hpp"

namespace tunewick::daemon {

// The file parsed as one JSON value, keys in their order. The error is the
// system's or the parser's (with line and column), without context.
Result<json::Value> read_json(const std::filesystem::path& path);

// Merges `patch` into the settings file; the error is the merge's.
Status write_settings(const json::Value& patch);

}  // namespace tunewick::daemon
