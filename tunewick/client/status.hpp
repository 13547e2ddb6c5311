// The commands that look at or steer the resident service itself: `ps`
// (status, never starting a service), `service start` (a background service,
// awaited until its models are ready), `service stop` (shut down, awaited
// until its port is closed) and `sheetsage2` (the transcription add-on).
#pragma once

#include "shared/error.hpp"
#include "tunewick/client/client.hpp"

namespace tunewick::client {

Status ps(Client& client);
Status service_start(Client& client);
Status service_stop(Client& client);
Status sheetsage2(Client& client);

}  // namespace tunewick::client
