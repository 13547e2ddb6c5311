/*
 * Starts child processes and collects their output and exit status. `spawn` does the starting, and
 * two functions build on it: `run` hands output lines to a callback as they arrive, through one
 * reader thread per pipe and a shared channel, while `capture` gathers the output in memory on the
 * calling thread with poll, with optional input and time limit. Whoever calls `spawn` takes over
 * the parent's pipe ends and the pid, and has to close the former and reap the latter with `wait`
 * or `try_wait`. Environment changes are stored in the Command and take effect when `spawn` builds
 * the child's list; this program's own environment is only read.
 */
#include "shared/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "shared/text.hpp"
#include "shared/thread_safety.hpp"

extern char** environ;

namespace tunewick::runtime {
namespace {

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

// Searched from the back because the last entry for a name wins, as in environment(). An entry
// without a value means removed, and is returned as such instead of falling through to this
// program's variable.
std::optional<std::string> Command::env_value(const std::string& name) const {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  if (const char* v = ::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

// Starts from this program's variables and applies `env` in order, so a later entry replaces an
// earlier one. Removed names stay in `vars` without a value and are left out at the end: with A=1
// inherited, setting A to 2 and then removing it yields no A.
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
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    put(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& [name, value] : env) put(name, value);

  std::vector<std::string> out;
  for (const auto& [name, value] : vars) {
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
    // pipe2 sets close-on-exec in the same step, so a child spawned by another thread cannot
    // inherit the ends in between. On failure, the pipes made so far are closed by their
    // destructors.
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
    } else if (modes[i] == Stream::file) {
      posix_spawn_file_actions_adddup2(&actions, stdio.files[i], i);
    }
  }
  // Happens in the child before the program is executed, so a relative program path containing a
  // slash is resolved from `cwd`.
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (stdio.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  // A failed setsid fails the spawn itself.
  if (stdio.new_session) flags |= POSIX_SPAWN_SETSID;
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
  // The list must be complete before pointers into it are taken below, because growing the vector
  // could move the strings and leave argv dangling. Both string lists also have to outlive the
  // spawn call.
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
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
  // posix_spawnp returns the error number itself, so errno is not consulted. The actions and
  // attributes are destroyed before this test to cover both outcomes.
  if (rc != 0) return fail(Error::system(rc));

  Child child;
  child.pid = pid;
  // The swap takes the parent's end out of the Pipe, so its destructor does not close it. The
  // child's end stays behind and is closed on return; if the parent kept a write end of the output
  // pipes open, it would never read their end.
  if (modes[0] == Stream::pipe) std::swap(child.in, pipes[0].write);
  if (modes[1] == Stream::pipe) std::swap(child.out, pipes[1].read);
  if (modes[2] == Stream::pipe) std::swap(child.err, pipes[2].read);
  return child;
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

// Decodes the raw wait status: on Linux 256 reads as "exit status: 1", and 9 as "signal: 9
// (SIGKILL)".
std::string ExitStatus::describe() const {
  if (WIFEXITED(raw)) return fmt::format("exit status: {}", WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    int sig = WTERMSIG(raw);
    const char* abbrev = sigabbrev_np(sig);
    std::string text = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(raw)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {}", raw);
}

Result<ExitStatus> wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  return ExitStatus{status};
}

Result<std::optional<ExitStatus>> try_wait(pid_t pid) {
  int status = 0;
  pid_t done;
  while ((done = ::waitpid(pid, &status, WNOHANG)) < 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  // waitpid returns 0 under WNOHANG while the child is still running, which is reported as an
  // empty value. Once a status has been returned the child is reaped, and its pid must not be
  // waited for again.
  if (done == 0) return std::optional<ExitStatus>();
  return std::optional<ExitStatus>(ExitStatus{status});
}

namespace {

// An unbounded channel of lines with any number of senders; receiving ends
// when every sender is gone and nothing is left.
class LineChannel {
 public:
  explicit LineChannel(int senders) : senders_(senders) {}

  void send(std::string line) TW_EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      lines_.push_back(std::move(line));
    }
    ready_.notify_one();
  }
  void drop_sender() TW_EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      --senders_;
    }
    // A receiver may be asleep on an empty queue when the last sender leaves. Without this wake-up
    // it would not see that the count reached zero, and would wait forever.
    ready_.notify_one();
  }
  std::optional<std::string> receive() TW_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (lines_.empty() && senders_ != 0) ready_.wait(mutex_);
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  Mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::string> lines_ TW_GUARDED_BY(mutex_);
  int senders_ TW_GUARDED_BY(mutex_);
};

void send_line(LineChannel& channel, std::string& pending) {
  if (!pending.empty() && pending.back() == '\r') pending.pop_back();
  channel.send(text::lossy_utf8(pending));
  pending.clear();
}

// Reads one pipe to its end, a line at a time; owns and closes the pipe.
void read_lines(int fd, std::shared_ptr<LineChannel> channel) {
  char buffer[8192];
  std::string pending;
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    for (;;) {
      auto newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, newline));
      send_line(*channel, pending);
      chunk.remove_prefix(newline + 1);
    }
  }
  // Output that ends without a newline still yields its last line.
  if (!pending.empty()) send_line(*channel, pending);
  ::close(fd);
  channel->drop_sender();
}

// The character after the folder must be a slash: "/opt/app/lib" lies under "/opt/app",
// "/opt/apple" does not.
bool under(std::string_view component, std::string_view folder) {
  if (component == folder) return true;
  return component.size() > folder.size() && component.substr(0, folder.size()) == folder &&
         component[folder.size()] == '/';
}

}  // namespace

// Reads both pipes at the same time, because a child blocked on a full error pipe would never
// finish its output. Each reader thread owns its descriptor and a share of the channel, which lets
// the threads be detached. The callback runs on the calling thread; the child is waited for only
// after both pipes have ended, so a helper that keeps one open also delays the return.
Status run(Command command, const LineCallback& on_line) {
  quiet_console(command);
  auto started = spawn(command, Stdio{.in = Stream::null, .out = Stream::pipe, .err = Stream::pipe});
  if (!started) return fail(std::move(started.error()).context("Could not start the requested program"));
  Child child = *started;
  if (child.out < 0) return fail("Missing setup stdout");
  if (child.err < 0) return fail("Missing setup stderr");

  auto channel = std::make_shared<LineChannel>(2);
  int fds[2] = {child.out, child.err};
  for (int i = 0; i < 2; ++i) {
    try {
      std::thread(read_lines, fds[i], channel).detach();
    } catch (const std::system_error& e) {
      // Without a reader the child could block on a full pipe forever: end it
      // rather than leave it running unobserved.
      for (int j = i; j < 2; ++j) ::close(fds[j]);
      // Stands in for the readers that were not started. If the second thread fails, i is 1: one
      // descriptor is closed and one sender dropped here, and the first reader still does both for
      // its own pipe. With the wrong count the drain below would not end.
      for (int j = i; j < 2; ++j) channel->drop_sender();
      ::kill(child.pid, SIGKILL);
      while (channel->receive()) {
      }
      (void)wait(child.pid);
      return fail(fmt::format("Could not read the output of the requested program: {}", e.what()));
    }
  }
  while (auto line = channel->receive()) on_line(*line);

  auto status = wait(child.pid);
  if (!status) return fail(std::move(status.error()));
  if (!status->success()) {
    return fail(fmt::format("Command failed ({}). See the output above; retry after fixing the reported error.",
                            status->describe()));
  }
  return {};
}

// Takes the folder named by APPDIR out of the environment the child will get. Each variable is
// split at colons and the parts inside that folder are left out: with APPDIR=/app,
// "/app/lib::/usr/lib" becomes "/usr/lib", and "/app/lib" alone removes the variable. Without a
// usable APPDIR, or when it consists only of slashes, nothing changes.
void host_environment(Command& command) {
  const char* appdir = ::getenv("APPDIR");
  if (!appdir || !*appdir || !text::valid_utf8(appdir)) return;
  std::string folder = appdir;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  if (folder.empty()) return;

  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    std::string_view value = entry.substr(eq + 1);
    if (!text::valid_utf8(name) || !text::valid_utf8(value)) continue;
    if (name == "OWD" || name == "ARGV0" || name == "APPDIR" || name == "APPIMAGE") {
      command.remove_env(name);
      continue;
    }
    bool touched = false;
    std::string kept;
    std::size_t start = 0;
    for (;;) {
      auto colon = value.find(':', start);
      std::string_view component = value.substr(start, colon == std::string_view::npos ? colon : colon - start);
      if (under(component, folder)) {
        touched = true;
      } else if (!component.empty()) {
        if (!kept.empty()) kept += ':';
        kept.append(component);
      }
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    // A value with no part in the folder is left exactly as it was, including empty parts, which
    // the rebuilt `kept` would lose.
    if (!touched) continue;
    if (kept.empty()) {
      command.remove_env(name);
    } else {
      command.set_env(name, kept);
    }
  }
}

void isolate(Command& command) {
  host_environment(command);
  for (const char* name : {"PYTHONHOME", "PYTHONPATH", "VIRTUAL_ENV", "CONDA_PREFIX"}) command.remove_env(name);
  // Keeps packages from the user's own site folder out of the child's import path.
  command.set_env("PYTHONNOUSERSITE", "1");
  command.set_env("PYTHONUTF8", "1");
}

void quiet_console(Command& command) { host_environment(command); }

namespace {

// The pipes of a captured child: its input written as the child takes it,
// its output and errors read as they come, each pipe closed at its end.
class CapturePipes {
 public:
  CapturePipes(Child& child, std::string_view input, Captured& result) : child_(child), input_(input), result_(result) {
    if (child_.in < 0) return;
    ::fcntl(child_.in, F_SETFL, ::fcntl(child_.in, F_GETFL) | O_NONBLOCK);
    // Empty input is closed at once so that the child sees its end. Nonblocking mode is set first
    // because a large write to a child that is itself blocked on its output would otherwise stall
    // both sides.
    if (input_.empty()) close(child_.in);
  }
  CapturePipes(const CapturePipes&) = delete;
  CapturePipes& operator=(const CapturePipes&) = delete;
  ~CapturePipes() {
    for (int* fd : {&child_.in, &child_.out, &child_.err}) close(*fd);
  }

  bool open() const { return child_.in >= 0 || child_.out >= 0 || child_.err >= 0; }

  // Waits up to `wait_ms` (-1: without a limit) and moves what is ready;
  // false when the wait itself failed.
  bool pump(int wait_ms) {
    pollfd fds[3];
    int* owners[3];
    int count = 0;
    for (auto [fd, events] : {std::pair{&child_.in, POLLOUT}, {&child_.out, POLLIN}, {&child_.err, POLLIN}}) {
      if (*fd < 0) continue;
      fds[count] = {*fd, static_cast<short>(events), 0};
      owners[count++] = fd;
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
    // An interrupted wait counts as a success with nothing moved; the caller's loop then works out
    // the remaining time anew.
    if (ready < 0) return errno == EINTR;
    for (int i = 0; i < count; ++i) {
      // Tests for any event, not just the requested one, because poll also reports hang-ups and
      // errors unasked. A hang-up leads to a read that returns 0 and closes the pipe; ignoring it
      // would make the loop spin.
      if (!fds[i].revents) continue;
      if (owners[i] == &child_.in) {
        write_input();
      } else {
        read_into(*owners[i], owners[i] == &child_.out ? result_.out : result_.err);
      }
    }
    return true;
  }

  // Why the input could not all be written, when it could not.
  std::optional<Error>& input_error() { return input_error_; }

 private:
  static void close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void write_input() {
    const ssize_t put = ::write(child_.in, input_.data(), input_.size());
    if (put < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // A child that stops reading early gives EPIPE here. The error is kept for later and the rest
    // of the input dropped, which closes the pipe below while the output is still read to its end.
    if (put < 0) {
      input_error_ = Error::system(errno);
      input_ = {};
    } else {
      input_.remove_prefix(static_cast<std::size_t>(put));
    }
    if (input_.empty()) close(child_.in);
  }

  void read_into(int& fd, std::string& to) {
    const ssize_t got = ::read(fd, buffer_, sizeof buffer_);
    if (got < 0 && errno == EINTR) return;
    if (got <= 0) {
      close(fd);
      return;
    }
    to.append(buffer_, static_cast<std::size_t>(got));
  }

  Child& child_;
  std::string_view input_;
  Captured& result_;
  std::optional<Error> input_error_;
  char buffer_[8192];
};

// How long the next wait of a capture may take: at most a second, so that
// the time limit is looked at again; -1 without a limit; none once it passed.
std::optional<int> wait_before(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  // The cast rounds down, so less than a whole millisecond counts as passed. With 2500 ms left the
  // next wait is 1000, with 300 left it is 300.
  if (left.count() <= 0) return std::nullopt;
  return static_cast<int>(std::min<long long>(left.count(), 1000));
}

}  // namespace

// Feeds the input and collects the output in one loop until each pipe is closed, then reaps the
// child. SIGPIPE is ignored for the whole process first, since a write to a child that has closed
// its input would otherwise end this program. A child that exits with an error still gives a
// result, with that status in it; failures are kept for spawning, waiting, writing the input and
// the time limit.
Result<Captured> capture(const Command& command, const CaptureOptions& options) {
  ignore_sigpipe();
  Stdio stdio;
  stdio.in = options.input ? Stream::pipe : Stream::null;
  stdio.out = options.keep_stdout ? Stream::pipe : Stream::null;
  stdio.err = options.keep_stderr ? Stream::pipe : Stream::null;
  // A time limit ends the whole group, so that a program that started helpers
  // of its own cannot hold the pipes open past it.
  stdio.new_process_group = options.limit.has_value();
  auto started = spawn(command, stdio);
  if (!started) return fail(std::move(started.error()));
  Child child = *started;

  Captured result;
  std::optional<Error> input_error;
  bool timed_out = false;
  {
    CapturePipes pipes(child, options.input ? std::string_view(*options.input) : std::string_view(), result);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (options.limit) deadline = std::chrono::steady_clock::now() + *options.limit;
    while (pipes.open()) {
      const std::optional<int> wait_ms = wait_before(deadline);
      if (!wait_ms) {
        timed_out = true;
        break;
      }
      if (!pipes.pump(*wait_ms)) break;
    }
    input_error = std::move(pipes.input_error());
  }  // every pipe is closed before the child is waited for
  if (timed_out) {
    ::kill(-child.pid, SIGKILL);
    (void)wait(child.pid);
    return fail("timed out");
  }
  auto status = wait(child.pid);
  if (!status) return fail(std::move(status.error()));
  // Looked at only after the wait, so the child is reaped on this path too. It takes precedence
  // over the exit status, even one of success.
  if (input_error) return fail(std::move(*input_error));
  result.status = *status;
  return result;
}

}  // namespace tunewick::runtime
