#include "tunewick/daemon/blocking_pool.hpp"

#include <algorithm>
#include <mutex>

namespace tunewick::daemon {

using Clock = std::chrono::steady_clock;

void SpinLock::lock() {
  while (held_.exchange(true, std::memory_order_acquire)) {
    for (int i = 0; held_.load(std::memory_order_relaxed); ++i) {
      // A holder that lost its processor gets it back sooner when the
      // waiters give theirs up.
      if (i < 64) {
        __builtin_ia32_pause();
      } else {
        std::this_thread::yield();
      }
    }
  }
}

Inbox::~Inbox() { take_all(); }

void Inbox::push(Task task) {
  Task::Base* node = task.release();
  node->next = head_.load(std::memory_order_relaxed);
  while (!head_.compare_exchange_weak(node->next, node, std::memory_order_seq_cst, std::memory_order_relaxed)) {
  }
}

std::vector<Task> Inbox::take_all() {
  Task::Base* node = head_.exchange(nullptr, std::memory_order_acquire);
  std::vector<Task> tasks;
  while (node) {
    Task::Base* next = node->next;
    tasks.emplace_back(node);
    node = next;
  }
  std::reverse(tasks.begin(), tasks.end());
  return tasks;
}

BlockingPool::BlockingPool(int threads, int spinners, Clock::duration spin) : spinners_(spinners), spin_(spin) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

void BlockingPool::post(Task task) {
  {
    std::lock_guard lock(lock_);
    tasks_.push_back(std::move(task));
    queued_.fetch_add(1, std::memory_order_seq_cst);
  }
  if (looking_.load(std::memory_order_seq_cst) == 0) wake_one();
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
    std::lock_guard lock(lock_);
    if (sleepers_.empty()) return false;
    sleeper = sleepers_.back();
    sleepers_.pop_back();
  }
  sleeper->wake.release();
  return true;
}

Task BlockingPool::take() {
  if (queued_.load(std::memory_order_acquire) == 0) return {};
  std::lock_guard lock(lock_);
  if (tasks_.empty()) return {};
  Task task = std::move(tasks_.front());
  tasks_.pop_front();
  queued_.fetch_sub(1, std::memory_order_relaxed);
  return task;
}

Task BlockingPool::look() {
  Task task;
  if (looking_.fetch_add(1, std::memory_order_seq_cst) < spinners_) {
    const auto until = Clock::now() + spin_;
    for (unsigned i = 1; !(task = take()); ++i) {
      __builtin_ia32_pause();
      // The clock is read now and then only: it costs more than a look.
      if (i % 64 == 0 && Clock::now() > until) break;
    }
  }
  looking_.fetch_sub(1, std::memory_order_seq_cst);
  return task;
}

bool BlockingPool::sleep(Sleeper& self) {
  {
    // Under the lock that post() takes to wake a sleeper: a task queued
    // after this check finds this thread among the sleepers.
    std::lock_guard lock(lock_);
    if (queued_.load(std::memory_order_seq_cst) > 0) return true;
    if (closing_.load(std::memory_order_seq_cst)) return false;
    sleepers_.push_back(&self);
  }
  self.wake.acquire();
  return true;
}

void BlockingPool::work() {
  Sleeper self;
  for (;;) {
    Task task = take();
    if (!task) task = look();
    if (task) {
      task();
    } else if (!sleep(self)) {
      return;
    }
  }
}

}  // namespace tunewick::daemon
