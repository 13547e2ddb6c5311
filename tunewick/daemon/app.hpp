// The resident service's shared state for one service pass.
//
// `App` holds the song store, the benchmark store, the handle on the model
// worker and the documents the service keeps about the worker (its state
// document with the readiness, the model-load list, the warm-up, the hardware
// report), the queue's current group and three flags. It turns song requests
// into queued versions, hands groups of them to the worker one group at a
// time, pauses, stops, resumes and retakes versions, and applies every fact
// the worker sends on its own.
//
// Threading: every method may be called from any thread. Each document has a
// lock of its own; `lifecycle` serialises creation, dispatch and the control
// actions, and is held across their blocking worker calls. Under it the data
// locks are taken one at a time; the only nesting is the store lock, then the
// state lock. The store lock is never held while waiting for the worker.
//
// The worker's reader thread calls fact(); give it fact_handler(), which holds
// the App only weakly, so a worker that outlives its pass cannot keep the App
// alive.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "tunewick/daemon/engine.hpp"
#include "tunewick/daemon/profile.hpp"
#include "tunewick/daemon/store.hpp"

namespace tunewick::daemon {

// The most versions one song request may make.
inline constexpr std::uint64_t kMaxBatch = 16;

class App {
 public:
  struct Setup {
    std::filesystem::path out;    // the song library folder; versions live in <out>/versions
    std::filesystem::path models;  // the models folder
    json::Value launch_options = json::Value::object();  // this pass's launch flags
    json::Value launch_record = json::Value::object();   // the applied launch record
  };

  App(Setup setup, Store store, Profiles profiles);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // A fact handler for the worker handle that reaches `app` while it exists.
  static Engine::FactHandler fact_handler(std::weak_ptr<App> app);

  // Stores the worker handle; only once per App ("Engine already set", and
  // the second handle is shut down).
  Status set_engine(std::unique_ptr<Engine> engine);
  // The worker handle. Calling it before set_engine() is a fault of the
  // program and ends it.
  Engine& engine();

  // Greets the worker: `hello` must answer protocol 1 ("Incompatible model
  // executor"); its info becomes the state document unless a `capabilities`
  // fact came first.
  Status greet();

  // ---- state and readiness

  // Refuses generation while the service shuts down, a benchmark runs, or the
  // models are warming up, failed or not loaded.
  Status require_ready();

  // The information document: the state document with the worker's current
  // info while warming, `busy`, `current`, `running`, `queued`, readiness
  // `profiling` during a benchmark and `warming` while a restart is pending;
  // never `max_batch` or `error`.
  Result<json::Value> info();

  // Whether a version may continue under the models and settings running now.
  Status check_model_settings(const Job& record);

  // Consumes one message the worker sent on its own. Never fails: problems
  // are logged on standard error and shown in the state document.
  void fact(json::Value message);

  // ---- songs

  // Turns a song request into a batch of queued versions and tries to
  // dispatch at once; the first version's public form with `batch`, the ids
  // of all versions.
  Result<json::Value> create(const json::Value& request);

  // Sends the next group of queued versions to the worker when none is there.
  Status dispatch();
  // The same for a caller that holds the lifecycle lock.
  Status dispatch_admitted();

  // The versions the worker is busy with: a resumed or retaken version still
  // waiting to go first, else the group last sent.
  Result<std::vector<std::string>> current_group();

  // A version's record, its files confirmed by the worker on the first read
  // of each pass.
  Result<Job> get_session(std::string_view id);

  // "stop", "pause", "resume" or "retake" of a version; the affected version's
  // public form (for a retake, the new branch) with `batch`.
  Result<json::Value> control(std::string_view id, std::string_view action, const json::Value& body);

  // Registers the version folders of the older layout that the store does
  // not know yet.
  Status import();

  // ---- uploads, workspaces and playlists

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

  // The library document after applying `request`, a library action, when
  // one is given (workspaces, playlists and song deletion); the stored
  // document unchanged without one.
  Result<json::Value> collections(const json::Value* request);

  // ---- history, saved prompts and song edits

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

  // ---- documents

  json::Value state();
  json::Value settings();
  std::vector<json::Value> models();
  json::Value warmup();
  json::Value hardware();
  const std::filesystem::path& versions() const { return versions_; }
  const json::Value& launch_options() const { return launch_options_; }
  const json::Value& launch_record() const { return launch_record_; }
  std::mutex& lifecycle() { return lifecycle_; }

  // Reloads the language model at the width of `request` ({"weight_bits"})
  // on a thread of its own and returns once it runs. A failed reload leaves
  // readiness "failed"; a reload the worker reports at 4, 8 or 16 bits
  // saves that width as "mlx_bits". The App waits for the thread before it
  // goes away.
  Status start_initialize(json::Value request);

  // Runs `f(state)` on the state document under its lock.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(state_mutex_);
    return f(state_);
  }

  // Runs `f(store)` under the store lock.
  template <class F>
  auto with_store(F&& f) {
    std::lock_guard lock(store_mutex_);
    return f(store_);
  }
  // Runs `f(profiles)` under the benchmark store's lock.
  template <class F>
  auto with_profiles(F&& f) {
    std::lock_guard lock(profiles_mutex_);
    return f(profiles_);
  }

  // A group is in the worker: set by dispatch, cleared by `idle` and
  // `disconnected`.
  std::atomic<bool> assignment_running{false};
  // The pass is ending.
  std::atomic<bool> shutting_down{false};
  // The pass ends in order to start again.
  std::atomic<bool> restart{false};

 private:
  Result<json::Value> store_upload(std::string_view name, std::string_view workspace,
                                   const std::function<Status(const std::filesystem::path&)>& place);
  void set_readiness_failed();
  // The stored record of a song, read under the store lock.
  Result<Job> stored(std::string_view id);
  Result<json::Value> reply(const Job& job, std::vector<std::string> batch);
  Result<json::Value> pause_or_stop(const std::string& id, std::string_view action);
  Result<json::Value> resume(Job record);
  Result<json::Value> retake(Job source, const json::Value& body);
  void note_model_load(json::Value event);

  const std::filesystem::path versions_;
  const json::Value launch_options_;
  const json::Value launch_record_;

  std::mutex store_mutex_;
  Store store_;
  std::mutex profiles_mutex_;
  Profiles profiles_;

  std::mutex engine_mutex_;
  std::unique_ptr<Engine> engine_owner_;
  std::atomic<Engine*> engine_{nullptr};

  std::mutex state_mutex_;
  json::Value state_;
  std::mutex settings_mutex_;
  json::Value settings_;
  std::mutex models_mutex_;
  std::vector<json::Value> models_;
  std::mutex warmup_mutex_;
  json::Value warmup_ = json::Value::object();
  std::mutex hardware_mutex_;
  json::Value hardware_;

  std::mutex initialize_mutex_;
  std::thread initialize_thread_;

  std::mutex lifecycle_;
  std::mutex group_mutex_;
  std::vector<std::string> current_group_;
};

}  // namespace tunewick::daemon
