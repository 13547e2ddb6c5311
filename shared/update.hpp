// The release check: is a newer version of the program published?
//
// `check` asks the release feed for the latest version, compares it with the
// running one, keeps the answer for the rest of the process (`status` shows
// it) and never fails: a failure becomes the answer's "error". The user's
// update choices live in the settings file (`check_updates`,
// `auto_download_updates`, `skipped_update`).
//
// A version from the feed is taken only when it consists of ASCII letters,
// digits, ".", "+" and "-", and it is percent-encoded where it goes into an
// address, so a feed cannot smuggle anything else into a link the user
// follows.
//
// All functions may be called from any thread; the last answer is kept under
// a mutex, and a check's requests run before it is taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.hpp"
#include "shared/json.hpp"

namespace tunewick::update {

// The running version.
inline constexpr std::string_view kCurrent = "0.3.2";

// The feed's addresses built into the program.
struct Feed {
  std::string manifest;        // the release manifest
  std::string latest_release;  // the code host's latest-release interface, asked when the manifest is not found
  std::string release_page;    // a release page's address up to the version (it ends in "v")
};

const Feed& built_in();

// A published release.
struct Found {
  std::string version;  // leading "v"s removed
  std::optional<std::string> notes;
};

// TUNEWICK_UPDATE_URL when set and not blank, else the feed's manifest.
std::string manifest_url(const Feed& feed = built_in());

// The release page of a version (leading "v"s removed, percent-encoded).
std::string release_page(std::string_view version, const Feed& feed = built_in());

// One GET (8 s in all, JSON asked for): the document on 200, none on 404;
// "Could not reach <address>" over a transport failure, "<address> did not
// answer with JSON" over a body that is not, "<address> answered HTTP <n>"
// for any other status.
Result<std::optional<json::Value>> read_json(const std::string& address);

// The version ("version", else "tag_name") and notes ("notes", else "body",
// trimmed; empty is none) of a release document.
Result<Found> parse(const json::Value& document);

// The numbers of a version text: trimmed, leading "v"s removed, cut at the
// first "-" or "+", split at "."; none unless every piece is an unsigned
// 64-bit decimal number.
std::optional<std::vector<std::uint64_t>> parts(std::string_view text);

// Whether version a is newer than b (missing numbers count as 0); false when
// either does not read.
bool newer(std::string_view a, std::string_view b);

// The latest release: the manifest's, else, when it is not found and
// TUNEWICK_UPDATE_URL is not set, the code host's.
Result<Found> latest(const Feed& feed = built_in());

// Runs a check, keeps its answer and returns the status document.
json::Value check(const Feed& feed = built_in());

// {"current", "auto", "auto_download", "skipped", "checked"}: the choices
// from the settings and the last answer of this process (false before one).
json::Value status();

// Saves {"auto": bool, "auto_download": bool, "skip": version or null}
// ("check" is ignored); the first invalid entry fails the call and nothing
// is written.
Status save_choices(const json::Value& choices);

}  // namespace tunewick::update
