#include "tunewick/daemon/blocking_pool.hpp"

#include <chrono>
#include <mutex>

namespace tunewick::daemon {

namespace {

using Clock = std::chrono::steady_clock;

// How long a thread that has just finished a task looks for the next one
// before it sleeps. A request that arrives meanwhile is taken at once,
// without the thread wake (tens of microseconds on a virtual machine) that
// would otherwise sit on every busy connection's path.
constexpr auto kSpin = std::chrono::microseconds(200);
// At most this many threads look at once: enough for a burst, and few
// enough that a busy service leaves the processors to the others.
constexpr int kMaxSpinners = 2;

}  // namespace

BlockingPool::BlockingPool(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

void BlockingPool::post(Task task) {
  Sleeper* sleeper = nullptr;
  {
    MutexLock lock(lock_);
    tasks_.push_back(std::move(task));
    queued_.store(tasks_.size(), std::memory_order_release);
    // Each spinning thread takes one task; only the rest need a thread woken.
    if (tasks_.size() > static_cast<std::size_t>(spinners_) && !sleepers_.empty()) {
      sleeper = sleepers_.back();
      sleepers_.pop_back();
    }
  }
  if (sleeper) sleeper->wake.release();
}

void BlockingPool::join() {
  closing_.store(true, std::memory_order_seq_cst);
  for (auto& thread : threads_) {
    if (!thread.joinable()) continue;
    // A thread that went to sleep before the flag was set is woken to see it.
    while (wake_one()) {
    }
    thread.join();
  }
}

bool BlockingPool::wake_one() {
  Sleeper* sleeper = nullptr;
  {
    MutexLock lock(lock_);
    if (sleepers_.empty()) return false;
    sleeper = sleepers_.back();
    sleepers_.pop_back();
  }
  sleeper->wake.release();
  return true;
}

Task BlockingPool::take_locked() {
  if (tasks_.empty()) return {};
  Task task = std::move(tasks_.front());
  tasks_.pop_front();
  queued_.store(tasks_.size(), std::memory_order_release);
  return task;
}

Task BlockingPool::take() {
  MutexLock lock(lock_);
  return take_locked();
}

Task BlockingPool::spin() {
  {
    MutexLock lock(lock_);
    if (Task task = take_locked()) return task;
    if (spinners_ >= kMaxSpinners || closing_.load(std::memory_order_seq_cst)) return {};
    ++spinners_;
  }
  const auto until = Clock::now() + kSpin;
  for (int round = 0;; ++round) {
    const bool seen = queued_.load(std::memory_order_acquire) > 0;
    // The clock is read now and then, not on every look.
    const bool over = !seen && (round & 63) == 63 && Clock::now() >= until;
    if (seen || over) {
      MutexLock lock(lock_);
      // Taken or not, this thread stops spinning under the lock, so that a
      // task posted meanwhile either finds it counted or is taken here.
      Task task = take_locked();
      if (task || over) {
        --spinners_;
        return task;
      }
    }
    // No pause instruction: on a virtual machine a loop of them makes the
    // host take the processor away, which is the delay spinning avoids.
  }
}

bool BlockingPool::sleep(Sleeper& self) {
  {
    // Under the lock that post() takes: a task posted after this check
    // finds this thread among the sleepers and wakes it.
    MutexLock lock(lock_);
    if (!tasks_.empty()) return true;
    if (closing_.load(std::memory_order_seq_cst)) return false;
    sleepers_.push_back(&self);
  }
  self.wake.acquire();
  return true;
}

void BlockingPool::work() {
  Sleeper self;
  for (;;) {
    if (Task task = take()) {
      task();
      // Busy now, so likely busy again in a moment.
      while (Task next = spin()) next();
    } else if (!sleep(self)) {
      return;
    }
  }
}

}  // namespace tunewick::daemon
