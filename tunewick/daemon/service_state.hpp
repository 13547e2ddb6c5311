// What the service knows about its model worker, and whether it takes work.
//
// `ServiceState` holds the worker's state document (with its `readiness`),
// the list of model loads, the warm-up of each component, the hardware
// report, the benchmark store and the two flags that end a pass. The worker's
// facts fill the documents; the routes read them and refuse generation while
// the models are not ready.
//
// Holds of the service's own come on top of the worker's readiness, each
// with its cause: the worker was lost (and a new one is due, or the service
// gave up after too many losses in a row), the song library's disk is full,
// or the song store could not write for another reason of the system's (too
// many open files, say). While one holds, generation is refused with its
// cause; it ends by itself, when a new worker is up or when what could not
// be written is written.
//
// Threading: every method may be called from any thread. The documents share
// one lock and the benchmark store has its own; neither is ever held while
// the other is taken, nor while waiting for the worker. The store lock may be
// held around a call here (the store lock comes first).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "shared/thread_safety.hpp"
#include "tunewick/daemon/profile.hpp"
#include "tunewick/daemon/supervisor.hpp"

namespace tunewick::daemon {

// The refusal of work that a pass which is ending can no longer take.
inline constexpr std::string_view kShuttingDown = "Service is shutting down";

class ServiceState {
 public:
  explicit ServiceState(Profiles profiles);
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  using Clock = RestartPlan::Clock;

  // Refuses generation while the service shuts down ("Service is shutting
  // down"), a benchmark runs, the disk is full or the worker is lost (both
  // with their cause), or the models are warming up or failed (all of kind
  // not_ready) or not loaded.
  Status require_ready() TW_EXCLUDES(mutex_, profiles_mutex_);

  // Why the service holds generation back itself, when it does: the text
  // that require_ready() refuses with, and the information document shows.
  std::optional<std::string> cause() TW_EXCLUDES(mutex_);
  // Whether a new worker is due or on its way after a loss: the models come
  // back by themselves.
  bool recovering() TW_EXCLUDES(mutex_);

  // A copy of the state document.
  json::Value state() TW_EXCLUDES(mutex_);
  // Runs `f(state)` on the state document under its lock.
  template <class F>
  auto with_state(F&& f) TW_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return f(state_);
  }
  // Readiness "failed", whatever the document held.
  void set_readiness_failed() TW_EXCLUDES(mutex_);
  // The worker's greeting: its info replaces the state document unless a
  // capabilities fact came first.
  void greeted(const json::Value& info) TW_EXCLUDES(mutex_);
  // The worker's capabilities fact: its data is the state document now.
  void replace_state(json::Value document) TW_EXCLUDES(mutex_);
  // The worker is gone: readiness "failed" with its `error`. With `replace`
  // a new worker is planned (RestartPlan).
  void worker_lost(json::Value error, bool replace, Clock::time_point at) TW_EXCLUDES(mutex_);
  // When the planned worker is due; none when none is (or the plan gave up).
  std::optional<Clock::time_point> worker_due() TW_EXCLUDES(mutex_);
  // The planned worker starts: the state document begins again as
  // {"readiness": "warming"}, for its greeting to replace.
  void worker_starting() TW_EXCLUDES(mutex_);
  // The planned worker could not be started or greeted: a loss like any other.
  void worker_failed_to_start(const Error& error, Clock::time_point at) TW_EXCLUDES(mutex_);
  // The lost worker's successor is due, but the lost one has not ended yet
  // (process `pid`, killed: a frozen process dies only once it thaws). The
  // cause says so, readiness reads "failed" rather than warming, until the
  // successor starts.
  void worker_lingers(pid_t pid) TW_EXCLUDES(mutex_);
  // Whether worker_lingers() said so, and no successor has started since.
  bool worker_lingering() TW_EXCLUDES(mutex_);
  // The worker is stopped and asked nothing (`cause` says so), or goes on
  // again (none).
  void worker_stopped(std::optional<std::string> cause) TW_EXCLUDES(mutex_);
  // Whether the service gave up on its worker after too many losses in a row.
  bool gave_up() TW_EXCLUDES(mutex_);
  // A new worker is due at `at` after the service gave up on the last one,
  // its run of losses begun anew.
  void start_again(Clock::time_point at) TW_EXCLUDES(mutex_);

  // The song library's disk is full: `error` is of kind no_space (what could
  // not be written); true when it was, and the hold is on. The first such
  // error stays the cause until the hold is lifted.
  bool note_disk_full(const Error& error) TW_EXCLUDES(mutex_);
  // A write of the song store failed: a full disk holds as note_disk_full()
  // says, and any other failure of the system (`error` carries its errno)
  // puts the write hold on, naming it, unless the disk's is on already.
  // false when `error` is no failed write, and nothing is held.
  bool note_unwritten(const Error& error) TW_EXCLUDES(mutex_);
  bool disk_full() TW_EXCLUDES(mutex_);
  // Whether the disk's hold or the write hold is on.
  bool writes_held() TW_EXCLUDES(mutex_);
  // What could not be written is written: the hold is off, whichever it was.
  void writes_again() TW_EXCLUDES(mutex_);

  // The worker's facts about its models: a model load (logged, and kept in
  // the newest 64), a component's warm-up (logged), the hardware report.
  void model_loaded(json::Value event) TW_EXCLUDES(mutex_);
  void model_warmed(const json::Value& data) TW_EXCLUDES(mutex_);
  void set_hardware(json::Value report) TW_EXCLUDES(mutex_);

  std::vector<json::Value> models() TW_EXCLUDES(mutex_);
  json::Value warmup() TW_EXCLUDES(mutex_);
  json::Value hardware() TW_EXCLUDES(mutex_);

  // Whether a benchmark runs now.
  bool profiling() TW_EXCLUDES(profiles_mutex_);
  // Runs `f(profiles)` under the benchmark store's lock.
  template <class F>
  auto with_profiles(F&& f) TW_EXCLUDES(profiles_mutex_) {
    MutexLock lock(profiles_mutex_);
    return f(profiles_);
  }

  // The pass is ending.
  std::atomic<bool> shutting_down{false};
  // The pass ends in order to start again; whoever sets shutting_down for a
  // restart sets this first.
  std::atomic<bool> restart{false};

 private:
  // cause() under the lock.
  std::optional<std::string> cause_locked() TW_REQUIRES(mutex_);
  // A worker whose models came up or wait to be loaded ends a run of losses.
  void settle_locked(const json::Value& document) TW_REQUIRES(mutex_);

  Mutex mutex_;
  json::Value state_ TW_GUARDED_BY(mutex_);
  RestartPlan restarts_ TW_GUARDED_BY(mutex_);
  // What could not be written, while a hold is on, and whether for want of room.
  struct WriteHold {
    std::string what;
    bool disk_full;
  };
  std::optional<WriteHold> unwritten_ TW_GUARDED_BY(mutex_);
  std::optional<std::string> stopped_ TW_GUARDED_BY(mutex_);  // the worker is stopped
  std::optional<pid_t> lingering_ TW_GUARDED_BY(mutex_);       // worker_lingers()
  std::vector<json::Value> models_ TW_GUARDED_BY(mutex_);
  json::Value warmup_ TW_GUARDED_BY(mutex_) = json::Value::object();
  json::Value hardware_ TW_GUARDED_BY(mutex_);

  Mutex profiles_mutex_;
  Profiles profiles_ TW_GUARDED_BY(profiles_mutex_);
};

}  // namespace tunewick::daemon
