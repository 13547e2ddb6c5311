// The resident service's shared state for one service pass.
//
// `App` puts the pass together: the song store, the worker handle, and three
// parts that each keep their own locks: the service state and readiness
// (`service`), the song queue and its control (`queue`), and the library's
// documents and uploads (`documents`). It greets the worker, applies every
// fact the worker sends on its own, and answers the information document.
// What is fixed after construction (the folders, the launch options and
// record) is read without any lock.
//
// Threading: every method may be called from any thread; the parts' headers
// give their lock rules. Locks nest only in this order: the queue's
// lifecycle lock, the store lock, the service state's document lock. The
// store lock is never held while waiting for the worker.
//
// The worker's reader thread calls fact(); give it fact_handler(), which holds
// the App only weakly, so a worker that outlives its pass cannot keep the App
// alive.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "shared/catalogue/addons.hpp"
#include "shared/error.hpp"
#include "shared/json.hpp"
#include "shared/thread_safety.hpp"
#include "tunewick/daemon/benchmark_thread.hpp"
#include "tunewick/daemon/engine.hpp"
#include "tunewick/daemon/library_documents.hpp"
#include "tunewick/daemon/playback.hpp"
#include "tunewick/daemon/profile.hpp"
#include "tunewick/daemon/service_state.hpp"
#include "tunewick/daemon/song_queue.hpp"
#include "tunewick/daemon/store.hpp"

namespace tunewick::daemon {

class App : public std::enable_shared_from_this<App> {
 public:
  // Starts a model worker of this pass whose facts go to the handler.
  using WorkerStart = std::function<Result<std::unique_ptr<Engine>>(Engine::FactHandler)>;

  // How the worker is watched, whatever it is doing. A worker process the
  // system reports stopped (SIGSTOP, a debugger) for `stopped` is held: the
  // calls that wait for it end at once with that cause, readiness shows it,
  // and it is asked nothing until it runs again, when it is kept. A worker
  // that has gone quiet is asked whether it still answers: its reading
  // thread answers `hello` at once, however long a model window of its
  // songs takes on a slow machine, so only silence with no answer is a hang
  // (not while that thread runs a call of its own, which has its own
  // deadline): then the worker is ended and replaced as a lost one.
  struct Watch {
    std::chrono::milliseconds stopped{2'000};  // stopped before it is held
    std::chrono::milliseconds quiet{10'000};   // without a line from the worker
    std::chrono::milliseconds answer{15'000};  // for the answer to `hello`
  };

  struct Setup {
    std::filesystem::path out;    // the song library folder; versions live in <out>/versions
    std::filesystem::path models;  // the models folder
    json::Value launch_options = json::Value::object();  // this pass's launch flags
    json::Value launch_record = json::Value::object();   // the applied launch record
    // How the pass starts its worker, the first one and each one after a
    // loss; without it a lost worker stays lost.
    WorkerStart start_worker = {};
    Watch watch = {};
    // The add-on components the routes check installations against.
    const addons::Catalogue* catalogue = &addons::components();
  };

  App(Setup setup, Store store, Profiles profiles);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // A fact handler for the worker handle that reaches `app` while it exists.
  static Engine::FactHandler fact_handler(std::weak_ptr<App> app);

  // Stores the worker handle; only once per App ("Engine already set", and
  // the second handle is shut down).
  Status set_engine(std::unique_ptr<Engine> engine) { return engine_.set(std::move(engine)); }
  // The worker handle, kept alive for as long as the caller holds it.
  // Calling it before set_engine() is a fault of the program and ends it.
  std::shared_ptr<Engine> engine() { return engine_.get(); }

  // Starts the pass's first worker with Setup::start_worker, keeps its
  // handle and greets it. A library disk without room holds new songs back
  // from the start, since the worker's warm-up cannot be written either.
  Status start_worker();

  // After the service gave up on its worker, asks for a new one at once
  // (the next round of supervision starts it); refused with the cause while
  // the store cannot write, since the new worker's warm-up could not either.
  Status start_worker_again();

  // One round of supervision, run by the dispatcher thread before each
  // dispatch: songs failed because their end could not be written are ended
  // in the worker too (SongQueue::cancel_abandoned); while a write hold is
  // on, once a second the failures that could not be written are written,
  // when the disk has room, and the hold is lifted, with a new worker when
  // the one there failed its warm-up meanwhile; a worker that runs songs but
  // has gone quiet is asked whether it still answers (Watch); and once a
  // lost worker's wait is over, the worker is ended for good and a new one
  // started the same way as the first and greeted (not while the disk is
  // full: its warm-up could not be written).
  void supervise() TW_EXCLUDES(supervise_mutex_);

  // Greets the worker: `hello` must answer protocol 1 ("Incompatible model
  // executor"); its info becomes the state document unless a `capabilities`
  // fact came first.
  Status greet();

  // The information document: the state document with the worker's current
  // info while warming, `pass_id`, `busy`, `current`, `running`, `queued`, readiness
  // `profiling` during a benchmark and `warming` while a restart is pending;
  // never `max_batch` or `error`.
  Result<json::Value> info();

  // Consumes one message the worker sent on its own. Never fails: problems
  // are logged on standard error and shown in the state document.
  void fact(json::Value message);

  // Reloads the language model at the width of `request` ({"weight_bits"})
  // on a thread of its own and returns once it runs. A failed reload leaves
  // readiness "failed"; a reload the worker reports at 4, 8 or 16 bits
  // saves that width as "mlx_bits". The App waits for the thread before it
  // goes away.
  Status start_initialize(json::Value request) TW_EXCLUDES(initialize_mutex_);

  // Fixed for the pass.
  const std::filesystem::path& versions() const { return versions_; }
  const json::Value& launch_options() const { return launch_options_; }
  const json::Value& launch_record() const { return launch_record_; }
  // The folders this pass runs with: {"models", "audio"}.
  const json::Value& settings() const { return settings_; }
  const addons::Catalogue& catalogue() const { return *catalogue_; }
  // Names this pass among all passes of any service: the information
  // document carries it, so a page waiting out a restart tells the new pass
  // from the old one, which goes on answering while it shuts down.
  const std::string& pass_id() const { return pass_id_; }

 private:
  // Declared before the parts, which are built from them.
  const std::filesystem::path versions_;
  const json::Value launch_options_;
  const json::Value launch_record_;
  const json::Value settings_;
  const WorkerStart start_worker_;
  const Watch watch_;
  const addons::Catalogue* const catalogue_;
  const std::string pass_id_;
  EngineSlot engine_;

 public:
  LockedStore store;
  ServiceState service;
  SongQueue queue;
  LibraryDocuments documents;
  playback::KeptMixes mixes;  // made as songs finish
  BenchmarkThread benchmark;  // the latest benchmark run's thread (start_profile)

 private:
  Mutex initialize_mutex_;
  std::thread initialize_thread_ TW_GUARDED_BY(initialize_mutex_);

  // The parts of a round of supervision.
  void lift_write_hold(ServiceState::Clock::time_point now) TW_REQUIRES(supervise_mutex_);
  void watch_worker() TW_REQUIRES(supervise_mutex_);
  // Holds a worker stopped for long enough, and lets it go once it runs.
  // On a thread of its own, ten times a second: the dispatcher thread that
  // supervises may itself wait for the stopped worker (behind a song's
  // creation, which waits for the worker's answer).
  void watch_stops() TW_EXCLUDES(stops_mutex_);
  void watch_stopped(Engine& engine) TW_REQUIRES(stops_mutex_);
  void replace_lost_worker(ServiceState::Clock::time_point now);
  // A warm-up that failed (its capabilities `document`) for want of room in
  // the library puts on the full disk's hold, which names it: readiness
  // then says why, and a new worker warms up once there is room.
  void warm_up_failed(const json::Value& document);
  // A song that fails while the library's disk is full fails in the words
  // of whatever write failed first ("32768 requested and 992 written"):
  // its error event is made to name the full disk as its cause.
  void blame_full_disk(json::Value& message) const;
  // A job fact the store refused or could not write.
  void refused_fact(Store& store, const json::Value& message, const Error& error);

  Mutex supervise_mutex_;  // one round at a time
  ServiceState::Clock::time_point write_checked_ TW_GUARDED_BY(supervise_mutex_);

  // The worker watched for a stop (by its process: a new worker's handle may
  // take the address of the one it replaced), since when it is stopped, and
  // whether it is held.
  Mutex stops_mutex_;
  pid_t watched_ TW_GUARDED_BY(stops_mutex_) = 0;
  std::optional<ServiceState::Clock::time_point> stopped_since_ TW_GUARDED_BY(stops_mutex_);
  bool held_ TW_GUARDED_BY(stops_mutex_) = false;
  std::atomic<bool> ending_{false};
  std::thread stop_watch_;  // watch_stops(); started last, joined first
};

}  // namespace tunewick::daemon
