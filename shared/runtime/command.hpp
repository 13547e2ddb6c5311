// Child commands and starting them.
//
// A `Command` is a program, its arguments, an optional working folder and a
// list of changes to the program's own environment. `spawn` starts it with the
// standard streams each piped, inherited or tied to the null device, and
// optionally as the leader of a process group of its own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/error.hpp"

namespace tunewick::runtime {

struct Command {
  std::string program;  // a path, or a name looked up on PATH
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  // Changes over the program's own environment, applied in order; a later
  // change to the same name wins. nullopt removes the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Command& remove_env(std::string name) {
    env.emplace_back(std::move(name), std::nullopt);
    return *this;
  }

  // The value `name` will have in the child, nullopt when unset there.
  std::optional<std::string> env_value(const std::string& name) const;
  // The child's whole environment as "NAME=value" entries.
  std::vector<std::string> environment() const;
};

enum class Stream { inherit, pipe, null };

struct Stdio {
  Stream in = Stream::inherit;
  Stream out = Stream::inherit;
  Stream err = Stream::inherit;
  // Make the child the leader of a new process group (its id is the child's
  // pid), so the whole group can be signalled at once.
  bool new_process_group = false;
};

// A started child. The pipe ends that were asked for are open, close-on-exec
// descriptors owned by the caller; the others are -1.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts the command. A failure to start (a program that does not exist, a
// working folder that cannot be entered) is the operating system's error.
Result<Child> spawn(const Command& command, const Stdio& stdio);

// Ignores SIGPIPE for the whole program, once: a write to a child whose end
// of a pipe is gone must fail with EPIPE, not end the program.
void ignore_sigpipe();

}  // namespace tunewick::runtime
