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

}  // namespace

Result<Reply> dispatch(App& app, const Request& request) {
  const bool post = request.method == "POST";
  if (!post && request.method != "GET") return not_found();
  const RouteMatch match = find_route(request.path);
  const Route& route = *match.route;
  auto body = body_value(request, post, *route.body);
  if (!body) return fail(body.error());

  const Action& action = post ? route.post : route.get;
  if (!action.run) return not_found();
  const std::string_view song_action = route.path.kind == Pattern::Kind::song ? route.path.text : std::string_view();
  const RouteInput input{app, request, *body, match.id, song_action};
  if (action.exclusive) return app.queue.exclusively([&] { return action.run(input); });
  return action.run(input);
}

Hooks hooks(std::shared_ptr<App> app) {
  Hooks h;
  h.dispatch = [app](const Request& request) { return dispatch(*app, request); };
  h.shutting_down = [app] { return app->service.shutting_down.load(); };
  h.set_shutting_down = [app] { app->service.shutting_down = true; };
  h.stop_worker = [app] { app->engine()->shutdown(); };
  h.upload_folder = [app] { return app->versions(); };
  return h;
}

}  // namespace tunewick::daemon::api
