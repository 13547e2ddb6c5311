// Permits for the HTTP front end's requests: a counting semaphore whose
// waiters are suspended coroutines, not threads, so that a request waiting
// for its turn costs no thread.
//
// A permit that is free is taken at once, without suspending. Otherwise the
// coroutine waits, and waiters are served in the order they began to wait:
// a release hands its permit straight to the first of them, so a coroutine
// that asks later cannot take it first. The waiter resumes on its own
// executor (its event loop), whichever thread released the permit.
//
// Threads: `acquire` from a coroutine on any loop, `release` from any
// thread. A gate must outlive its waiters.
#pragma once

// Boost 1.74's coroutine support uses std::exchange without including
// <utility>; it must come before any Asio header.
#include <utility>

#include <deque>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "shared/thread_safety.hpp"

namespace tunewick::daemon {

class Gate {
 public:
  explicit Gate(int permits) : free_(permits) {}
  Gate(const Gate&) = delete;

  // Completes once the caller holds a permit.
  boost::asio::awaitable<void> acquire();
  // Hands the permit to the first waiter, if any, or makes it free.
  void release() TW_EXCLUDES(lock_);

 private:
  bool try_acquire() TW_EXCLUDES(lock_);

  Mutex lock_;
  int free_ TW_GUARDED_BY(lock_);
  std::deque<std::function<void()>> waiting_ TW_GUARDED_BY(lock_);
};

// One permit of a gate, acquired already, given back when this ends or at
// `release`, whichever comes first.
class Held {
 public:
  explicit Held(Gate* gate) : gate_(gate) {}
  Held(const Held&) = delete;
  ~Held() { release(); }
  void release() {
    if (gate_) std::exchange(gate_, nullptr)->release();
  }

 private:
  Gate* gate_;
};

}  // namespace tunewick::daemon
