// The song store: the durable home of every song version.
//
// Under its folder (`<song library>/versions`) one folder per version, named
// by its id, holds `session.json` (the record, job_record.hpp), `events.jsonl`
// (the numbered event log, only ever appended: event_log.hpp) and
// `song.json` (the song document); the store's own JSON documents
// (`<name>.json`) sit beside those folders. The model worker writes its
// computation files into the same folders but never these three. What the
// worker's execution facts change of a record is execution_fact.hpp's
// answer; the store decides which facts may change a record and writes what
// they change.
//
// Memory holds every record, except that a version that neither waits for
// the worker nor runs (not admitted, reserved or in flight) keeps its
// options, input and parameter contract in its session.json only: they are
// most of a record's size, and get() reads them back from there. Only the
// store writes that file, and memory changes only after the file did, so the
// file always holds what memory would.
//
// What the song history lists of every version is kept beside the records,
// in a HistoryIndex that every record write and every forgotten version
// updates, so that a page of the listing never reads the whole store.
//
// Threading: the store has no lock of its own. Its owner, a `LockedStore`,
// keeps one lock for it and holds it around every call, so file writes never
// interleave. The one exception is the event-log cache (`EventLogs`, from
// event_logs()), which has a lock of its own, so that polls read logs after
// letting go of the owner's lock.
//
// Durability: every append to a log and every record or document replace is
// flushed to disk before the call returns, and `session.json` is always the
// last file a save writes, so the record never refers to events that a crash
// could take back. A crash during an append can leave a torn last line; it is
// ignored by every reader and cut off before the next append.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "shared/thread_safety.hpp"
#include "tunewick/daemon/event_log.hpp"
#include "tunewick/daemon/history_index.hpp"
#include "tunewick/daemon/job_record.hpp"

namespace tunewick::daemon {

// The error of a version id the store does not know: "No song {id}", of kind
// not_found, with the id as an UnknownSong detail so that a reply can name it
// whatever context is added above.
struct UnknownSong : ErrorDetail {
  explicit UnknownSong(std::string i) : id(std::move(i)) {}
  std::string id;
};
Error no_song(std::string_view id);

// A version folder that opening the store left out: its record or its song
// document cannot be read (or holds what no write of this program leaves, a
// folder named other than its record's id among it).
struct DamagedVersion {
  std::filesystem::path folder;
  Error error;  // names the file
};

class Store {
 public:
  // Opens the store folder `dir`, creating it and its parents when missing,
  // and loads every version folder that holds a `session.json`. Each record
  // takes back its last durable state: `saved_status` (when recorded) and
  // `saved_samples`; `reserved`, `intent`, `admitted` and `loaded` are
  // cleared. A damaged version is left out (one among thousands must not
  // keep the whole library from opening) and its files are neither changed
  // nor moved, so that it is listed again once they are mended; the
  // creation numbers given from here on stay above its own, when its record
  // still tells it. Only a folder that cannot be listed, or a process short
  // of descriptors or memory, fails the open.
  static Result<Store> open(const std::filesystem::path& dir);

  // The versions open() left out, in the order the folder listed them.
  const std::vector<DamagedVersion>& damaged() const { return damaged_; }
  // Whether `id` names a version left out as damaged: the store writes none
  // of its files (save() and register_job() refuse it).
  bool left_out(std::string_view id) const;

  const std::filesystem::path& dir() const { return dir_; }
  // Every version id, in creation order.
  const std::vector<std::string>& ids() const { return ids_; }
  // The creation number the next new version receives.
  std::uint64_t next_order() const { return next_order_; }

  // A copy of the record; "No song <id>" when unknown. A version kept on
  // disk has its record file read, whose failure is the error.
  Result<Job> get(std::string_view id) const;
  // The stored record itself, valid until the store next changes; null when
  // unknown. For reads under the owner's lock that need no copy: `options`,
  // `input` and `parameter_contract` are null for a version kept on disk.
  const Job* find(std::string_view id) const;
  // Copies in the order given; the first unknown id fails the whole call.
  Result<std::vector<Job>> jobs(const std::vector<std::string>& ids) const;

  // Appends `events` (objects; null counts as {}) to the version's log, each
  // given `id`, the next `seq` and, when it has none, the record's `elapsed`;
  // writes `song.json` when the song document changed (or the version is
  // new); then register_job(). On failure the entry in memory is unchanged;
  // lines already appended stay in the log with their numbers, and the next
  // save counts on from the file.
  Status save(const Job& job, std::vector<json::Value> events);

  // Writes `session.json` and puts the record into the store, a new version
  // at the end of the creation order.
  Status register_job(const Job& job);

  // Sets the status and saves with the status event it calls for: none for
  // queued, dispatching and preparing; {"event":"status","status":"pausing"}
  // for pausing; otherwise the public status with `samples`. Failed and
  // stopped also become `saved_status` and stamp `updated`; a failed
  // version's `saved_samples` become its `samples`, so that what it made
  // stays its audio after any number of restarts.
  Status transition(Job job, SongStatus status);

  // The transition to failed, then {"event":"error","message":message} in
  // its own save.
  Status fail_with_error(Job job, std::string_view message);

  // Fails every version in flight, logging the status and the error
  // "Service or engine interrupted; execution was not replayed". A failure
  // that cannot be written stands in memory (fail_unwritten), the others
  // are still tried, and the first error is returned.
  Status recover();

  // Settles the versions that an earlier service left in the middle of their
  // run (their record was written in flight): one whose last checkpoint was
  // taken while it ran shows as paused, to be resumed (nothing is written);
  // one without durable progress fails as recover() fails it, keeping the
  // audio its record had committed. A failure that cannot be written stands
  // in memory (fail_unwritten) and the first error is returned.
  Status settle_interrupted();

  // Removes what a service that ended early left without a record: version
  // folders with neither `session.json` nor an older layout's `state.npz`,
  // and the trash folders of deletions (`<out>/.deleting-*`). Run once the
  // older songs are imported, before anything else writes; the first error
  // is returned, after the rest was tried.
  Status remove_leftovers();

  // Fails a version in flight in memory alone, for when its end cannot be
  // written (the disk is full): it no longer shows as running, later facts
  // of its attempt are ignored, and save_unwritten() writes the failure,
  // with an error event of `message`, once it can.
  // The version as it stands now when it was in flight; none otherwise.
  std::optional<Job> fail_unwritten(std::string_view id, std::string message);
  // Writes the failures that fail_unwritten() kept; stops at the first error.
  Status save_unwritten();
  // Puts a record back into memory as it was before a change that could be
  // written only in part; the record on disk is left as it is.
  void put_back(const Job& job);

  // The events with `seq` above `after`, oldest first, at most kEventPage;
  // `plan` events come without `text`. A version without a log gives the
  // system's not-found error; a line that is not JSON or lacks `seq` fails.
  Result<std::vector<json::Value>> events(std::string_view id, std::uint64_t after) const;
  // The same page as the compact text of a JSON array, from event_logs(), so
  // polls of a finished song read nothing but its status.
  Result<std::string> event_page(std::string_view id, std::uint64_t after) const;
  // The store's event-log cache, for reading logs outside the owner's lock;
  // it lives as long as this store or the one it was moved into. A reader
  // that first looks up a version's status under the lock and then reads
  // its log gets every event logged before that status, since a save
  // appends the events before it changes the record.
  EventLogs& event_logs() const { return *logs_; }

  // The latest generation progress of a running version, kept in memory only.
  std::optional<json::Value> progress(std::string_view id) const;

  // Applies one execution fact of the worker (started, progress, checkpoint,
  // finished). false: the fact was ignored (unknown version, another attempt,
  // an old sequence number, a version not in flight); true: applied; an
  // error: refused or not written, with nothing changed in memory. A fact
  // that skips a number is refused ("Engine event gap for <id>: expected
  // <n>, received <m>"); what an accepted one changes is apply_fact()'s.
  Result<bool> fact(const json::Value& fact);

  // Marks the version's files as seen by the worker in this pass; a running
  // version then shows as paused (in memory only). "Missing session" when
  // unknown.
  Result<Job> mark_loaded(std::string_view id);

  // Turns each paused version with intent "stop" into a stopped one.
  Status finish_group(const std::vector<std::string>& ids);

  // Moves the version folder and its score sources (`<out>/cover-sources/<id>`)
  // into a trash folder, stores `library` as the library document, then
  // forgets the version and removes the trash. When the move or the document
  // fails, everything is moved back and the store is unchanged; but on a
  // full disk the files go first and the document is written into the room
  // they leave, so that deleting is how the user frees the disk.
  Status delete_song(std::string_view id, const json::Value& library);

  // Deletes the version's session.json, song.json and events.jsonl and
  // forgets it; the folder and the worker's files stay.
  Status remove(std::string_view id);

  // Drops a version from memory only.
  void forget(std::string_view id);

  // One page of the song history: {"sessions", "more"} for `query`, with
  // `collections` the library document for the playlist filter.
  Result<json::Value> history(const library::HistoryQuery& query, const json::Value& collections) {
    return history_.page(query, collections);
  }

  // The store document `<name>.json`, or `fallback` when the file does not
  // exist; any other read or parse error is returned.
  Result<json::Value> document(std::string_view name, json::Value fallback) const;
  // Replaces the store document `<name>.json` atomically.
  Status put_document(std::string_view name, const json::Value& value);

 private:
  explicit Store(std::filesystem::path dir)
      : dir_(std::move(dir)), logs_(std::make_shared<EventLogs>(dir_)), history_(dir_) {}

  std::filesystem::path folder(std::string_view id) const { return dir_ / std::string(id); }
  // The record with what a version kept on disk holds there.
  Result<Job> whole(const Job& kept) const;
  Status append_events(const Job& job, std::vector<json::Value>& events);

  // Known versions only; then event_logs() read.
  Result<std::shared_ptr<const EventLogs::Log>> known_log(std::string_view id) const;

  std::filesystem::path dir_;
  std::vector<std::string> ids_;
  std::map<std::string, SavedJob, std::less<>> jobs_;
  // The seq of each log's last line, once this pass has read the log and
  // found it ending in a whole line; absent means "read the file again".
  std::map<std::string, std::uint64_t, std::less<>> last_seq_;
  std::shared_ptr<EventLogs> logs_;  // shared with readers outside the owner's lock
  std::map<std::string, json::Value, std::less<>> live_;
  std::uint64_t next_order_ = 0;
  // Follows jobs_: put() wherever an entry is written, remove() wherever one goes.
  library::HistoryIndex history_;
  // Versions read in flight from disk without durable progress, with the
  // committed frames their record held; settled by settle_interrupted().
  std::map<std::string, std::uint64_t, std::less<>> interrupted_;
  // Failures standing in memory only, with their error message.
  std::map<std::string, std::string, std::less<>> unwritten_;
  std::vector<DamagedVersion> damaged_;
};

// The song store with the one lock that every use of it holds. The lock is
// never held while waiting for the model worker.
class LockedStore {
 public:
  explicit LockedStore(Store store) : store_(std::move(store)) {}

  // Runs `f(store)` under the store lock.
  template <class F>
  auto with(F&& f) TW_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return f(store_);
  }
  // A copy of a stored record; "No song <id>" when unknown.
  Result<Job> get(std::string_view id) TW_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return store_.get(id);
  }

 private:
  Mutex mutex_;
  Store store_ TW_GUARDED_BY(mutex_);
};

}  // namespace tunewick::daemon
