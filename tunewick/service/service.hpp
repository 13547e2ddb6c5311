// Small helpers of the service program shared by its commands.
#pragma once

#include "shared/runtime/profile.hpp"

namespace tunewick::service {

// The command that starts the model worker, not yet started: the profile's
// interpreter running module tunewick.engine in UTF-8 mode. It does not fail;
// a missing interpreter shows only when the command is started.
runtime::Command python_engine(runtime::Profile profile);

}  // namespace tunewick::service
