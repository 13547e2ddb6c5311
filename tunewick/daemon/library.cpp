/*
 * Applies client requests to the library: workspace and playlist actions, saved prompts and edits
 * to a song. Documents come in by value and are changed as copies, so a failed action leaves the
 * caller's document alone. apply_collections splits the action name, hands the copy to a helper
 * and stores it once the helper has succeeded; deleting a song is the exception, as the store
 * writes the document along with that removal. The prompt functions do not touch the store and
 * return the document for the caller to write, and edit_song changes the given record in place.
 */
#include "tunewick/daemon/library.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tunewick/daemon/ids.hpp"

namespace tunewick::daemon::library {

// ---- workspaces and playlists ---------------------------------------------

namespace {

constexpr std::string_view kDefault = "default";

// An id that is not a string is never the default one.
bool is_default(const json::Value& id) {
  const std::string* text = id.as_string();
  return text && *text == kDefault;
}

// The request's member, null when absent.
json::Value arg(const json::Value& request, std::string_view key) {
  const json::Value* value = request.find(key);
  return value ? *value : json::Value();
}

// The array member of the document, or none when it is absent or not an array.
json::Array* array_member(json::Value& document, std::string_view key) {
  json::Value* member = document.find(key);
  return member ? member->as_array() : nullptr;
}

// The first item of `items` whose id equals `id`. Only objects can be
// changed, so only they are looked at.
json::Value* find_item(json::Array& items, const json::Value& id) {
  for (json::Value& item : items) {
    if (item.is_object() && item["id"] == id) return &item;
  }
  return nullptr;
}

// Moves every song of the workspace `id` to "default", one save each.
Status move_songs_home(Store& store, const json::Value& id) {
  // A copy of the ids, so the saves inside the loop cannot disturb the iteration.
  const std::vector<std::string> ids = store.ids();
  for (const std::string& song_id : ids) {
    const Job& kept = *store.find(song_id);
    // Songs without a song object have no workspace to leave and are skipped. The stored record is
    // only read here; matching songs are fetched, changed and saved below.
    if (!kept.song.is_object() || !(kept.song["workspace"] == id)) continue;
    auto job = store.get(song_id);
    if (!job) return fail(job.error());
    job->song.set("workspace", kDefault);
    // Stops at the first failed save, with earlier songs already moved. The caller then does not
    // store the document, so the workspace still exists and the deletion can be repeated; moved
    // songs no longer match and are passed over.
    if (auto saved = store.save(*job, {}); !saved) return saved;
  }
  return {};
}

Status collection_action(Store& store, json::Value& document, const json::Value& request, std::string_view verb,
                         std::string_view kind) {
  // The member name is the kind with an "s": "playlist" looks in "playlists".
  json::Array* items = array_member(document, fmt::format("{}s", kind));
  if (!items) return fail("Invalid collections");
  if (verb == "create") {
    const json::Value* name = request.find("name");
    if (!name) return fail("'name'");
    json::Value item = json::Value::object();
    item.set("id", new_id().substr(0, 12));
    item.set("name", *name);
    // playlist_song_action and delete_song both fail on a playlist without a songs array, so a new
    // one starts with an empty array.
    if (kind == "playlist") item.set("songs", json::Value::array());
    items->push_back(std::move(item));
    return {};
  }
  if (verb == "rename") {
    json::Value* item = find_item(*items, arg(request, "id"));
    if (!item) return fail("Unknown collection");
    item->set("name", arg(request, "name"));
    return {};
  }
  if (verb == "delete") {
    const json::Value id = arg(request, "id");
    // An id that matches nothing is no error, and asking to delete "default" succeeds without
    // removing it.
    std::erase_if(*items, [&](const json::Value& item) { return item["id"] == id && !is_default(item["id"]); });
    // The test on the requested id keeps a request for "default" from going through the songs. For
    // other ids the songs are moved even when no workspace matched.
    if (kind == "workspace" && !is_default(id)) return move_songs_home(store, id);
    return {};
  }
  return fail("Unknown collection action");
}

Status playlist_song_action(json::Value& document, const json::Value& request, bool add) {
  json::Array* playlists = array_member(document, "playlists");
  if (!playlists) return fail("Invalid playlists");
  json::Value* playlist = find_item(*playlists, arg(request, "id"));
  if (!playlist) return fail("Unknown playlist");
  json::Array* songs = array_member(*playlist, "songs");
  if (!songs) return fail("Invalid playlist");
  const json::Value song = arg(request, "song");
  // Erasing first keeps a song from appearing twice and moves a repeated one to the end: adding a
  // to [a, b, c] gives [b, c, a]. Removing a song that is not there changes nothing.
  std::erase(*songs, song);
  if (add) songs->push_back(song);
  return {};
}

Status delete_song(Store& store, json::Value& document, const json::Value& request,
                   const std::vector<std::string>& busy) {
  const std::string* given = request["id"].as_string();
  const std::string id = given ? *given : std::string();
  auto job = store.get(id);
  if (!job) return fail(job.error());
  if (auto deletable = check_deletable(*job); !deletable) return deletable;
  // Status alone is not enough: a song whose own status allows deletion may still belong to the
  // group the worker holds.
  if (std::find(busy.begin(), busy.end(), id) != busy.end()) return fail("Wait until the song has finished");

  json::Array* playlists = array_member(document, "playlists");
  if (!playlists) return fail("Invalid playlists");
  // All playlists are gone through before the store is touched, so a malformed one stops the
  // deletion while the song is still there.
  for (json::Value& playlist : *playlists) {
    json::Array* songs = array_member(playlist, "songs");
    if (!songs) return fail("Invalid playlist");
    std::erase_if(*songs, [&](const json::Value& song) { return song.as_string() && *song.as_string() == id; });
  }
  // The folder goes and the document is written together: both or neither.
  return store.delete_song(id, document);
}

}  // namespace

json::Value default_collections() {
  json::Value workspace = json::Value::object();
  workspace.set("id", kDefault);
  workspace.set("name", "");
  json::Value document = json::Value::object();
  document.set("workspaces", json::Array{std::move(workspace)});
  document.set("playlists", json::Value::array());
  return document;
}

Status check_deletable(const Job& job) {
  const SongStatus& s = job.status;
  if (s == SongStatus::failed || s == SongStatus::paused || Job::finished(s) || (s == SongStatus::queued && !job.admitted)) {
    return {};
  }
  return fail("Wait until the song has finished");
}

Result<json::Value> apply_collections(Store& store, json::Value document, const json::Value& request,
                                      const std::vector<std::string>& busy) {
  const std::string* named = request["action"].as_string();
  const std::string action = named ? *named : std::string();

  // Starts as a failure, so an action that matches no branch below ends with this message.
  Status done = fail("Unknown library action");
  // The first underscore splits verb from kind: "create_workspace" gives "create" and "workspace".
  // "delete_song" gives the kind "song", which is not a collection, so the song actions are
  // matched by their full names.
  const std::size_t underscore = action.find('_');
  // Without an underscore, npos + 1 would wrap to 0 and make the whole action the kind, so that
  // case is set to an empty view.
  const std::string_view kind =
      underscore == std::string::npos ? std::string_view() : std::string_view(action).substr(underscore + 1);
  if (kind == "workspace" || kind == "playlist") {
    done = collection_action(store, document, request, std::string_view(action).substr(0, underscore), kind);
  } else if (action == "add_song" || action == "remove_song") {
    done = playlist_song_action(document, request, action == "add_song");
  } else if (action == "delete_song") {
    if (auto deleted = delete_song(store, document, request, busy); !deleted) return fail(deleted.error());
    // Returns here because delete_song has already had the document written; the put below is for
    // the other actions.
    return document;
  }
  if (!done) return fail(done.error());
  if (auto stored = store.put_document("library", document); !stored) return fail(stored.error());
  return document;
}

// ---- song history -----------------------------------------------------------

Result<json::Value> history(const HistoryQuery& query, const json::Value& collections, const std::vector<Job>& jobs,
                            const std::filesystem::path& versions) {
  // The index is built anew on each call and dropped afterwards, so the cost grows with the number
  // of jobs and not with the page size.
  HistoryIndex index(versions, false);
  for (const Job& job : jobs) index.put(job);
  return index.page(query, collections);
}

namespace {

std::string string_or_empty(const json::Value& value) {
  const std::string* s = value.as_string();
  return s ? *s : std::string();
}

}  // namespace

// ---- saved prompts ----------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 5> kPromptFields = {"name", "caption", "lyrics", "language", "style"};

// A caption or lyrics that is missing or not a string counts as empty, so entries lacking both
// share one key and only the first of them is listed.
std::pair<std::string, std::string> prompt_key(const json::Value& prompt) {
  return {string_or_empty(prompt["caption"]), string_or_empty(prompt["lyrics"])};
}

json::Value new_prompt(const json::Value& request, std::string_view id, double created, std::string caption) {
  std::string name = prompt_text(request["name"]);
  // A prompt without a name is called after the first words of its caption, at most 8, shortened
  // with a limit of 60. This has to happen before the caption is moved into the prompt below.
  if (name.empty()) name = short_text(joined_words(caption, 8), 60);
  json::Value prompt = json::Value::object();
  // Takes six characters of the id after the letter m: "4f9c1a7" becomes "m4f9c1a".
  prompt.set("id", fmt::format("m{}", id.substr(0, 6)));
  prompt.set("created", created);
  prompt.set("name", std::move(name));
  prompt.set("caption", std::move(caption));
  prompt.set("lyrics", prompt_text(request["lyrics"]));
  prompt.set("language", prompt_text(request["language"]));
  prompt.set("style", prompt_text(request["style"]));
  return prompt;
}

}  // namespace

Result<json::Value> prompt_listing(json::Value document) {
  json::Value* member = document.find("prompts");
  json::Array* prompts = member ? member->as_array() : nullptr;
  if (!prompts) return fail("Invalid prompts");
  std::set<std::pair<std::string, std::string>> seen;
  // insert reports whether the key was new, so the first of equal prompts stays. With the newest
  // first, that is the newest one.
  std::erase_if(*prompts, [&](const json::Value& prompt) { return !seen.insert(prompt_key(prompt)).second; });
  return document;
}

Result<PromptChange> prompt_action(json::Value listing, const json::Value& request, std::string_view id,
                                   double created) {
  // Dereferenced without a check: the listing must have passed prompt_listing, which ensures that
  // the array exists.
  json::Array& prompts = *listing.find("prompts")->as_array();
  const std::string action = string_or_empty(request["action"]);

  if (action == "save") {
    std::string caption = prompt_text(request["caption"]);
    if (caption.empty()) return fail("A prompt needs a description");
    const std::string lyrics = prompt_text(request["lyrics"]);
    for (const json::Value& prompt : prompts) {
      const std::string* c = prompt["caption"].as_string();
      const std::string* l = prompt["lyrics"].as_string();
      // Saving the same text again returns the existing prompt, with its old name and id, and no
      // document, so the caller has nothing to write.
      if (c && l && *c == caption && *l == lyrics) return PromptChange{prompt, std::nullopt};
    }
    json::Value prompt = new_prompt(request, id, created, std::move(caption));
    // Inserted as a copy because the prompt is also returned, and at the front to keep the newest
    // first.
    prompts.insert(prompts.begin(), prompt);
    return PromptChange{std::move(prompt), std::move(listing)};
  }

  const json::Value& wanted = request["id"];
  auto found = std::find_if(prompts.begin(), prompts.end(), [&](const json::Value& p) { return p["id"] == wanted; });
  // The id is looked up before the action is recognised, so an unknown action on an unknown id is
  // reported as a missing prompt.
  if (found == prompts.end()) return fail(fmt::format("No saved prompt {}", text(wanted)));
  json::Value prompt;
  if (action == "delete") {
    prompt = std::move(*found);
    prompts.erase(found);
  } else if (action == "update") {
    // An entry that is not an object cannot hold the fields; it becomes one.
    if (!found->is_object()) *found = json::Value::object();
    // Fields absent from the request keep their values, and id and created are not in the list, so
    // an update cannot change them.
    for (std::string_view field : kPromptFields) {
      if (const json::Value* value = request.find(field)) found->set(field, trim_white(text(*value)));
    }
    prompt = *found;
  } else {
    return fail(fmt::format("Unknown prompt action {}", action));
  }
  return PromptChange{std::move(prompt), std::move(listing)};
}

// ---- song edits -------------------------------------------------------------

Status edit_song(Job& record, const json::Value& request, double now) {
  // Presence alone counts: sending a caption equal to the current one is still refused for a song
  // that was not uploaded.
  if (request.contains("caption") || request.contains("lyrics")) {
    if (!record.options.contains("upload")) return fail("Only an uploaded song's description and lyrics can be changed");
    for (std::string_view field : {"caption", "lyrics"}) {
      if (const json::Value* value = request.find(field)) record.options.set(field, trim_white(text(*value)));
    }
    // Counted after the new text is in place, so a field that was not sent counts with its stored
    // value. With 4000 characters of lyrics kept, a new caption of 96 fits and one of 97 fails.
    const std::size_t characters = character_count(string_or_empty(record.options["caption"])) +
                                   character_count(string_or_empty(record.options["lyrics"]));
    if (characters > kEditCharacters) return fail("The description and lyrics must fit 4096 characters together");
    // Changing only the title, rating or workspace does not reach this line and leaves the time as
    // it was.
    record.updated = now;
  }
  if (!record.song.is_object()) record.song = json::Value::object();
  for (std::string_view field : {"title", "rating", "workspace"}) {
    if (const json::Value* value = request.find(field)) record.song.set(field, *value);
  }
  return {};
}

}  // namespace tunewick::daemon::library
