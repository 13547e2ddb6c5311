/*
 * Starts child processes with posix_spawnp and gives the caller the parent's ends of their pipes.
 * spawn records the child's descriptor, folder and signal setup first, then builds the arguments
 * and environment, launches, and moves the parent's ends into the Child. Command's two lookups
 * follow one rule: a later setting overrides an earlier one, and any setting overrides the
 * inherited variable.
 */
#include "shared/runtime/command.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <mutex>

extern char** environ;

namespace tunewick::runtime {
namespace {

// Resetting to -1 makes a second call harmless; Pipe's destructor relies on -1 for streams that
// got no pipe.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends of a pipe, close-on-exec, so that no other child inherits them.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

}  // namespace

std::optional<std::string> Command::env_value(const std::string& name) const {
  // Walks backwards so that the last setting wins, as in environment(). A setting without a value
  // means unset and returns nullopt at once, even when this process has the variable.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  if (const char* v = ::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

std::vector<std::string> Command::environment() const {
  std::vector<std::pair<std::string, std::optional<std::string>>> vars;
  auto put = [&vars](const std::string& name, const std::optional<std::string>& value) {
    for (auto& v : vars) {
      if (v.first == name) {
        v.second = value;
        return;
      }
    }
    vars.emplace_back(name, value);
  };
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    // Splits at the first equals sign, so "A=b=c" becomes the name A with the value "b=c".
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    put(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& [name, value] : env) put(name, value);

  std::vector<std::string> out;
  for (const auto& [name, value] : vars) {
    // A variable without a value is left out, while one set to an empty string stays as "NAME=".
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

Result<Child> spawn(const Command& command, const Stdio& stdio) {
  Pipe pipes[3];
  const Stream modes[3] = {stdio.in, stdio.out, stdio.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stream::pipe) continue;
    int fds[2];
    // Returning here closes any pipes made in earlier rounds, through their destructors.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::system(errno).context("Cannot create a pipe"));
    pipes[i].read = fds[0];
    pipes[i].write = fds[1];
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);

  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stream::pipe) {
      // dup2 onto 0/1/2 clears close-on-exec for the child's copy only.
      int child_end = i == 0 ? pipes[i].read : pipes[i].write;
      posix_spawn_file_actions_adddup2(&actions, child_end, i);
    } else if (modes[i] == Stream::null) {
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (stdio.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group whose id is its pid, so a signal to the
    // group also reaches descendants that stay in it.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  // The child starts with no signals blocked and the usual dispositions, even
  // when this program ignores SIGPIPE or blocks signals in some thread.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<std::string> args;
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must be complete before this loop and unchanged
  // until the launch; env and envp are tied in the same way.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = command.environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return fail(Error::system(rc));

  Child child;
  child.pid = pid;
  // Swapping the parent's end out keeps the destructor from closing it. The child's ends stay
  // behind and are closed on return; without that, a reader of the child's output would never see
  // end of file.
  if (modes[0] == Stream::pipe) std::swap(child.in, pipes[0].write);
  if (modes[1] == Stream::pipe) std::swap(child.out, pipes[1].read);
  if (modes[2] == Stream::pipe) std::swap(child.err, pipes[2].read);
  return child;
}

// With SIGPIPE ignored, writing to a pipe whose reader is gone fails with EPIPE instead of ending
// this process.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace tunewick::runtime
