#include "tunewick/daemon/loop.hpp"

#include <chrono>
#include <cstddef>

namespace tunewick::daemon {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a loop that has just handled something looks for more before it
// sleeps in the kernel.
constexpr Clock::duration kLoopSpin = 300us;

}  // namespace

void run_loop_thread(Loop& loop) {
  auto busy_until = Clock::now();
  while (!loop.io.stopped()) {
    const std::uint64_t sweeps = loop.sweeps;
    const std::size_t ran = Clock::now() < busy_until ? loop.io.poll() : loop.io.run_one();
    if (ran > loop.sweeps - sweeps) busy_until = Clock::now() + kLoopSpin;
  }
}

}  // namespace tunewick::daemon
