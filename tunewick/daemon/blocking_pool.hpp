// Handing work between the front end's threads: the blocking threads that
// run routes, and the small pieces that pass results back to an event loop.
//
// Waking a sleeping thread costs tens of microseconds of processor time on
// the virtual machines the service often runs on, more than a small route
// takes. So a thread that runs out of work keeps looking for the next piece
// for a moment before it sleeps: under load a hand-over then costs no
// wake-up, and at rest nothing spins.
//
// Threads: every member may be called from any thread, unless it says
// otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <semaphore>
#include <thread>
#include <utility>
#include <vector>

namespace tunewick::daemon {

// A lock held for a few instructions; its waiters never sleep, so taking it
// never costs a wake-up.
class SpinLock {
 public:
  void lock();
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// A piece of work for another thread. Move-only, as the coroutine handles it
// carries are.
class Task {
 public:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
    Base* next = nullptr;  // while it waits in an Inbox
  };

  Task() = default;
  template <class F>
  explicit Task(F f) : run_(std::make_unique<Impl<F>>(std::move(f))) {}
  // Takes over a piece released from another Task.
  explicit Task(Base* released) : run_(released) {}

  explicit operator bool() const { return run_ != nullptr; }
  // Runs the work once; the task is empty afterwards.
  void operator()() { std::exchange(run_, nullptr)->run(); }
  Base* release() { return run_.release(); }

 private:
  template <class F>
  struct Impl : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> run_;
};

// Tasks that any thread hands to one thread, without a lock.
class Inbox {
 public:
  Inbox() = default;
  Inbox(const Inbox&) = delete;
  ~Inbox();

  void push(Task task);
  // Whether nothing waits; a full barrier, so that a flag written before it
  // and read after a push() cannot both be missed.
  bool empty() const { return head_.load(std::memory_order_seq_cst) == nullptr; }
  // Everything pushed so far, oldest first. The receiving thread only.
  std::vector<Task> take_all();

 private:
  std::atomic<Task::Base*> head_{nullptr};
};

// A fixed set of blocking threads running tasks in the order they came. A
// thread that finds no task looks again for `spin` before it sleeps (at
// most `spinners` threads at once); a task posted while one of them looks
// costs no wake-up, and otherwise wakes exactly one sleeping thread.
class BlockingPool {
 public:
  BlockingPool(int threads, int spinners, std::chrono::steady_clock::duration spin);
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

  bool wake_one();
  Task take();
  Task look();
  bool sleep(Sleeper& self);
  void work();

  const int spinners_;
  const std::chrono::steady_clock::duration spin_;
  SpinLock lock_;  // tasks_ and sleepers_
  std::deque<Task> tasks_;
  std::vector<Sleeper*> sleepers_;
  std::atomic<int> queued_{0};
  std::atomic<int> looking_{0};
  std::atomic<bool> closing_{false};
  std::vector<std::thread> threads_;
};

}  // namespace tunewick::daemon
