// What more than one route module needs: the replies every route makes, the
// reading of values a client sends as text, and the look at the store that
// the routes changing the models refuse by.
//
// Threads: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "tunewick/daemon/reply.hpp"

namespace tunewick::daemon {
class App;
}

namespace tunewick::daemon::api {

// The error "Not found": the 404 page.
tl::unexpected<Error> not_found();

// The document as a JSON reply, or its error.
Result<Reply> json_reply(Result<json::Value> value);

// The document with status 202: the work it names goes on after the reply.
Reply accepted(json::Value document);

// {key: true}.
json::Value flag_document(std::string_view key);

// Header values a route takes as text: visible ASCII, spaces and tabs.
bool visible_ascii(std::string_view text);

// A signed 64-bit decimal with an optional sign, not trimmed; the messages
// name what is wrong ("cannot parse integer from empty string", "invalid
// digit found in string", "number too large to fit in target type", ...).
Result<std::int64_t> parse_i64(std::string_view text);

// A query value as a signed 64-bit decimal: white space trimmed, an optional
// sign; "invalid literal for int() with base 10: '{raw}'" otherwise.
Result<std::int64_t> query_integer(std::string_view raw);

// Whether a stored version may still be handed to the worker in this pass
// (only the queued ones with `queued_only`).
Result<bool> dispatchable(App& app, bool queued_only);

// The worker's failure to write `what` into `folder`. On a full disk
// it fails in its own words (a FLAC encoder that cannot start, say, or the
// system's "[Errno 28]"): the system's error number in its reply, or else
// the disk, not the words, makes it the full disk's error (kind no_space)
// in the service's own words, and puts on the hold that a full disk puts
// on new songs.
Error written_by_worker(App& app, Error error, const std::filesystem::path& folder, std::string_view what);

}  // namespace tunewick::daemon::api
