#include "tunewick/daemon/routes.hpp"

#include <utility>

#include "shared/json.hpp"
#include "tunewick/daemon/routes_common.hpp"

namespace tunewick::daemon::api {
namespace {

// How deeply a request body may nest. No client document comes near it;
// the bound keeps a small hostile body from reaching the worker's requests,
// the song records and every recursive walk of a value after them.
constexpr std::size_t kMaxBodyDepth = 64;

// The body as a route sees it: a POST's parsed under the JSON rule, else an
// empty object (a raw body stays in the request's bytes or file).
Result<json::Value> body_value(const Request& request, bool post, const BodyRule& rule) {
  if (!post || !rule.json || request.body.empty()) return json::Value::object();
  return json::parse(request.body, {.max_depth = kMaxBodyDepth});
}

// A request's route and what the route is handed, or the error that
// answers it before any route runs.
struct Routed {
  const Action* action;
  json::Value body;
  RouteMatch match;
  std::string_view song_action;
};

Result<Routed> route_of(const Request& request) {
  const bool post = request.method == "POST";
  if (!post && request.method != "GET") return not_found();
  RouteMatch match = find_route(request.path);
  const Route& route = *match.route;
  auto body = body_value(request, post, *route.body);
  if (!body) return fail(body.error());
  const Action& action = post ? route.post : route.get;
  if (!action.run) return not_found();
  const std::string_view song_action = route.path.kind == Pattern::Kind::song ? route.path.text : std::string_view();
  return Routed{&action, std::move(*body), std::move(match), song_action};
}

}  // namespace

Result<Reply> dispatch(App& app, const Request& request) {
  auto routed = route_of(request);
  if (!routed) return fail(routed.error());
  const Action& action = *routed->action;
  const RouteInput input{app, request, routed->body, routed->match.id, routed->song_action};
  if (action.exclusive) return app.queue.exclusively([&] { return action.run(input); });
  return action.run(input);
}

std::optional<Result<Reply>> dispatch_quickly(App& app, const Request& request) {
  auto routed = route_of(request);
  if (!routed) return Result<Reply>(fail(routed.error()));
  const Action& action = *routed->action;
  if (!action.first) return std::nullopt;
  return action.first(RouteInput{app, request, routed->body, routed->match.id, routed->song_action});
}

Hooks hooks(std::shared_ptr<App> app) {
  Hooks h;
  h.dispatch = [app](const Request& request) { return dispatch(*app, request); };
  h.dispatch_quickly = [app](const Request& request) { return dispatch_quickly(*app, request); };
  h.shutting_down = [app] { return app->service.shutting_down.load(); };
  h.set_shutting_down = [app] { app->service.shutting_down = true; };
  h.stop_worker = [app] { app->engine()->shutdown(); };
  h.upload_folder = [app] { return app->versions(); };
  return h;
}

}  // namespace tunewick::daemon::api
