// A benchmark run in the service: its start, and the thread that waits for
// the worker's measurement and then finishes the run's report.
//
// start_profile begins a run only on an idle service (no benchmark running,
// not shutting down or warming up, no song group in the worker, no song
// admitted in this pass still waiting), after the worker has checked the
// selection; the measurement then runs in the worker for as long as it
// takes, on a thread of its own, and its facts reach the report through the
// App's fact handler meanwhile.
//
// Threading: start_profile may be called from any thread. It holds the
// lifecycle lock for its whole length, the worker's check of the selection
// included, so that no song is created or dispatched meanwhile and two
// starts never both begin a run; under it the benchmark store's, the state
// document's and the store's locks are taken one at a time, each released
// before the next. The run's thread holds no lock while the worker measures.
#pragma once

#include <optional>

#include "shared/error.hpp"
#include "shared/json.hpp"

namespace tunewick::daemon {

class App;

// {"id", "created": true} for a new run; {"id", "created": false} naming the
// run already going on (nothing else is looked at then). `selection`, when
// given, is checked by the worker and passed on as the worker made it.
Result<json::Value> start_profile(App& app, bool full, std::optional<json::Value> selection);

}  // namespace tunewick::daemon
