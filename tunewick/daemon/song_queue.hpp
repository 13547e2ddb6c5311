// The queue of song versions and their control.
//
// `SongQueue` turns song requests into queued versions, hands groups of them
// to the model worker one group at a time, pauses, stops, resumes and
// retakes versions, and confirms a version's files with the worker on its
// first read of each pass. It keeps which group the worker has.
//
// Threading: every method may be called from any thread. The lifecycle lock
// serialises creation, dispatch and control, and is held across their
// blocking worker calls; the library's changes and the routes that change
// the models or end the pass take it too, through exclusively(). Under it
// the store lock and the group lock are taken one at a time, never together,
// and the store lock is never held while waiting for the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "shared/thread_safety.hpp"
#include "tunewick/daemon/engine.hpp"
#include "tunewick/daemon/service_state.hpp"
#include "tunewick/daemon/store.hpp"

namespace tunewick::daemon {

// The most versions one song request may make.
inline constexpr std::uint64_t kMaxBatch = 16;

class SongQueue {
 public:
  // `versions` is the folder of the version folders; `launch_record` the
  // pass's applied launch record. All are the pass's and outlive the queue.
  SongQueue(std::filesystem::path versions, const json::Value& launch_record, LockedStore& store,
            ServiceState& service, const EngineSlot& engine);
  SongQueue(const SongQueue&) = delete;
  SongQueue& operator=(const SongQueue&) = delete;

  // Turns a song request into a batch of queued versions and tries to
  // dispatch at once; the first version's public form with `batch`, the ids
  // of all versions.
  Result<json::Value> create(const json::Value& request) TW_EXCLUDES(lifecycle_);

  // Sends the next group of queued versions to the worker when none is there.
  Status dispatch() TW_EXCLUDES(lifecycle_);

  // The versions the worker is busy with: a resumed or retaken version still
  // waiting to go first, else the group last sent.
  Result<std::vector<std::string>> current_group() TW_EXCLUDES(group_mutex_);
  // The group last sent to the worker; empty when none is there.
  std::vector<std::string> in_worker() TW_EXCLUDES(group_mutex_);

  // A version's record, its files confirmed by the worker on the first read
  // of each pass; "No song {id}" when the store or the worker knows none.
  Result<Job> get_session(std::string_view id);
  // A version's record for a reader of its audio or events. A version at
  // rest (stopped, complete, failed, paused) that the worker has not seen
  // in this pass is confirmed by its audio file here, never by the worker:
  // a stopped or busy worker does not hold up a finished song. What needs
  // the worker (its checkpoint, for a resume or a retake) is checked by
  // get_session() when that is asked for.
  Result<Job> get_readable(std::string_view id);
  // Whether a reader may take the record as it is, without the worker:
  // the worker has seen it in this pass, or it is at rest and its audio
  // file holds its frames. Takes no lock; the store's may be held.
  bool readable_in_place(const Job& job) const;

  // "stop", "pause", "resume" or "retake" of a version; the affected version's
  // public form (for a retake, the new branch) with `batch`.
  Result<json::Value> control(std::string_view id, std::string_view action, const json::Value& body)
      TW_EXCLUDES(lifecycle_);

  // Whether a version may continue under the models and settings running now.
  Status check_model_settings(const Job& record);

  // Runs `f()` under the lifecycle lock: while it runs no song is created,
  // dispatched or controlled, and no library document changes.
  template <class F>
  auto exclusively(F&& f) TW_EXCLUDES(lifecycle_) {
    MutexLock lock(lifecycle_);
    return f();
  }

  // The worker went idle: the group's pending stops end and the group is
  // over. A problem is logged and leaves readiness "failed".
  void idle() TW_EXCLUDES(group_mutex_);
  // The worker is gone: no group is in it any longer.
  void worker_lost() TW_EXCLUDES(group_mutex_);

  // A version that the store failed in memory alone (its end could not be
  // written) is still running in the worker, filling the disk further and
  // holding up the queue: cancel_abandoned() asks the worker to end it. It
  // is called where no lock is held, since it waits for the worker; abandon()
  // only notes the version, and may be called under the store lock.
  void abandon(const Job& job) TW_EXCLUDES(abandoned_mutex_);
  void cancel_abandoned() TW_EXCLUDES(abandoned_mutex_);

  // A group is in the worker: set by dispatch, cleared by idle() and
  // worker_lost().
  std::atomic<bool> assignment_running{false};

 private:
  Status dispatch_admitted() TW_REQUIRES(lifecycle_);
  Result<json::Value> reply(const Job& job, std::vector<std::string> batch);
  Result<json::Value> pause_or_stop(const std::string& id, std::string_view action) TW_REQUIRES(lifecycle_);
  Result<json::Value> resume(Job record) TW_REQUIRES(lifecycle_);
  // Whether every version of the group has come to rest: the worker has
  // ended them all and only its idle is still to come.
  Result<bool> winding_down(const std::vector<std::string>& group);
  Result<json::Value> retake(Job source, const json::Value& body) TW_REQUIRES(lifecycle_);

  // The steps of create():
  // The checkpoint of an Orvane 1.5 `reference_id` song; null for none.
  Result<json::Value> reference_checkpoint(const json::Value& request);
  // The worker's normalised answer for the version at `index` after the first.
  Result<json::Value> normalize_next(const json::Value& request, const json::Value& first_seed, std::uint64_t index)
      TW_REQUIRES(lifecycle_);
  // Saves the versions in order, up to the first that fails; `saved` gets the ids saved.
  Status save_batch(const std::vector<Job>& batch, std::vector<std::string>& saved) TW_REQUIRES(lifecycle_);

  // A group the worker did not take: its members still dispatching fail with the worker's error.
  Status fail_unstarted(const std::vector<Job>& members, const Error& error) TW_REQUIRES(lifecycle_);

  // The steps of retake():
  // Whether the source may be retaken now; true when the source is the group in the worker.
  Result<bool> check_retake(const Job& source, const json::Value& body) TW_REQUIRES(lifecycle_);
  // Asks the worker for the branch; when it refuses, the branch's record and folder go.
  Result<json::Value> start_retake(const Job& source, const Job& branch, const json::Value& body)
      TW_REQUIRES(lifecycle_);
  // The source in the worker pauses: asked to, when it still waits to go first, else cancelled.
  Status pause_source(const std::string& id) TW_REQUIRES(lifecycle_);
  // The saved branch takes the worker's answer and goes to the queue.
  Status queue_branch(Job& branch, const json::Value& answer) TW_REQUIRES(lifecycle_);
  void set_group(std::vector<std::string> ids) TW_EXCLUDES(group_mutex_);

  const std::filesystem::path versions_;
  const json::Value& launch_record_;
  LockedStore& store_;
  ServiceState& service_;
  const EngineSlot& engine_;

  Mutex lifecycle_;
  Mutex group_mutex_;
  std::vector<std::string> current_group_ TW_GUARDED_BY(group_mutex_);
  Mutex abandoned_mutex_;
  std::vector<json::Value> abandoned_ TW_GUARDED_BY(abandoned_mutex_);  // id and attempt of each
};

}  // namespace tunewick::daemon
