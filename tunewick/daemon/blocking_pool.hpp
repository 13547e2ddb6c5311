// The front end's blocking threads, which run the routes and write large
// bodies to their files, so that nothing that may block runs on an event
// loop.
//
// Threads: every member may be called from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <utility>
#include <vector>

#include "shared/thread_safety.hpp"

namespace tunewick::daemon {

// A piece of work for another thread. Move-only, as the coroutine handles it
// carries are.
class Task {
 public:
  Task() = default;
  template <class F>
  explicit Task(F f) : run_(std::make_unique<Impl<F>>(std::move(f))) {}

  explicit operator bool() const { return run_ != nullptr; }
  // Runs the work once; the task is empty afterwards.
  void operator()() { std::exchange(run_, nullptr)->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> run_;
};

// A fixed set of threads running tasks in the order they came. A task
// posted while every thread is busy waits for the first one free. A thread
// that has just finished a task looks for the next one for a moment before
// it sleeps; a task posted then is taken by it, and only a task that no
// such thread will take wakes a sleeping one.
class BlockingPool {
 public:
  explicit BlockingPool(int threads);
  BlockingPool(const BlockingPool&) = delete;
  ~BlockingPool() { join(); }

  void post(Task task);
  // Runs what is queued, then ends the threads. Called once more, it does
  // nothing.
  void join();

 private:
  struct Sleeper {
    std::binary_semaphore wake{0};
  };

  bool wake_one() TW_EXCLUDES(lock_);
  Task take_locked() TW_REQUIRES(lock_);
  Task take() TW_EXCLUDES(lock_);
  // The next task, waited for a moment; empty when none came.
  Task spin() TW_EXCLUDES(lock_);
  bool sleep(Sleeper& self) TW_EXCLUDES(lock_);
  void work();

  Mutex lock_;
  std::deque<Task> tasks_ TW_GUARDED_BY(lock_);
  std::vector<Sleeper*> sleepers_ TW_GUARDED_BY(lock_);
  int spinners_ TW_GUARDED_BY(lock_) = 0;
  // The length of `tasks_`, for spinning threads to look at without the lock.
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> closing_{false};
  std::vector<std::thread> threads_;
};

}  // namespace tunewick::daemon
