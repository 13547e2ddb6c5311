// The routes of the service's identity and lifecycle: what it is and runs,
// its start-up, and the requests that end the pass, wake cold models or
// reload the language model at another width.
//
// The route table runs wake and initialize under the lifecycle lock; the
// shutdown, which only sets a flag, runs without it.
#pragma once

#include "shared/error.hpp"
#include "tunewick/daemon/reply.hpp"
#include "tunewick/daemon/request.hpp"

namespace tunewick::daemon::api {

// GET /api/identity: {"service": "tunewick", "version"}.
Result<Reply> identity(const RouteInput& in);
// GET /api/info: the information document.
Result<Reply> info(const RouteInput& in);
// GET /api/startup: the model loads, warm-up, hardware and readiness.
Result<Reply> startup(const RouteInput& in);
// GET /api/service/config: the launch options with what the worker reports it runs.
Result<Reply> service_config(const RouteInput& in);
// POST /api/shutdown: ends the pass without a restart; 202.
Result<Reply> shutdown(const RouteInput& in);
// POST /api/model/wake: loads models that a deferred start left cold.
Result<Reply> wake(const RouteInput& in);
// POST /api/model/initialize: reloads the language model at {"weight_bits"}; 202.
Result<Reply> initialize(const RouteInput& in);

}  // namespace tunewick::daemon::api
