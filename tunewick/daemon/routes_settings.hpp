// The routes of the service's settings and models: the folders and launch
// choices it runs with and their change, the installed model families,
// the release check and the desktop's behaviour.
//
// GET /api/settings and GET /api/launch answer what the pass started with;
// what is saved during the pass shows there only in the next one. The route
// table runs the settings change under the lifecycle lock.
#pragma once

#include "shared/error.hpp"
#include "tunewick/daemon/reply.hpp"
#include "tunewick/daemon/request.hpp"

namespace tunewick::daemon::api {

// GET /api/settings: the folders this pass runs with.
Result<Reply> settings_snapshot(const RouteInput& in);
// POST /api/settings: saves new folders and launch choices ({"models",
// "audio", "launch"}) and restarts the service with them; 202.
Result<Reply> change_settings(const RouteInput& in);
// GET /api/launch: the applied launch record.
Result<Reply> launch_record(const RouteInput& in);
// GET /api/models/installed: which model families the models folder can run.
Result<Reply> installed_models(const RouteInput& in);
// GET /api/update: the release status.
Result<Reply> update_status(const RouteInput& in);
// POST /api/update: saves the body's choices, then the release status,
// checked against the feed now when "check" is true.
Result<Reply> update(const RouteInput& in);
// GET /api/desktop: {"close_to_tray"} as saved, false when it is not a bool.
Result<Reply> desktop(const RouteInput& in);
// POST /api/desktop: saves the body's "close_to_tray", which must be a bool.
Result<Reply> save_desktop(const RouteInput& in);

}  // namespace tunewick::daemon::api
