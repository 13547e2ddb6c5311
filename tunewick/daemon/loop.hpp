// The HTTP front end's event loops: an io_context run by one thread, and the
// way a coroutine on it hands blocking work to a pool and comes back.
//
// A loop that has just handled something looks for more for a moment before
// it sleeps in the kernel. Waking a sleeping thread costs tens of
// microseconds, more on a virtual machine, and a busy connection would pay
// it on every request. The loop's sweep (its periodic look at deadlines) is
// not work in that sense: an idle loop, woken only by its sweep, sleeps
// again at once, so a server at rest takes no processor.
//
// Threads: `io`, `tick` and `sweeps` belong to the loop's own thread;
// `stopping` may be read from any thread. A coroutine that waits in
// `blocking` resumes on its own loop, whichever thread did the work.
#pragma once

// Boost 1.74's coroutine support uses std::exchange without including
// <utility>; it must come before any Asio header.
#include <utility>

#include <atomic>
#include <cstdint>
#include <type_traits>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tunewick/daemon/blocking_pool.hpp"

namespace tunewick::daemon {

// One event loop: its own io_context, run by one thread.
struct Loop {
  boost::asio::io_context io{1};
  // The sweep's timer; the sweep counts each of its rounds in `sweeps`, so
  // that the loop can tell them from work.
  boost::asio::steady_timer tick{io};
  std::uint64_t sweeps = 0;  // rounds of the sweep so far
  // Set when the loop is asked to end; read by routing threads too, to
  // decide whether a connection stays open.
  std::atomic<bool> stopping{false};
};

// Runs a loop until its io_context stops, looking for more work for a
// moment after anything but its sweep before it sleeps. Throws what a
// handler throws.
void run_loop_thread(Loop& loop);

// Resumes a coroutine on its own loop with `result`; any thread may call it.
template <class Handler, class R>
void resume(Handler handler, R result) {
  auto loop = boost::asio::get_associated_executor(handler);
  boost::asio::post(loop, [handler = std::move(handler), result = std::move(result)]() mutable {
    handler(std::move(result));
  });
}

// Resumes a coroutine that waits for no result on its own loop.
template <class Handler>
void resume(Handler handler) {
  auto loop = boost::asio::get_associated_executor(handler);
  boost::asio::post(loop, [handler = std::move(handler)]() mutable { handler(); });
}

// Runs `work` on one of `pool`'s threads; the awaiting coroutine resumes on
// its loop with the result, if the work has one.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(BlockingPool& pool, F work) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [&pool](auto handler, F task) {
          pool.post(Task([handler = std::move(handler), task = std::move(task)]() mutable {
            task();
            resume(std::move(handler));
          }));
        },
        boost::asio::use_awaitable, std::move(work));
  } else {
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        [&pool](auto handler, F task) {
          pool.post(Task([handler = std::move(handler), task = std::move(task)]() mutable {
            R result = task();
            resume(std::move(handler), std::move(result));
          }));
        },
        boost::asio::use_awaitable, std::move(work));
  }
}

}  // namespace tunewick::daemon
