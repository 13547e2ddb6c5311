// The App's handle on the thread of its latest benchmark run, apart from the
// run's start (profile_run.hpp), which needs the whole App: the App holds
// this handle, so it cannot know the module that starts runs on it.
//
// Threading: replace() and take() may be called from any thread; one lock of
// the handle's own guards the thread it holds.
#pragma once

#include <thread>

#include "shared/thread_safety.hpp"

namespace tunewick::daemon {

// The App's handle on its latest benchmark thread. A new thread takes the
// place of the one before, which goes on detached; the pass takes the last
// one out and waits for it once its worker is gone.
class BenchmarkThread {
 public:
  BenchmarkThread() = default;
  BenchmarkThread(const BenchmarkThread&) = delete;
  BenchmarkThread& operator=(const BenchmarkThread&) = delete;
  // A thread still held is waited for; when the App goes on that very thread
  // (it held the last reference), it is let go instead.
  ~BenchmarkThread();

  void replace(std::thread next) TW_EXCLUDES(mutex_);
  std::thread take() TW_EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::thread thread_ TW_GUARDED_BY(mutex_);
};

}  // namespace tunewick::daemon
