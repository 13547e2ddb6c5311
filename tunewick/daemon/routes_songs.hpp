// The routes of songs: making them, following their events, controlling
// them, editing their document, transcribing their score and recording the
// page's timings; below /api/sessions/{id} the route table hands each the
// song's id.
//
// Routes hold the store lock only around store reads and saves, and never
// across a call to the model worker.
#pragma once

#include <optional>

#include "shared/error.hpp"
#include "tunewick/daemon/reply.hpp"
#include "tunewick/daemon/request.hpp"

namespace tunewick::daemon::api {

// POST /api/sessions: the versions the generation request makes.
Result<Reply> create(const RouteInput& in);
// GET /api/sessions/{id}: the song's public form.
Result<Reply> song_document(const RouteInput& in);
// The same without the worker: none for a song it has not confirmed in this pass.
std::optional<Result<Reply>> seen_song(const RouteInput& in);
// GET .../events?since=&progress=: the song's events from `since` on, its
// status and, with progress=1, its live progress.
Result<Reply> events(const RouteInput& in);
// The same without the worker: none for a song it has not confirmed in this
// pass (or that the store does not know).
std::optional<Result<Reply>> seen_events(const RouteInput& in);
// POST .../stop, pause, resume and retake: the song queue's control.
Result<Reply> control(const RouteInput& in);
// POST .../song: edits the song document.
Result<Reply> update_song(const RouteInput& in);
// POST .../score: the song's score, from its log or transcribed by the
// score add-on and logged.
Result<Reply> score(const RouteInput& in);
// POST .../metrics: one browser timing appended to the song's metrics file.
Result<Reply> metrics(const RouteInput& in);
// A POST of an action without a POST route: the song is looked up, so an
// unknown song is its own error, then "Not found".
Result<Reply> post_without_route(const RouteInput& in);

}  // namespace tunewick::daemon::api
