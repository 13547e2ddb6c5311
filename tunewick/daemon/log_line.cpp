/*
 * Copies each message so its line feed travels in the same fwrite call.
 */
#include "tunewick/daemon/log_line.hpp"

#include <cstdio>
#include <string>

namespace tunewick::daemon {

void log_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace tunewick::daemon
