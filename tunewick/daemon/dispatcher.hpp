// The dispatcher thread of a service pass.
//
// Every 50 ms, for the whole pass, it settles the model switch the pass is
// trying out once the worker's readiness says whether the new models came up,
// supervises the worker and the disk (`App::supervise`: a lost worker is
// replaced, a full disk looked at again) and hands queued songs to the worker
// (`SongQueue::dispatch`). When the new models
// fail to warm up it puts the previous selection back into the settings and
// ends the pass with a restart (`restart`, then `shutting_down`), so that the
// next pass starts the previous models again.
//
// Threading: the thread shares the App; it holds the state lock only to copy
// the readiness, and SongQueue::dispatch takes the lifecycle lock itself.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "shared/settings.hpp"
#include "tunewick/daemon/app.hpp"

namespace tunewick::daemon {

// Called after each cycle of the loop, for tests that wait for cycles
// rather than for time.
using CycleObserver = std::function<void()>;

// The loop itself, on the calling thread, until `shutting_down` is set (false)
// or it undid the switch after a failed warm-up (true).
bool dispatch_loop(App& app, std::optional<settings::ModelSwitch> pending,
                   std::chrono::milliseconds period = std::chrono::milliseconds(50), const CycleObserver& cycled = {});

class Dispatcher {
 public:
  // Starts the loop on a thread of its own. A thread that cannot be started
  // ends the program: the pass cannot run without it.
  static Dispatcher start(std::shared_ptr<App> app, std::optional<settings::ModelSwitch> pending,
                          CycleObserver cycled = {});

  Dispatcher(Dispatcher&&) = default;
  Dispatcher& operator=(Dispatcher&&) = default;
  ~Dispatcher();

  // Waits for the loop to end; whether it undid the model switch.
  bool join();

 private:
  Dispatcher() = default;
  std::thread thread_;
  std::future<bool> result_;
};

}  // namespace tunewick::daemon
