// Plan files, and the commands that change a song: `plan` (Client::plan),
// `retake` (Client::retake) and `edit` (Client::edit).
//
// A plan file is UTF-8 text of `name: value` lines for the six fields bpm,
// caption, duration, keyscale, language and timesignature, each at most
// once; lines starting with "#" are comments, blank lines are skipped, and a
// line starting with a space or a tab continues the value above it. A value
// may be quoted ("..." with \" inside, or '...' with '' inside); an empty
// value leaves its field to the model. `plan_text` writes such a file from a
// song's plan and `read_plan` reads it back, checking each field and naming
// the file and its first faulty line in every error.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "shared/error.hpp"
#include "shared/json.hpp"

namespace tunewick::client::songs {

// (field, value) pairs in the order the file gives them; values as the
// request body takes them (bpm and duration numbers, the others texts).
using PlanFields = std::vector<std::pair<std::string, json::Value>>;

// The plan file of a song summary (its `id`, `seed` and `plan`).
std::string plan_text(const json::Value& song);

// The fields of a plan file; "-" is refused, standard input being the lyrics'.
Result<PlanFields> read_plan(const std::string& path);

}  // namespace tunewick::client::songs
