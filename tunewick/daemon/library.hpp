// The song library as clients see it, built on the song store: workspaces
// and playlists, the history listing, saved prompts and song edits. The
// public form of a version is public_form.hpp and the text helpers below
// them (titles, search keys, display text) are library_text.hpp; this header
// brings both along.
//
// These functions keep no state; the ones that take the Store or records run
// under the store lock, like every other use of the store.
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
#include "tunewick/daemon/library_text.hpp"
#include "tunewick/daemon/public_form.hpp"
#include "tunewick/daemon/store.hpp"

namespace tunewick::daemon::library {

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
// The listing itself is kept by the store's HistoryIndex (history_index.hpp,
// which store.hpp brings along; it builds on public_form.hpp, not on this
// header): library::history_query() reads a request.

// One page of the listing of `jobs` (creation order), for records that no
// store holds: `collections` is the library document for the playlist
// filter, `versions` the folder holding the version folders, whose
// checkpoint files are looked at.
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
