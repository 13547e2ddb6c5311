// The routes of the library's documents: the song history, the saved
// prompts, the workspaces and playlists, and recordings uploaded into it.
#pragma once

#include <string>

#include "shared/error.hpp"
#include "tunewick/daemon/reply.hpp"
#include "tunewick/daemon/request.hpp"

namespace tunewick::daemon::api {

// GET /api/sessions?q=&offset=&workspace=&playlist=&sort=&source=: a page of the history.
Result<Reply> history(const RouteInput& in);
// GET /api/prompts: the saved prompts.
Result<Reply> prompts(const RouteInput& in);
// POST /api/prompts: a prompt action, answered with the saved prompts.
Result<Reply> change_prompts(const RouteInput& in);
// GET /api/library: the workspaces and playlists.
Result<Reply> collections(const RouteInput& in);
// POST /api/library: a library action, answered with the workspaces and playlists.
Result<Reply> change_collections(const RouteInput& in);
// POST /api/library/upload: the raw body, a recording named by X-Filename,
// stored as a finished song in the X-Workspace workspace.
Result<Reply> upload(const RouteInput& in);

// The name an upload is stored under: the X-Filename header when it is
// visible ASCII, else "song"; percent-decoded, valid UTF-8, reduced to its
// last path component. ".", ".." and a name holding NUL are refused.
Result<std::string> upload_name(const std::string* header);

}  // namespace tunewick::daemon::api
