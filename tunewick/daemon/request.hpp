// What a route sees: the HTTP request as the front end read it from the
// wire and, once the router has looked its path up, the parts the router
// made of it. Plain data; a route reads it on the thread that runs it.
// Also how a request target splits into the authority, the path and the
// query, for the front end and the request guard alike; any thread may
// call those.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/json.hpp"

namespace tunewick::daemon {
class App;
}

namespace tunewick::daemon::api {

struct Request {
  std::string method;
  std::string path;                           // as sent, without the query; "/" when empty
  // Path and query as received; of an absolute target
  // ("http://127.0.0.1:23765/api/info"), what follows its authority.
  std::string target;
  std::map<std::string, std::string> query;   // decoded; a repeated name keeps its last value
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, values as sent
  std::string body;
  // A large body (an upload, a cover), written to this file as it arrived
  // instead of held in `body`; empty otherwise. The front end removes the
  // file after the route unless the route moved it away.
  std::filesystem::path body_file;

  // The first value of a header (name in lower case), if present.
  const std::string* header(std::string_view name) const;
};

// The parts of a request target. A target is either a path with its query
// ("/api/info?x=1"), or absolute: a scheme, "://", the authority (the host
// and port the request is for), then the path and query, which may be
// empty. An absolute target is taken whatever its scheme; the guard holds
// its authority to the same rule as the Host header.

// The authority of an absolute target ("http://a:1/x?y" -> "a:1"); none for
// any other target, whatever its query holds.
std::optional<std::string_view> target_authority(std::string_view target);
// The path and query of a target: an absolute one without its scheme and
// authority, and "/" before a query that has no path.
std::string origin_form(std::string_view target);
// The path of a path-and-query target, without the query; "/" when empty.
std::string target_path(std::string_view target);
// The query of a path-and-query target, form-urlencoded ("+" is a space);
// a repeated name keeps its last value.
std::map<std::string, std::string> decode_query(std::string_view target);

// Everything a route is handed.
struct RouteInput {
  App& app;
  const Request& request;
  const json::Value& body;  // a POST's body parsed as JSON; an empty object for GET and raw bodies
  const std::string& id;    // the song's id on a song path; empty elsewhere
  std::string_view action;  // the action of a song path ("" for the song itself); empty elsewhere
};

}  // namespace tunewick::daemon::api
