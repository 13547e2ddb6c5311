// The result of an in-process command (hardware, update, download, setup) on
// standard output: written whole and flushed, a failed write being the
// command's error rather than a silent loss.
#pragma once

#include <string_view>

#include "shared/error.hpp"

namespace tunewick {

// "Cannot write to standard output" with the system's error when the text
// cannot be written and flushed.
Status write_stdout(std::string_view text);

}  // namespace tunewick
