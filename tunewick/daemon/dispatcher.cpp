/*
 * Runs the service pass's repeating cycle and owns the thread it runs on. Each cycle settles a
 * pending model switch if it can, then supervises the worker, then dispatches the queue. The loop
 * returns true only when it asked for the restart itself, and a future carries that result from
 * the thread to join().
 */
#include "tunewick/daemon/dispatcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace tunewick::daemon {

bool dispatch_loop(App& app, std::optional<settings::ModelSwitch> pending, std::chrono::milliseconds period,
                   const CycleObserver& cycled) {
  for (bool first = true;; first = false) {
    // Sleeping before every cycle but the first lets work start at once and has the shutdown flag
    // read right after each sleep.
    if (!first) std::this_thread::sleep_for(period);
    if (app.service.shutting_down) return false;

    if (pending) {
      const json::Value state = app.service.state();
      const std::string* readiness = state["readiness"].as_string();
      const bool ready = readiness && *readiness == "ready";
      const bool failed = readiness && *readiness == "failed";
      if (ready || failed) {
        auto finished = settings::ModelSwitch::finish(*pending, ready);
        // Dropped even when saving failed, so the switch is settled once; after a failed save the
        // loop goes on without a restart.
        pending.reset();
        if (!finished) {
          std::fprintf(stderr, "Saving model selection: %s\n", finished.error().chain_text().c_str());
        } else if (failed && *finished) {
          std::fprintf(stderr, "Model warmup failed, restoring the previous selection.\n");
          // Whoever sees shutting_down must also see restart.
          app.service.restart = true;
          app.service.shutting_down = true;
          return true;
        }
      }
    }

    app.supervise();
    if (auto dispatched = app.queue.dispatch(); !dispatched) {
      std::fprintf(stderr, "Dispatch: %s\n", dispatched.error().chain_text().c_str());
    }
    if (cycled) cycled();
  }
}

Dispatcher Dispatcher::start(std::shared_ptr<App> app, std::optional<settings::ModelSwitch> pending,
                             CycleObserver cycled) {
  Dispatcher dispatcher;
  std::packaged_task<bool()> task(
      [app = std::move(app), pending = std::move(pending), cycled = std::move(cycled)]() mutable {
        return dispatch_loop(*app, std::move(pending), std::chrono::milliseconds(50), cycled);
      });
  dispatcher.result_ = task.get_future();
  try {
    dispatcher.thread_ = std::thread(std::move(task));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Cannot start the dispatcher thread: %s\n", e.what());
    std::abort();
  }
  return dispatcher;
}

// Waits for the loop, so `shutting_down` must get set or this blocks.
Dispatcher::~Dispatcher() {
  if (thread_.joinable()) thread_.join();
}

bool Dispatcher::join() {
  if (thread_.joinable()) thread_.join();
  // get() uses the future up, so a second call returns false.
  return result_.valid() ? result_.get() : false;
}

}  // namespace tunewick::daemon
