// The song commands whose logic is the dispatcher's own: `run` (make a song,
// follow it, save it), `pause`, `stop` and `resume` (on a named song or the
// one the service is working on), and `score` (read, transcribe or export a
// song's score).
#pragma once

#include "shared/error.hpp"
#include "tunewick/client/client.hpp"

namespace tunewick::client {

Status run(Client& client);
Status pause(Client& client);
Status stop(Client& client);
Status resume(Client& client);
Status score(Client& client);

}  // namespace tunewick::client
