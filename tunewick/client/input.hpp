// The files a command reads its inputs from: lyrics, descriptions, plans and
// scores, named on the command line or piped into standard input.
//
// An input is read only as far as its content may reach: a file that holds
// more is refused by its name before it fills the memory (`/dev/zero` is a
// file too). A read that waits (a FIFO nobody writes yet, a terminal) ends
// on Ctrl-C with the interruption error; opening a FIFO does not wait.
// No state; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "shared/error.hpp"

namespace tunewick::client {

// The most bytes an input of one kind may hold, and what it holds.
struct InputLimit {
  std::size_t bytes;
  std::string_view holds;  // as the refusal names it
};

// Lyrics and descriptions: 4096 characters together, of up to four bytes.
inline constexpr InputLimit kTextInput{4 * 4096, "lyrics or a description"};
// A score to follow: the size the studio page imports.
inline constexpr InputLimit kScoreInput{2'000'000, "a score"};
// A plan file: six short fields and a few comments.
inline constexpr InputLimit kPlanInput{64 * 1024, "a plan"};

// The bytes of the file at `path` (a file named "-" too). Its errors carry
// "Cannot read <path>"; a file larger than the limit fails with "<path> is
// larger than <n> bytes, more than <holds> can take".
Result<std::string> read_input_file(const std::string& path, InputLimit limit);

// The bytes of standard input; beyond the limit "Standard input is larger
// than …". Its read errors are the system's, without context.
Result<std::string> read_standard_input(InputLimit limit);

}  // namespace tunewick::client
