// The service's routes, one line per path: which paths the line takes, how
// the front end takes their body, and the route of each method with the
// lane it runs in.
//
// The front end reads a request's body rule here from its head alone,
// before a byte of the body is read, and its lane once the body is in; the
// router (routes.hpp) looks the path up here again and runs the route of
// the method. The
// rule belongs to the path, whatever the method: it is decided before the
// route is, and no method of a path takes its body another way. The table
// is fixed when the program is built: any thread may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.hpp"
#include "tunewick/daemon/reply.hpp"
#include "tunewick/daemon/request.hpp"

namespace tunewick::daemon::api {

// How the front end takes a body.
struct BodyRule {
  std::size_t limit;           // bytes; a longer body is refused
  bool json;                   // a POST's body is parsed as JSON; otherwise the route reads the bytes
  bool spooled;                // written to a file as it arrives instead of held in memory
  bool upload;                 // routed while holding the one upload permit
  std::string_view too_large;  // the 400 refusal of a body over the limit or one that could not be read
};

// Documents from the page and the clients.
inline constexpr BodyRule kJsonBody{64'000, true, false, false, "request too large"};
// A recording added to the library, one at a time.
inline constexpr BodyRule kUploadBody{300'000'000, false, true, true, "The audio file must be smaller than 300 MB"};
// A picture for a song's card, not a recording: far above any photograph a
// user would pick, and far below an upload.
inline constexpr BodyRule kCoverBody{32'000'000, false, true, false, "request too large"};

// The paths a line takes.
struct Pattern {
  enum class Kind {
    page,       // a file of the studio page (web_files)
    exact,      // the path `text`
    song,       // "/api/sessions/{id}" when `text` is empty, else "/api/sessions/{id}/{text}"
    ends_with,  // any path ending in `text`
    any,        // every path
  };
  Kind kind;
  std::string_view text;
};

using Handler = Result<Reply> (*)(const RouteInput&);
// A route's answer when it can give one without the model worker; none when
// it needs the worker after all.
using QuickHandler = std::optional<Result<Reply>> (*)(const RouteInput&);

// Where the front end runs a route. Routes that may wait for the model
// worker (a call to it, or the lifecycle lock that such calls are made
// under) have permits and threads of their own, so that a worker that stops
// answering holds up only the requests that need it.
enum class Lane : std::uint8_t { quick, worker };

// The route of one method on a line.
struct Action {
  Handler run = nullptr;   // none: the path has no route for the method, "Not found"
  bool exclusive = false;  // runs holding the lifecycle lock (SongQueue::exclusively)
  Lane lane = Lane::quick;
  // Of a worker route: tried first in the quick lane, and `run` goes to the
  // worker lane only when it has no answer.
  QuickHandler first = nullptr;
};

struct Route {
  Pattern path;
  const BodyRule* body;
  Action get;
  Action post;
};

// The line of a path, the first that takes it (the table's last line takes
// every path), and on a song path the song's id.
struct RouteMatch {
  const Route* route;
  std::string id;
};
RouteMatch find_route(std::string_view path);

// The body rule of a path: its line's.
const BodyRule& body_rule(std::string_view path);

// How the front end runs a request: in which lane, and whether the route's
// quick answer is tried first in the quick lane.
struct Routing {
  Lane lane = Lane::quick;
  bool quick_first = false;
};
Routing routing(std::string_view method, std::string_view path);

// A song path: "/api/sessions/{id}" or "/api/sessions/{id}/{action}" with a
// valid id and an action the table has a line for; none for anything else.
struct SessionPath {
  std::string id;
  std::string action;  // "" when the path has none
};
std::optional<SessionPath> session_path(std::string_view path);

}  // namespace tunewick::daemon::api
