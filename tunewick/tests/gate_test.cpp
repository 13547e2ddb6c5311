// The request permits on real coroutines and io_contexts: a free permit is
// taken without waiting, never more are held than the gate has, waiters are
// served in the order they came and resume on their own loop, and a held
// permit goes back exactly once.
#include "tunewick/daemon/gate.hpp"

// Boost 1.74's coroutine support uses std::exchange without including
// <utility>; it must come before any Asio header.
#include <utility>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace tunewick::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs what is ready on `io` now, without waiting for more.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Starts a coroutine on `io` that takes a permit, notes `id` in `through`
// and keeps the permit until the test gives it back.
void contend(asio::io_context& io, Gate& gate, std::vector<int>& through, int id) {
  asio::co_spawn(
      io,
      [&gate, &through, id]() -> asio::awaitable<void> {
        co_await gate.acquire();
        through.push_back(id);
      },
      asio::detached);
}

std::vector<int> first(int count) {
  std::vector<int> ids(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) ids[static_cast<std::size_t>(i)] = i;
  return ids;
}

struct CapacityCase {
  const char* name;
  int permits;
  int contenders;
};

void PrintTo(const CapacityCase& c, std::ostream* os) { *os << c.name; }

class GateCapacity : public ::testing::TestWithParam<CapacityCase> {};

// As many contenders as there are permits get through at once; each release
// then lets exactly the next waiter through, in the order they came, and a
// release with nobody waiting leaves the permit free for the next comer.
TEST_P(GateCapacity, LetsThroughAsManyAsItHasAndThenOneARelease) {
  const CapacityCase c = GetParam();
  asio::io_context io;
  Gate gate(c.permits);
  std::vector<int> through;
  for (int id = 0; id < c.contenders; ++id) contend(io, gate, through, id);
  settle(io);
  const int at_once = std::min(c.permits, c.contenders);
  EXPECT_EQ(through, first(at_once));
  for (int next = at_once; next < c.contenders; ++next) {
    gate.release();
    settle(io);
    EXPECT_EQ(through, first(next + 1)) << "after the release that lets in " << next;
  }
  // Every contender holds a permit; those never taken are still free.
  for (int id = c.contenders; id < c.permits; ++id) contend(io, gate, through, id);
  settle(io);
  EXPECT_EQ(through, first(std::max(c.permits, c.contenders)));
  gate.release();
  contend(io, gate, through, -1);
  settle(io);
  EXPECT_EQ(through.back(), -1) << "a permit given back with nobody waiting is free";
}

INSTANTIATE_TEST_SUITE_P(Gate, GateCapacity,
                         ::testing::Values(CapacityCase{"OnePermitOneContender", 1, 1},
                                           CapacityCase{"OnePermitThreeContenders", 1, 3},
                                           CapacityCase{"TwoPermitsFiveContenders", 2, 5},
                                           CapacityCase{"SixteenPermitsFewerContenders", 16, 5},
                                           CapacityCase{"SixteenPermitsSixteenContenders", 16, 16},
                                           CapacityCase{"SixteenPermitsTwentyContenders", 16, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// A release hands its permit to the first waiter even before that waiter's
// loop has run: a coroutine that asks in between, on another loop, waits.
TEST(Gate, AReleasedPermitGoesToTheWaiterNotToALaterComer) {
  asio::io_context waiter_loop, later_loop;
  Gate gate(1);
  std::vector<int> through;
  contend(waiter_loop, gate, through, 0);
  settle(waiter_loop);
  contend(waiter_loop, gate, through, 1);
  settle(waiter_loop);
  ASSERT_EQ(through, first(1));

  gate.release();  // handed to 1, whose loop has not run yet
  contend(later_loop, gate, through, 2);
  settle(later_loop);
  EXPECT_EQ(through, first(1)) << "the later comer took the waiter's permit";
  settle(waiter_loop);
  EXPECT_EQ(through, first(2));
  gate.release();
  settle(later_loop);
  EXPECT_EQ(through, first(3));
}

// The waiter resumes on the thread that runs its loop, not on the thread
// that gave the permit back (a routing thread, in the server).
TEST(Gate, AWaiterResumesOnItsOwnLoop) {
  asio::io_context loop;
  auto work = asio::make_work_guard(loop);
  std::promise<std::thread::id> loop_thread;
  std::thread runner([&] {
    loop_thread.set_value(std::this_thread::get_id());
    loop.run();
  });
  const std::thread::id on_loop = loop_thread.get_future().get();

  Gate gate(1);
  std::promise<void> waiting;
  std::promise<std::thread::id> resumed_on;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        co_await gate.acquire();  // the one free permit
        waiting.set_value();
        co_await gate.acquire();  // waits for the release below
        resumed_on.set_value(std::this_thread::get_id());
      },
      asio::detached);
  waiting.get_future().get();
  std::thread releaser([&] { gate.release(); });
  const std::thread::id released_on = releaser.get_id();
  releaser.join();
  auto resumed = resumed_on.get_future();
  ASSERT_EQ(resumed.wait_for(5s), std::future_status::ready);
  const std::thread::id thread = resumed.get();
  EXPECT_EQ(thread, on_loop);
  EXPECT_NE(thread, released_on);
  work.reset();
  runner.join();
}

// Held gives its permit back when it ends, and only once however it ends:
// released early, then destroyed, it leaves the gate with what it had.
TEST(Gate, AHeldPermitGoesBackOnceWhenItEnds) {
  asio::io_context io;
  Gate gate(1);
  std::vector<int> through;
  contend(io, gate, through, 0);
  settle(io);
  {
    Held held(&gate);
    contend(io, gate, through, 1);
    settle(io);
    EXPECT_EQ(through, first(1)) << "the permit is still held";
  }
  settle(io);
  EXPECT_EQ(through, first(2)) << "destroying Held gave the permit to the waiter";
  {
    Held held(&gate);
    held.release();
    contend(io, gate, through, 2);
    settle(io);
    EXPECT_EQ(through, first(3)) << "release gave the permit back";
  }  // a second release here would free a permit nobody gave back
  contend(io, gate, through, 3);
  settle(io);
  EXPECT_EQ(through, first(3)) << "the permit went back twice";
  gate.release();
  settle(io);
  EXPECT_EQ(through, first(4));
}

// Many coroutines on several loops, each holding its permit across a real
// wait and giving it back through Held on its own loop's thread: never more
// than the gate's permits are held at once, the gate is full while they
// contend, and every one of them gets through.
TEST(Gate, LoopsOnManyThreadsNeverHoldMoreThanItsPermits) {
  constexpr int kLoops = 4, kPerLoop = 25, kPermits = 3;
  Gate gate(kPermits);
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::atomic<int> holding{0}, peak{0}, done{0};
  for (int l = 0; l < kLoops; ++l) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    asio::io_context& io = *loops.back();
    for (int i = 0; i < kPerLoop; ++i) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            co_await gate.acquire();
            Held held(&gate);
            const int now = ++holding;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
            co_await pause.async_wait(asio::use_awaitable);
            --holding;
            ++done;
          },
          asio::detached);
    }
  }
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& io : loops) work.push_back(asio::make_work_guard(*io));
  for (auto& io : loops) threads.emplace_back([&io] { io->run(); });
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (done < kLoops * kPerLoop && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  work.clear();
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), kLoops * kPerLoop);
  EXPECT_EQ(peak.load(), kPermits);
  EXPECT_EQ(holding.load(), 0);
}

}  // namespace
}  // namespace tunewick::daemon
