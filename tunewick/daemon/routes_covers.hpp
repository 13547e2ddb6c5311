// The routes under the name "cover": a song's cover picture (painted by
// the worker, or uploaded by the user), and the check of the score add-on
// (SheetSage2) at /api/cover.
#pragma once

#include <optional>

#include "shared/error.hpp"
#include "tunewick/daemon/reply.hpp"
#include "tunewick/daemon/request.hpp"

namespace tunewick::daemon::api {

// GET /api/cover: the add-on check of the saved folder; {"ready": false,
// "folder": null, "python": null} without asking the worker when none is saved.
Result<Reply> add_on_check(const RouteInput& in);
// POST /api/cover/setup: the add-on check of the body's "folder", which is
// saved once it is ready.
Result<Reply> add_on_setup(const RouteInput& in);
// GET /api/sessions/{id}/cover: the uploaded cover, else the painted one
// (the draft while the song runs), painted by the worker on first asking.
Result<Reply> song_cover(const RouteInput& in);
// The same without the worker: none when the cover must be painted first.
std::optional<Result<Reply>> made_cover(const RouteInput& in);
// POST /api/sessions/{id}/cover: the body, a PNG, JPEG or WebP picture of
// the type its Content-Type names, becomes the song's cover.
Result<Reply> upload_cover(const RouteInput& in);

}  // namespace tunewick::daemon::api
