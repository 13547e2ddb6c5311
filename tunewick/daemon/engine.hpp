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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "shared/runtime/profile.hpp"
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
// not ready..."), invalid for any other refusal, none for a failure while
// running.
Error worker_error(std::string message, bool invalid);

// Lines between the service and the worker, their line feed included, are at
// most this long.
inline constexpr std::size_t kMaxLine = 4 * 1024 * 1024;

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

  // Sends one request and waits, without a time-out, for its reply's result
  // (null when the reply has none). A refusal or failure of the worker is an
  // error made by worker_error(); a worker that is gone gives one of kind
  // not_ready ("Model executor is unavailable; restart the service").
  Result<json::Value> call(std::string_view op, json::Value data);

  // Ends the worker and every process of its group: the shutdown line, up to
  // the shutdown grace for the worker to exit, then SIGTERM and SIGKILL to
  // the group.
  void shutdown();

  pid_t pid() const { return pid_; }

  // How long shutdown() waits for the worker to exit by itself.
  static constexpr std::chrono::milliseconds kShutdownGrace{30'000};
  // For tests: another grace than kShutdownGrace for this handle's shutdown.
  void set_shutdown_grace(std::chrono::milliseconds grace) { grace_ = grace; }

 private:
  struct Shared;
  Engine(pid_t pid, int in, std::shared_ptr<Shared> shared);

  const pid_t pid_;
  std::shared_ptr<Shared> shared_;  // table, alive flag, fact handler; also held by the reader
  Mutex stdin_mutex_;
  int stdin_fd_ TW_GUARDED_BY(stdin_mutex_);
  Mutex child_mutex_;  // one shutdown sequence at a time
  std::atomic<std::uint64_t> counter_{1};
  std::atomic<bool> stopping_{false};
  std::atomic<std::chrono::milliseconds> grace_{kShutdownGrace};
};

// Where a service pass keeps its worker handle. The handle is given once,
// after the pass's state exists (the worker's facts need somewhere to go),
// and stays until the pass ends; reading it takes no lock.
class EngineSlot {
 public:
  // Keeps `engine`; only once ("Engine already set", and the second handle
  // is shut down).
  Status set(std::unique_ptr<Engine> engine) TW_EXCLUDES(mutex_);
  // The handle. Asking before set() is a fault of the program and ends it.
  Engine& get() const;
  // The handle, or nullptr before set().
  Engine* find() const { return engine_.load(); }

 private:
  Mutex mutex_;
  std::unique_ptr<Engine> owner_ TW_GUARDED_BY(mutex_);
  std::atomic<Engine*> engine_{nullptr};
};

}  // namespace tunewick::daemon
