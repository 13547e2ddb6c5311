// Plain threads that outlive their caller.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <thread>

namespace tunewick_desktop {

// Runs `body` on a new detached thread. A program that cannot make a thread
// any more cannot keep its promises (a start nobody finishes, a quit that
// never ends), so that is fatal.
inline void detach(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    std::fputs("tunewick-desktop: failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace tunewick_desktop
