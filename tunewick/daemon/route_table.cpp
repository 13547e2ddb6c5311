#include "tunewick/daemon/route_table.hpp"

#include <algorithm>
#include <array>

#include "tunewick/daemon/ids.hpp"
#include "tunewick/daemon/routes_audio.hpp"
#include "tunewick/daemon/routes_covers.hpp"
#include "tunewick/daemon/routes_library.hpp"
#include "tunewick/daemon/routes_profile.hpp"
#include "tunewick/daemon/routes_service.hpp"
#include "tunewick/daemon/routes_settings.hpp"
#include "tunewick/daemon/routes_songs.hpp"
#include "tunewick/daemon/web_files.hpp"

namespace tunewick::daemon::api {
namespace {

constexpr std::string_view kSongPrefix = "/api/sessions/";

constexpr Pattern page() { return {Pattern::Kind::page, {}}; }
constexpr Pattern exact(std::string_view path) { return {Pattern::Kind::exact, path}; }
constexpr Pattern song(std::string_view action) { return {Pattern::Kind::song, action}; }
constexpr Pattern ends_with(std::string_view suffix) { return {Pattern::Kind::ends_with, suffix}; }
constexpr Pattern any() { return {Pattern::Kind::any, {}}; }
// A route that may wait for the worker.
constexpr Action worker(Handler run) { return {run, false, Lane::worker, nullptr}; }
// The same, answered in the quick lane when `first` can do without the worker.
constexpr Action worker_unless(QuickHandler first, Handler run) { return {run, false, Lane::worker, first}; }
// Holding the lifecycle lock, a route waits behind every song creation and
// control, which wait for the worker.
constexpr Action exclusive(Handler run) { return {run, true, Lane::worker, nullptr}; }

Result<Reply> page_file(const RouteInput& in) { return Reply::page(*web_files::static_file(in.request.path)); }

// Every path the service answers, and how the rest are taken. The routes
// that change the models hold the lifecycle lock to their end, so no song is
// created or dispatched meanwhile; a shutdown only sets its flag, which every
// creation and dispatch looks at first, so it never waits behind a worker
// that is slow to answer. The reads a page makes all the time (readiness,
// polls, the library, ranges and covers already made) never wait for the
// worker where they can do without it.
constexpr std::array kRoutes = {
    //    path                             body           GET                                   POST
    Route{page(),                          &kJsonBody,    {page_file},                          {}},
    Route{exact("/api/info"),              &kJsonBody,    {info},                               {}},
    Route{exact("/api/startup"),           &kJsonBody,    {startup},                            {}},
    Route{exact("/api/service/config"),    &kJsonBody,    {service_config},                     {}},
    Route{exact("/api/models/installed"),  &kJsonBody,    {installed_models},                   {}},
    Route{exact("/api/identity"),          &kJsonBody,    {identity},                           {}},
    Route{exact("/api/settings"),          &kJsonBody,    {settings_snapshot},                  exclusive(change_settings)},
    Route{exact("/api/launch"),            &kJsonBody,    {launch_record},                      {}},
    Route{exact("/api/update"),            &kJsonBody,    {update_status},                      {update}},
    Route{exact("/api/desktop"),           &kJsonBody,    {desktop},                            {save_desktop}},
    // Its path ends in "/cover": its body is taken as a cover's, though no
    // route reads it, because the rule is the path's.
    Route{exact("/api/cover"),             &kCoverBody,   worker(add_on_check),                 {}},
    Route{exact("/api/cover/setup"),       &kJsonBody,    {},                                   worker(add_on_setup)},
    // A run's start waits for the worker's check of its selection; the
    // reports never wait for the worker.
    Route{exact("/api/profile"),           &kJsonBody,    {profile_report},                     worker(start_profile)},
    Route{exact("/api/profile/options"),   &kJsonBody,    worker(profile_options),              {}},
    Route{exact("/api/profile/history"),   &kJsonBody,    {profile_history},                    {}},
    Route{exact("/api/profile/stop"),      &kJsonBody,    {},                                   {stop_profile}},
    Route{exact("/api/profile/report.md"), &kJsonBody,    {profile_markdown},                   {}},
    Route{exact("/api/sessions"),          &kJsonBody,    {history},                            worker(create)},
    Route{exact("/api/prompts"),           &kJsonBody,    {prompts},                            {change_prompts}},
    Route{exact("/api/library"),           &kJsonBody,    {collections},                        {change_collections}},
    Route{exact("/api/library/upload"),    &kUploadBody,  {},                                   worker(upload)},
    Route{exact("/api/shutdown"),          &kJsonBody,    {},                                   {shutdown}},
    Route{exact("/api/model/wake"),        &kJsonBody,    {},                                   exclusive(wake)},
    Route{exact("/api/model/initialize"),  &kJsonBody,    {},                                   exclusive(initialize)},
    // A song's actions. A GET of an action without a GET route of its own
    // answers the song, and a POST of one without a POST route looks the
    // song up before it is "Not found". A song the worker has not seen in
    // this pass is confirmed by it on its first read.
    Route{song(""),                        &kJsonBody,    worker_unless(seen_song, song_document),  worker(post_without_route)},
    Route{song("events"),                  &kJsonBody,    worker_unless(seen_events, events),   worker(post_without_route)},
    Route{song("pcm"),                     &kJsonBody,    worker_unless(kept_pcm, pcm),         worker(post_without_route)},
    Route{song("wav"),                     &kJsonBody,    worker(export_audio),                 worker(post_without_route)},
    Route{song("mp3"),                     &kJsonBody,    worker(export_audio),                 worker(post_without_route)},
    Route{song("flac"),                    &kJsonBody,    worker(export_audio),                 worker(post_without_route)},
    Route{song("cover"),                   &kCoverBody,   worker_unless(made_cover, song_cover),  {upload_cover}},
    Route{song("song"),                    &kJsonBody,    worker_unless(seen_song, song_document),  worker(update_song)},
    Route{song("stop"),                    &kJsonBody,    worker_unless(seen_song, song_document),  worker(control)},
    Route{song("pause"),                   &kJsonBody,    worker_unless(seen_song, song_document),  worker(control)},
    Route{song("resume"),                  &kJsonBody,    worker_unless(seen_song, song_document),  worker(control)},
    Route{song("retake"),                  &kJsonBody,    worker_unless(seen_song, song_document),  worker(control)},
    Route{song("score"),                   &kJsonBody,    worker_unless(seen_song, song_document),  worker(score)},
    Route{song("metrics"),                 &kJsonBody,    worker_unless(seen_song, song_document),  worker(metrics)},
    // Any other path ending in "/cover" has no route, but its body is taken
    // as a cover's, as the front end decides before any route is known.
    Route{ends_with("/cover"),             &kCoverBody,   {},                                   {}},
    // Any other path: no route, and a body taken as a JSON document.
    Route{any(),                           &kJsonBody,    {},                                   {}},
};

// "/api/sessions/{id}" or "/api/sessions/{id}/{action}" with a valid id and
// an action that is not empty; whether a line has the action is not checked.
std::optional<SessionPath> split_song_path(std::string_view path) {
  if (!path.starts_with(kSongPrefix)) return std::nullopt;
  const std::string_view rest = path.substr(kSongPrefix.size());
  const auto slash = rest.find('/');
  SessionPath out{std::string(rest.substr(0, slash)), ""};
  if (slash != std::string_view::npos) {
    // A trailing slash names no action, and is not the song itself.
    if (slash + 1 == rest.size()) return std::nullopt;
    out.action = std::string(rest.substr(slash + 1));
  }
  if (!valid_id(out.id)) return std::nullopt;
  return out;
}

const Route* song_line(std::string_view action) {
  for (const Route& route : kRoutes) {
    if (route.path.kind == Pattern::Kind::song && route.path.text == action) return &route;
  }
  return nullptr;
}

bool takes(const Pattern& pattern, std::string_view path) {
  switch (pattern.kind) {
    case Pattern::Kind::page:
      return web_files::static_file(path).has_value();
    case Pattern::Kind::exact:
      return path == pattern.text;
    case Pattern::Kind::ends_with:
      return path.ends_with(pattern.text);
    case Pattern::Kind::any:
      return true;
    case Pattern::Kind::song:
      break;
  }
  return false;
}

}  // namespace

static_assert(kRoutes.back().path.kind == Pattern::Kind::any, "the last line takes every path");

RouteMatch find_route(std::string_view path) {
  // Song lines are found by their action, once the path is split.
  const std::optional<SessionPath> song_path = split_song_path(path);
  const Route* song_route = song_path ? song_line(song_path->action) : nullptr;
  for (const Route& route : kRoutes) {
    if (route.path.kind == Pattern::Kind::song) {
      if (&route == song_route) return {&route, song_path->id};
    } else if (takes(route.path, path)) {
      return {&route, ""};
    }
  }
  return {&kRoutes.back(), ""};
}

const BodyRule& body_rule(std::string_view path) { return *find_route(path).route->body; }

Routing routing(std::string_view method, std::string_view path) {
  const Route& route = *find_route(path).route;
  // Any method but POST is routed as a GET would be, or not at all.
  const Action& action = method == "POST" ? route.post : route.get;
  return {action.lane, action.first != nullptr};
}

std::optional<SessionPath> session_path(std::string_view path) {
  std::optional<SessionPath> out = split_song_path(path);
  if (!out || !song_line(out->action)) return std::nullopt;
  return out;
}

}  // namespace tunewick::daemon::api
