// Child commands and starting them.
//
// A `Command` is a program, its arguments, an optional working folder and a
// list of changes to the program's own environment. `spawn` starts it with the
// standard streams each piped, inherited or tied to the null device, and
// optionally as the leader of a process group of its own.
//
// On top of that: `run` shows a short-lived program's output line by line
// while it runs, `capture` collects a program's output for a check, and
// `host_environment` / `isolate` clean what a child inherits: the leftovers of
// an AppImage this program may have been started from, and the Python
// settings of the user's shell that would make a managed interpreter load the
// wrong packages.
//
// It sits in shared/ itself, below the managed environments (runtime/) and
// the hardware probe that both start programs through it. Its names keep the
// namespace `runtime` they were written in: a namespace `command` would be
// hidden by the many variables of that name that hold a Command.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// `file` ties the stream to an open descriptor of the caller (`Stdio::files`).
enum class Stream { inherit, pipe, null, file };

struct Stdio {
  Stream in = Stream::inherit;
  Stream out = Stream::inherit;
  Stream err = Stream::inherit;
  // The descriptors of the streams marked `file`, by stream number.
  int files[3] = {-1, -1, -1};
  // Make the child the leader of a new process group (its id is the child's
  // pid), so the whole group can be signalled at once.
  bool new_process_group = false;
  // Start the child in a session of its own, without a controlling terminal,
  // so that no signal from this program's terminal reaches it.
  bool new_session = false;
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

// How a child ended, as waitpid reported it.
struct ExitStatus {
  int raw = 0;
  bool success() const;
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string describe() const;
};

// Waits for the child to end (retrying on EINTR).
Result<ExitStatus> wait(pid_t pid);

// How the child ended when it has, without waiting; none while it runs.
Result<std::optional<ExitStatus>> try_wait(pid_t pid);

// Called with each output line of a child, without its line ending.
using LineCallback = std::function<void(const std::string& line)>;

// Runs the command to its end with standard input from the null device and
// every line of its standard output and standard error passed to `on_line` on
// the calling thread, as the lines arrive. A line that is not valid UTF-8 is
// passed with replacement characters; reading always goes on to the end of
// both streams, so the child is never left blocked on a full pipe.
// Fails with "Could not start the requested program" over the system's error
// when it cannot start, and with "Command failed (<status>). See the output
// above; retry after fixing the reported error." when it does not exit with 0.
Status run(Command command, const LineCallback& on_line);

// Removes the leftovers of an AppImage (APPDIR and its companions, and every
// path-list component under the AppImage's folder) from the child's
// environment. The program's own environment is never changed.
void host_environment(Command& command);

// host_environment, then the Python variables that would point a managed
// interpreter elsewhere are removed and UTF-8 mode is set.
void isolate(Command& command);

// Prepares a command to run without a console window of its own; on Linux
// that is host_environment alone.
void quiet_console(Command& command);

struct CaptureOptions {
  // Bytes written to the child's standard input, which is then closed; without
  // it standard input is the null device.
  std::optional<std::string> input;
  bool keep_stdout = true;  // false: standard output goes to the null device
  bool keep_stderr = true;  // false: standard error goes to the null device
  // When set, a child still running after this long is killed with its whole
  // process group, and the capture fails with "timed out".
  std::optional<std::chrono::milliseconds> limit;
};

struct Captured {
  ExitStatus status;
  std::string out;  // raw bytes
  std::string err;  // raw bytes
};

// Runs the command to its end and collects its output. Only a failure to
// start, to feed its input or to wait is an error; any exit status is a result.
Result<Captured> capture(const Command& command, const CaptureOptions& options = {});

}  // namespace tunewick::runtime
