// What a download of a request would fetch, before anything is fetched.
//
// The offer names the hub and repository, the models folder, what is still
// missing there (hub folders, add-on directories, "audio.cpp" for the engine
// build, and the ids of ready-made models and engine packages, in that
// order), the request's total and remaining bytes, whether something must be
// installed even with every byte present. A request with anything to fetch
// or install is refused when the folder (or, while it does not exist, the
// folder it would be made in) cannot take a file, and when its remaining
// bytes do not fit in the free space of the folder's file system, with the
// download's own words: the page says so before the user starts anything.
// Nothing is written (the write test leaves no file behind).
//
// Blocks for network time (the hub's reachability and listing) and for the
// checksums of small local files; run it off the interface thread.
#pragma once

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "tunewick-desktop/models.hpp"

namespace tunewick_desktop::models {

// {"source", "repository", "path", "folders", "unknown_size",
// "needs_install", "bytes", "remaining_bytes"}; errors are
// those of wanted(), of the engine and recipe checks, "path contains invalid
// UTF-8 characters", writable::check's and fetch::check_space's.
tunewick::Result<tunewick::json::Value> offer(const Request& request, const Context& context = {});

}  // namespace tunewick_desktop::models
