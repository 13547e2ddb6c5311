// The service's log: lines on standard error.
//
// Many threads log at once (the request threads, the engine's readers, the
// queue), so each line goes out in a single write and lines never mix.
#pragma once

#include <string_view>

namespace tunewick::daemon {

// Writes `line` and a line feed to standard error in one write.
void log_line(std::string_view line);

}  // namespace tunewick::daemon
