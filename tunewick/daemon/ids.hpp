// Helpers the service's parts share: song ids, JSON files and settings.
//
// An id names a song version and its folder, an attempt, a workspace, a saved
// prompt or a benchmark report. Every id that comes from outside (a folder
// name on disk, a request path, a record) must pass valid_id() before it is
// used as part of a path: the form admits no separator, dot or other byte
// that could lead a path elsewhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.hpp"
#include "shared/json.hpp"

namespace tunewick::daemon {

// A new id: random_hex32(), 32 lowercase hexadecimal digits of a random
// version-4 UUID.
std::string new_id();

// Exactly 32 bytes, each 0-9 or a-f.
bool valid_id(std::string_view text);

// The file parsed as one JSON value, keys in their order. The error is the
// system's or the parser's (with line and column), without context.
Result<json::Value> read_json(const std::filesystem::path& path);

// The text as a JSON string, or null when there is none.
json::Value optional_text(const std::optional<std::string>& text);

// Merges `patch` into the settings file; the error is the merge's.
Status write_settings(const json::Value& patch);

// Writes `line` and a line feed to standard error in one write, so lines of
// several threads never mix.
void log_line(std::string_view line);

}  // namespace tunewick::daemon
