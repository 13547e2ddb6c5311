/*
 * Hands out permits from a count kept under a lock and parks coroutines as callbacks in a queue
 * when none is free; release() wakes the front one without raising free_.
 */
#include "tunewick/daemon/gate.hpp"

#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tunewick::daemon {

namespace asio = boost::asio;

asio::awaitable<void> Gate::acquire() {
  if (try_acquire()) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        // std::function needs a copyable callable and the handler can only be moved, so it is
        // shared.
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        // Resumed on its own loop, whichever thread releases the permit.
        std::function<void()> wake = [held] {
          auto loop = asio::get_associated_executor(*held);
          asio::post(loop, [held] { (*held)(); });
        };
        {
          MutexLock lock(lock_);
          // A permit may have been freed since try_acquire() let go of the lock; queueing without
          // this second look could leave the coroutine asleep beside a free permit.
          if (free_ <= 0) {
            waiting_.push_back(std::move(wake));
            return;
          }
          --free_;
        }
        wake();
      },
      asio::use_awaitable);
}

void Gate::release() {
  std::function<void()> next;
  {
    MutexLock lock(lock_);
    if (waiting_.empty()) {
      ++free_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  next();
}

bool Gate::try_acquire() {
  MutexLock lock(lock_);
  if (free_ <= 0) return false;
  --free_;
  return true;
}

}  // namespace tunewick::daemon
