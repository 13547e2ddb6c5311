// Ctrl-C for the client commands, and the two marker errors that end a
// command without an error line.
//
// The handler is installed at most once per process, for SIGINT only, with
// system calls restarted. The signal only wakes a thread of its own, which
// sets the process-wide flag; no work is cut off by the signal itself. Long
// loops read the flag between steps and stop with `interrupted()`.
//
// The flag is a plain atomic: set once, never reset, read from any thread.
//
// It lives with the terminal, below the client commands and the service
// handle, which both stop on it.
#pragma once

#include <atomic>

#include "shared/error.hpp"

namespace tunewick {

// The user pressed Ctrl-C: exit code 130, no message.
struct Interrupted : ErrorDetail {};
// The failure was already shown to the user: exit code 1, no message.
struct ReportedFailure : ErrorDetail {};

// "Interrupted".
Error interrupted();
// "Failure already reported".
Error reported_failure();

// Set by the Ctrl-C handler, never reset.
extern std::atomic<bool> INTERRUPTED;

inline bool was_interrupted() { return INTERRUPTED.load(); }

// Installs the handler once; later calls do nothing. Fails when the signal
// or its thread cannot be set up.
Status install_ctrl_c();

}  // namespace tunewick
