// The service's router: every request the front end has read reaches
// dispatch() on one of its blocking threads, which looks the path up in the
// route table (route_table.hpp) and runs the route of the method.
//
// Routes answer a Reply or an error value; the front end turns an error into
// its status with Reply::from_error. Routes keep no state of their own: they
// read and change the App, the settings file and the song store through
// their owners, hold the store lock only around store reads and saves, and
// never across a call to the model worker.
#pragma once

#include <memory>
#include <optional>

#include "shared/error.hpp"
#include "tunewick/daemon/api.hpp"
#include "tunewick/daemon/app.hpp"
#include "tunewick/daemon/reply.hpp"
#include "tunewick/daemon/route_table.hpp"

namespace tunewick::daemon::api {

// Routes one request. A method other than GET and POST, a path no line of
// the table takes and a method the line has no route for are "Not found".
// A POST body under the JSON rule is parsed first (an empty one is an empty
// object): a body that does not parse, or nests too deeply, is refused with
// the parser's message before any route runs.
Result<Reply> dispatch(App& app, const Request& request);

// The same for a route with a quick answer (Action::first): its answer
// without the model worker, or none when it needs the worker.
std::optional<Result<Reply>> dispatch_quickly(App& app, const Request& request);

// The front end's hooks for `app`, which must hold its Engine already.
Hooks hooks(std::shared_ptr<App> app);

}  // namespace tunewick::daemon::api
