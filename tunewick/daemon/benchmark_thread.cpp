/*
 * Keeps at most one thread under a lock, and joins or detaches a joinable one before it is
 * destroyed or assigned over, as std::thread would otherwise end the program.
 */
#include "tunewick/daemon/benchmark_thread.hpp"

#include <utility>

namespace tunewick::daemon {

BenchmarkThread::~BenchmarkThread() {
  MutexLock lock(mutex_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void BenchmarkThread::replace(std::thread next) {
  MutexLock lock(mutex_);
  if (thread_.joinable()) thread_.detach();
  thread_ = std::move(next);
}

std::thread BenchmarkThread::take() {
  MutexLock lock(mutex_);
  return std::move(thread_);
}

}  // namespace tunewick::daemon
