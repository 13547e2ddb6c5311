// The public form of a song version: what clients are shown of a record
// (its id, status, options and song object with the cover's address). A
// function of the record alone, so that the history listing can build its
// entries from it without knowing the library or the store.
//
// These functions keep no state and may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "shared/json.hpp"
#include "tunewick/daemon/job_record.hpp"

namespace tunewick::daemon::library {

// public_with_cover() with `final` true for stopped and complete versions.
json::Value public_form(const Job& job);

// The `song` object of public_with_cover(): {"title", "rating", "workspace",
// "cover"}.
json::Value public_song(const Job& job, bool final);

// The tag of the cover address: "final", "draft" or "upload{n}".
std::string cover_tag(const Job& job, bool final);
// "/api/sessions/{id}/cover?v={tag}".
std::string cover_address(std::string_view id, std::string_view tag);

// What clients are shown of a version: {"id", "status", "options", "song":
// {"title", "rating", "workspace", "cover"}}, the status as
// Job::public_status gives it. The title falls back to the one the options
// give; "cover" is the version's cover address, "/api/sessions/{id}/cover"
// with a "v" tag that changes with the picture ("draft", "final" once
// `final`, "upload{n}" for the n-th uploaded cover).
json::Value public_with_cover(const Job& job, bool final);

}  // namespace tunewick::daemon::library
