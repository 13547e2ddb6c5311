// The song library's documents and the songs that enter it from outside.
//
// `LibraryDocuments` reads and changes what the library holds besides the
// queue: the library document (workspaces, playlists, song deletion), the
// history listing, the saved prompts, a song's edits and uploaded cover,
// uploaded audio files, and the song folders of the older layout.
//
// Threading: every method may be called from any thread. None waits for
// the queue's lifecycle lock, which song creation, dispatch and control hold
// while they wait for the worker: each change reads, changes and saves a
// record or document under one holding of the store lock, as the queue does,
// so neither can undo the other. Cover uploads take a lock of their own
// around their file write and count. The store lock is never held while
// waiting for the worker.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "shared/thread_safety.hpp"
#include "tunewick/daemon/engine.hpp"
#include "tunewick/daemon/song_queue.hpp"
#include "tunewick/daemon/store.hpp"

namespace tunewick::daemon {

class LibraryDocuments {
 public:
  // `versions` is the folder of the version folders. All are the pass's and
  // outlive the documents.
  LibraryDocuments(std::filesystem::path versions, LockedStore& store, SongQueue& queue, const EngineSlot& engine);
  LibraryDocuments(const LibraryDocuments&) = delete;
  LibraryDocuments& operator=(const LibraryDocuments&) = delete;

  // The library document after applying `request`, a library action, when
  // one is given (workspaces, playlists and song deletion); the stored
  // document unchanged without one.
  Result<json::Value> collections(const json::Value* request);

  // One page of the song library's listing for the query of a listing
  // request (q, offset, workspace, playlist, sort, source): {"sessions",
  // "more"}. Reads only, under the store lock alone.
  Result<json::Value> history(const std::map<std::string, std::string>& query);

  // The saved prompts: the whole document without `request`, else the
  // prompt that the action ("save", "update", "delete") saved, found,
  // changed or removed.
  Result<json::Value> prompts(const json::Value* request);

  // Changes a version's title, rating or workspace, and an uploaded
  // version's caption and lyrics; the changed song summary. Nothing is
  // written when the edit is refused.
  Result<json::Value> update_song(std::string_view id, const json::Value& request);

  // Stores the version's uploaded cover "cover-upload.{ext}", replacing an
  // older one, and counts the upload in its song document; the song summary
  // of the saved record. `place` writes the picture durably at the path it
  // is given (the body as received, or bytes held in memory). Two uploads
  // never interleave their file write and their count.
  Result<json::Value> upload_cover(std::string_view id, std::string_view ext,
                                   const std::function<Status(const std::filesystem::path&)>& place)
      TW_EXCLUDES(covers_mutex_);

  // Stores an audio file as a new complete version: the worker decodes
  // `bytes` into the version's audio and reads its tags; `name` is the file
  // name without folders, `workspace` the song's workspace ("" for
  // "default"). The new version's public form. On any failure the version
  // folder is removed again and the library is unchanged.
  Result<json::Value> upload(std::string_view name, std::string_view workspace, std::string_view bytes);
  // The same for a file already received into the versions folder, which is
  // moved into the new version's folder rather than copied.
  Result<json::Value> upload_file(std::string_view name, std::string_view workspace,
                                  const std::filesystem::path& received);

  // Registers the version folders of the older layout that the store does
  // not know yet.
  Status import();

 private:
  Result<json::Value> store_upload(std::string_view name, std::string_view workspace,
                                   const std::function<Status(const std::filesystem::path&)>& place);

  const std::filesystem::path versions_;
  LockedStore& store_;
  SongQueue& queue_;
  const EngineSlot& engine_;
  Mutex covers_mutex_;  // one cover upload at a time, from its file write to its count
};

}  // namespace tunewick::daemon
