// The service's handle on its one model worker process.
//
// The worker runs in a process group of its own with piped standard input and
// output; its standard error is inherited. Each call writes one numbered
// request line and blocks the calling thread until the reply with that number
// arrives (replies may come in any order). Every line from the worker that is
// not a reply is a fact, handed to the fact handler on the reader thread.
//
// Thread safety: call() from any number of threads at once. shutdown() runs
// its sequence once, whoever calls it first (the destructor calls it too).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "shared/runtime/environment.hpp"
#include "shared/thread_safety.hpp"

namespace tunewick::daemon {

// A worker request that the worker refused or failed. Its display text is the
// worker's message; `invalid` is false only when the worker said "execution".
struct ExecutionError : ErrorDetail {
  ExecutionError(std::string m, bool i) : message(std::move(m)), invalid(i) {}
  std::string message;
  bool invalid;
};

// The error of a worker's reply: `message` with ExecutionError, of kind
// not_ready when the worker refused for want of ready models ("Models are
// not ready..."), invalid for any other refusal; a failure while running is
// of kind no_space when the system's error behind it (`system_code`, the
// errno the reply names, 0 for none) says the disk or quota is full, else
// of none.
Error worker_error(std::string message, bool invalid, int system_code = 0);

// The system's error number (errno) that a worker's message names in
// `value`; 0 when it names none, or nothing that could be one.
int system_code_of(const json::Value& value);

// Lines between the service and the worker, their line feed included, are at
// most this long.
inline constexpr std::size_t kMaxLine = 4 * 1024 * 1024;

// How long a call waits for its reply, and what a silence that long means.
struct Deadline {
  std::chrono::milliseconds wait{0};  // zero: no limit
  // The worker's reading thread answers the operation itself, at once: no
  // reply in time means that thread is stuck, and with it every later
  // request, so the worker is ended and its loss reported.
  bool stuck_after = false;

  // The deadline of an operation as the worker runs it: the quick ones its
  // reading thread answers get 90 s and end a worker that lets them pass;
  // media work waits longer (it may queue behind other media work) and only
  // fails its own call; a model reload and a benchmark, which run for as
  // long as they take, have none.
  static Deadline of(std::string_view op);
};

class Engine {
 public:
  using FactHandler = std::function<void(json::Value)>;
  using Environment = std::vector<std::pair<std::string, std::string>>;

  // Starts the worker of this launch's Python environment with `arguments`
  // after the module and the `environment` pairs set in order.
  static Result<std::unique_ptr<Engine>> spawn(runtime::Profile profile, const std::vector<std::string>& arguments,
                                               const Environment& environment, FactHandler on_fact);

  // The same from an already built worker command.
  static Result<std::unique_ptr<Engine>> start(runtime::Command command, const std::vector<std::string>& arguments,
                                               const Environment& environment, FactHandler on_fact);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Sends one request and waits for its reply's result (null when the reply
  // has none), at most as long as the operation's Deadline::of(op). A
  // refusal or failure of the worker is an error made by worker_error(); a
  // worker that is gone gives one of kind not_ready ("Model executor is
  // unavailable; restart the service"); no reply in time one of kind timeout
  // ("The model worker did not answer {op} within {n} s").
  Result<json::Value> call(std::string_view op, json::Value data);
  // The same with another deadline.
  Result<json::Value> call(std::string_view op, json::Value data, Deadline deadline);

  // Ends the worker and every process of its group: the shutdown line, up to
  // the shutdown grace for the worker to exit, then SIGTERM and SIGKILL to
  // the group.
  void shutdown();
  // The same without the shutdown line and the grace, for a worker that is
  // lost already: its output ended, or it stopped answering.
  void terminate();
  // Ends a worker that the service no longer trusts (it let a quick request
  // pass its deadline, say): every waiting call ends at once with `reason`
  // (of kind not_ready), and so does every later one; its group is killed,
  // and its loss is reported with `reason` at once, whether or not the kill
  // has landed (a frozen process dies only once it thaws) and its output
  // has ended.
  void end_lost(std::string reason) TW_EXCLUDES(child_mutex_);
  // Whether the worker is still heard: its output has not ended, and the
  // handle has not ended it.
  bool alive() const;
  // Kills the worker and its group, and returns without waiting for them.
  void kill() TW_EXCLUDES(child_mutex_);
  // Whether the worker process has ended, reaped or not: a lost worker's
  // successor waits for that.
  bool exited() const;
  // The same, waiting up to `wait` for it.
  bool exits_within(std::chrono::milliseconds wait) const;

  // How long the worker has sent nothing at all, neither a reply nor a fact.
  std::chrono::steady_clock::duration silent_for() const;
  // How many calls wait now for an operation the worker's reading thread
  // answers itself: while one does, its own deadline watches that thread.
  int inline_calls() const { return inline_calls_.load(); }
  // Whether the worker process is stopped (by SIGSTOP or a debugger), as
  // the system tells it.
  bool stopped() const;

  // Asks nothing more of a worker that cannot answer now (it is stopped):
  // every waiting call ends at once with `reason`, of kind not_ready, and so
  // does every later call until release(). The worker itself is kept: once
  // it goes on, it is asked again.
  void hold(std::string reason);
  void release();

  pid_t pid() const { return pid_; }

  // How long shutdown() waits for the worker to exit by itself.
  static constexpr std::chrono::milliseconds kShutdownGrace{30'000};
  // For tests: another grace than kShutdownGrace for this handle's shutdown.
  void set_shutdown_grace(std::chrono::milliseconds grace) { grace_ = grace; }

 private:
  struct Shared;
  Engine(pid_t pid, int in, std::shared_ptr<Shared> shared);
  // The end of shutdown() and terminate(), once per handle: after `grace`
  // for the worker to exit, SIGTERM and SIGKILL to its group, and the reap.
  void end(bool polite, std::chrono::milliseconds grace);

  const pid_t pid_;
  std::shared_ptr<Shared> shared_;  // table, alive flag, fact handler; also held by the reader
  Mutex stdin_mutex_;
  int stdin_fd_ TW_GUARDED_BY(stdin_mutex_);
  Mutex child_mutex_;  // one shutdown sequence at a time
  bool reaped_ TW_GUARDED_BY(child_mutex_) = false;  // the pid may belong to a stranger now
  std::atomic<bool> gone_{false};  // reaped_, for exited(), which must not wait for a shutdown
  std::atomic<std::uint64_t> counter_{1};
  std::atomic<int> inline_calls_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<std::chrono::milliseconds> grace_{kShutdownGrace};
};

// Where a service pass keeps its worker handle. The first handle is given
// after the pass's state exists (the worker's facts need somewhere to go);
// when that worker is lost, the pass puts the next one in its place. A caller
// holds the handle it got for the length of its call, so a replaced handle
// lives until its last call has returned.
class EngineSlot {
 public:
  // Keeps the pass's first handle; only once ("Engine already set", and the
  // second handle is shut down).
  Status set(std::unique_ptr<Engine> engine) TW_EXCLUDES(mutex_);
  // Puts the handle of a new worker in place of the current one; the old
  // handle, which its last user ends.
  std::shared_ptr<Engine> replace(std::unique_ptr<Engine> engine) TW_EXCLUDES(mutex_);
  // The handle. Asking before set() is a fault of the program and ends it.
  std::shared_ptr<Engine> get() const TW_EXCLUDES(mutex_);
  // The handle, or null before set().
  std::shared_ptr<Engine> find() const TW_EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::shared_ptr<Engine> engine_ TW_GUARDED_BY(mutex_);
};

}  // namespace tunewick::daemon
