// The routes of benchmarks: start and stop a run, the reports (one, the list
// of saved ones, one as a Markdown download) and what this machine can
// measure.
//
// Every route but the start holds the benchmark store's lock while it reads
// or changes the store, and none holds it while the worker answers.
#pragma once

#include "shared/error.hpp"
#include "tunewick/daemon/reply.hpp"
#include "tunewick/daemon/request.hpp"

namespace tunewick::daemon::api {

// GET /api/profile?id=&compact=1&compare=: one report, or null when there is none.
Result<Reply> profile_report(const RouteInput& in);
// POST /api/profile {"full", "selection"}: starts a run, or names the one going on; 202.
Result<Reply> start_profile(const RouteInput& in);
// GET /api/profile/options: the worker's benchmark options, unless a benchmark runs.
Result<Reply> profile_options(const RouteInput& in);
// GET /api/profile/history: the saved reports, newest first.
Result<Reply> profile_history(const RouteInput& in);
// POST /api/profile/stop {"id"}: asks the running benchmark to stop.
Result<Reply> stop_profile(const RouteInput& in);
// GET /api/profile/report.md?id=: a report as a Markdown download.
Result<Reply> profile_markdown(const RouteInput& in);

}  // namespace tunewick::daemon::api
