// Small text functions that turn a song's stored JSON into what the library
// shows and searches: titles, search keys, truncation and display text.
//
// All are pure: no state, no input or output, no failure. Text is UTF-8; a
// byte that is not valid UTF-8 is read as U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "tunewick/daemon/store.hpp"

namespace tunewick::daemon::library {

// Null, false, a number equal to zero, "", [] and {} are empty; a missing key
// reads as null. Everything else (true, " ", 0.5) is not.
bool is_empty(const json::Value& value);

// White space and the invisible direction and joining marks that may stand at
// the ends of a text: White_Space, U+061C, U+200B, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069, U+FEFF. Joiners (U+200C, U+200D) are kept.
bool is_trim_mark(char32_t c);

// The text without leading and trailing trim marks.
std::string trim_marks(std::string_view text);

// The search key of a title or text: full Unicode case folding (no Turkic
// mappings), Arabic harakat, Quranic signs, tatweel and invisible marks
// dropped, alef variants made plain alef, Arabic-Indic digits made ASCII.
std::string search_fold(std::string_view text);

// At most `limit` visible characters. Combining and invisible marks do not
// count: ones before the first kept character are dropped, ones after a kept
// character stay with it. No ellipsis.
std::string short_text(std::string_view text, std::size_t limit);

// The number of visible characters short_text() counts in `text`.
std::size_t visible_length(std::string_view text);

// A string as a quoted literal ('it', "it's"); any other value as text().
std::string repr(const json::Value& value);

// Display text: None, True, False, numbers as written (a lowercase exponent
// shown with sign and two digits, 1e5 as 1e+05), strings unquoted, arrays and
// objects with repr() of their parts.
std::string text(const json::Value& value);

// "" for an empty value, else text() without surrounding white space.
std::string prompt_text(const json::Value& value);

// The summary a new song starts with: {"title", "rating": 0, "workspace"}.
// The title is the first lyrics line that holds words once bracketed tags are
// removed, else the first six words of the caption, at most 40 characters.
json::Value song(const json::Value& options, const json::Value& metadata);

// Where a song came from: {"upload": true}, or the model names its options
// hold (model, orv_lm, orv_dit, orv_vae, audiocpp, audio_kind, lora).
json::Value song_source(const json::Value& options);

// ---- workspaces and playlists
//
// The library document (the store document "library") holds `workspaces`
// and `playlists`, each an array of {"id", "name"} objects in creation
// order, a playlist also with its `songs` (song ids in the order added). A
// song's workspace lives in its own song document, not here. The item with
// the id "default" is never removed. These run under the store lock.

// The document when none is stored: the workspace "default" with an empty
// name, and no playlists.
json::Value default_collections();

// Whether a song may leave the library now: finished, paused, or queued
// without being admitted in this pass; else "Wait until the song has
// finished".
Status check_deletable(const Job& job);

// Applies the library action `request` (an object with `action` and its
// arguments) to `document`, the stored library document, and stores the
// result: create_, rename_ and delete_ of a workspace or playlist, add_song,
// remove_song and delete_song. `busy` holds the ids of the group the worker
// has; a song among them is not deleted. The document after the action, or
// the action's message ("Unknown library action", ...); on failure nothing
// is stored, apart from the songs a workspace deletion had moved already.
Result<json::Value> apply_collections(Store& store, json::Value document, const json::Value& request,
                                      const std::vector<std::string>& busy);

// ---- song history
//
// The listing of every song version, narrowed by workspace, playlist and a
// folded free-text search, sorted, and cut into pages. It only reads.

// The most entries one history page holds.
inline constexpr std::uint64_t kHistoryPage = 20;

// What a history request asks for, as far as it can be checked before the
// store is read.
struct HistoryQuery {
  std::uint64_t offset = 0;
  std::string needle;     // `q` without surrounding white space, folded
  std::string workspace;  // "" for every workspace
  std::string playlist;   // "" for no playlist filter
  std::string sort;       // checked once the entries are known
  bool source = false;    // add each song's provenance record
};

// The query of a listing: `offset` a decimal unsigned 64-bit integer (one
// leading "+" allowed; "cannot parse integer from empty string", "invalid
// digit found in string", "number too large to fit in target type").
Result<HistoryQuery> history_query(const std::map<std::string, std::string>& params);

// One page {"sessions", "more"} of the versions `jobs` (creation order),
// with `collections` the library document for the playlist filter and
// `versions` the folder holding the version folders: a version whose
// checkpoint file is gone is not listed. Newest first, "oldest" or "liked";
// disliked songs (a negative rating) always come last.
Result<json::Value> history(const HistoryQuery& query, const json::Value& collections, const std::vector<Job>& jobs,
                            const std::filesystem::path& versions);

// ---- saved prompts
//
// The store document "prompts": {"prompts": [...]}, newest first, each
// {"id", "created", "name", "caption", "lyrics", "language", "style"}. Two
// prompts with equal caption and lyrics are one: the later is not shown and
// is dropped at the next write.

// The document as listed: its `prompts` must be an array ("Invalid
// prompts"); later duplicates are left out.
Result<json::Value> prompt_listing(json::Value document);

// What a prompt action gives: the prompt it saved, found, updated or
// removed, and the document to store when it changed anything.
struct PromptChange {
  json::Value prompt;
  std::optional<json::Value> document;
};

// Applies `request` ("save", "update" or "delete") to `listing`, a result of
// prompt_listing(). A new prompt takes `id` (7 characters) and `created`.
Result<PromptChange> prompt_action(json::Value listing, const json::Value& request, std::string_view id,
                                   double created);

// ---- song edits

// The most characters the caption and the lyrics of an uploaded song may
// hold together.
inline constexpr std::size_t kEditCharacters = 4096;

// Applies an edit request to `record`: `title`, `rating` and `workspace` go
// into its song document as given; `caption` and `lyrics`, only for an
// uploaded song, into its options as trimmed text, stamping `updated` with
// `now`. On failure ("Only an uploaded song's description and lyrics can be
// changed", "The description and lyrics must fit 4096 characters together")
// the record may be half changed and must not be saved.
Status edit_song(Job& record, const json::Value& request, double now);

}  // namespace tunewick::daemon::library
