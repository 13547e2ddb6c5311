/*
 * Pushes the text through stdio and flushes at once, because buffered bytes could otherwise fail
 * only at exit.
 */
#include "tunewick/standard_output.hpp"

#include <cerrno>
#include <cstdio>

namespace tunewick {

Status write_stdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return fail(Error::system(errno).context("Cannot write to standard output"));
  }
  return {};
}

}  // namespace tunewick
