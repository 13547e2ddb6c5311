/*
 * Turns SIGINT into a flag by way of a semaphore: the handler posts, and a detached thread wakes
 * and sets INTERRUPTED. Installation runs under a mutex and sets up the semaphore, then the
 * thread, then the handler.
 */
#include "tunewick/terminal/interrupt.hpp"

#include <semaphore.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include "shared/thread_safety.hpp"

namespace tunewick {
namespace {

sem_t wake;

// One installation per process, however many callers ask for it.
Mutex install_mutex;
bool installed TW_GUARDED_BY(install_mutex) = false;

// Only async-signal-safe work here: the thread does the rest.
void on_sigint(int) { ::sem_post(&wake); }

}  // namespace

std::atomic<bool> INTERRUPTED{false};

Error interrupted() { return Error::typed(Interrupted{}, "Interrupted"); }

Error reported_failure() { return Error::typed(ReportedFailure{}, "Failure already reported"); }

Status install_ctrl_c() {
  MutexLock lock(install_mutex);
  if (installed) return {};
  if (::sem_init(&wake, 0, 0) != 0) return fail(Error::system(errno).context("Cannot install the Ctrl-C handler"));
  try {
    std::thread([] {
      for (;;) {
        // A wait that fails, for instance with EINTR, leaves the flag alone and the loop waits
        // again.
        if (::sem_wait(&wake) == 0) INTERRUPTED = true;
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail(Error::system(e.code().value()).context("Cannot install the Ctrl-C handler"));
  }
  // Comes last, since on_sigint posts to a semaphore that must already be initialised.
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0) {
    return fail(Error::system(errno).context("Cannot install the Ctrl-C handler"));
  }
  installed = true;
  return {};
}

}  // namespace tunewick
