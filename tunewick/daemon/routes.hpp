// The service's routes: the service-wide ones under /api/ and, below
// /api/sessions/{id}, the routes of one song version.
//
// Every route runs on one of the front end's blocking threads and answers a
// Reply or an error value; the front end turns an error into its status with
// Reply::from_error. Routes keep no state of their own: they read and change
// the App, the settings file and the song store through their owners, hold
// the store lock only around store reads and saves, and never across a call
// to the model worker.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "tunewick/daemon/api.hpp"
#include "tunewick/daemon/app.hpp"
#include "tunewick/daemon/reply.hpp"

namespace tunewick::daemon::api {

// Routes one request: the page files, the service-wide routes, then the
// song routes. A method other than GET and POST, or a path no route takes,
// is "Not found".
Result<Reply> dispatch(App& app, const Request& request);

// A song path: "/api/sessions/{id}" or "/api/sessions/{id}/{action}" with a
// valid id and one of the song actions; none for anything else.
struct SessionPath {
  std::string id;
  std::string action;  // "" when the path has none
};
std::optional<SessionPath> session_path(std::string_view path);

// The routes of one song version; `body` is the request body as the router
// parsed it (an empty object for GET and for a cover upload).
Result<Reply> session_route(App& app, const Request& request, const json::Value& body);

// A query value as a signed 64-bit decimal: white space trimmed, an optional
// sign; "invalid literal for int() with base 10: '{raw}'" otherwise.
Result<std::int64_t> query_integer(std::string_view raw);

// The name an upload is stored under: the X-Filename header when it is
// visible ASCII, else "song"; percent-decoded, valid UTF-8, reduced to its
// last path component. ".", ".." and a name holding NUL are refused.
Result<std::string> upload_name(const std::string* header);

// The front end's hooks for `app`, which must hold its Engine already.
Hooks hooks(std::shared_ptr<App> app);

}  // namespace tunewick::daemon::api
