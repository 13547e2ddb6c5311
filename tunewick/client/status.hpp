// The commands that look at or steer the resident service itself: `ps`
// (status, never starting a service), `service start` (a background service,
// awaited until its models are ready), `service stop` (shut down, awaited
// until its port is closed) and `sheetsage2` (the transcription add-on).
#pragma once

#include <string_view>

#include "shared/error.hpp"
#include "tunewick/client/client.hpp"

namespace tunewick::client {

Status ps(Client& client);
Status service_start(Client& client);
Status service_stop(Client& client);
Status sheetsage2(Client& client);

// How to install the transcription add-on, for the commands that need it.
std::string_view sheetsage_help();

}  // namespace tunewick::client
