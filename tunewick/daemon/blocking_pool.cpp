#include "tunewick/daemon/blocking_pool.hpp"

#include <mutex>

namespace tunewick::daemon {

BlockingPool::BlockingPool(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

void BlockingPool::post(Task task) {
  Sleeper* sleeper = nullptr;
  {
    MutexLock lock(lock_);
    tasks_.push_back(std::move(task));
    if (!sleepers_.empty()) {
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

Task BlockingPool::take() {
  MutexLock lock(lock_);
  if (tasks_.empty()) return {};
  Task task = std::move(tasks_.front());
  tasks_.pop_front();
  return task;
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
    } else if (!sleep(self)) {
      return;
    }
  }
}

}  // namespace tunewick::daemon
