#include "tunewick/daemon/engine.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "tunewick/daemon/log_line.hpp"

namespace tunewick::daemon {
namespace {

constexpr const char* kUnavailable = "Model executor is unavailable; restart the service";
constexpr const char* kInterrupted = "Model executor request interrupted";
// Without its line feed, which write_line adds.
constexpr std::string_view kShutdownLine = "{\"version\":1,\"request\":0,\"op\":\"shutdown\"}";

// The command that starts the model worker, not yet started: the profile's
// interpreter running module tunewick.engine in UTF-8 mode. It does not fail;
// a missing interpreter shows only when the command is started.
runtime::Command python_engine(runtime::Profile profile) {
  runtime::Command command = profile.command();
  command.arg("-m").arg("tunewick.engine");
  command.set_env("PYTHONUTF8", "1");
  command.set_env("PYTHONIOENCODING", "utf-8");
  return command;
}

// A reply channel of capacity one. The reader sends at most one reply; closing
// it without one wakes the caller with nothing.
class ReplySlot {
 public:
  void send(json::Value reply) TW_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    reply_ = std::move(reply);
    done_ = true;
    ready_.notify_one();
  }
  // Closes it without a reply, with the reason when one is known.
  void close(std::optional<std::string> why = std::nullopt) TW_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!done_) why_ = std::move(why);
    done_ = true;
    ready_.notify_one();
  }
  // Why it closed without a reply, when that was told.
  std::optional<std::string> why() TW_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return why_;
  }
  // The reply; nullopt when the channel closed without one. With a `wait`,
  // false when none came in that time.
  bool receive(std::optional<json::Value>& out, std::chrono::milliseconds wait) TW_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (wait.count() == 0) {
      while (!done_) ready_.wait(mutex_);
    } else {
      const auto until = std::chrono::steady_clock::now() + wait;
      while (!done_) {
        if (ready_.wait_until(mutex_, until) == std::cv_status::timeout && !done_) return false;
      }
    }
    out = std::move(reply_);
    return true;
  }

 private:
  Mutex mutex_;
  std::condition_variable_any ready_;
  std::optional<json::Value> reply_ TW_GUARDED_BY(mutex_);
  std::optional<std::string> why_ TW_GUARDED_BY(mutex_);
  bool done_ TW_GUARDED_BY(mutex_) = false;
};

Status write_line(int fd, std::string_view text) {
  if (fd < 0) return fail_errno(EPIPE);
  // One line is the text and its line feed, in as few writes as the pipe takes.
  struct iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {const_cast<char*>("\n"), 1}};
  int count = 2;
  struct iovec* next = parts;
  while (count > 0) {
    ssize_t n = ::writev(fd, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return {};
}

// Reads the worker's output a line at a time, never holding more than one
// line of kMaxLine + 1 bytes, so a line without an end cannot exhaust memory.
// A worker that the handle ended need not have closed its output (a frozen
// process is not gone until it thaws, and a process outside its group may
// hold the pipe): `wake` becoming readable ends the reading as the end of
// output would.
class LineReader {
 public:
  LineReader(int fd, int wake) : fd_(fd), wake_(wake), buffer_(64 * 1024) {}

  // The next line without its line feed; nullopt at the end of output, or
  // once woken.
  Result<std::optional<std::string>> next() {
    std::string line;
    for (;;) {
      if (pos_ == len_) {
        struct pollfd ends[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(ends, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return fail_errno(errno);
        }
        if (ends[1].revents != 0) return std::optional<std::string>();
        ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail_errno(errno);
        }
        if (n == 0) {
          // A final line without a line feed still counts as a line.
          if (line.empty()) return std::optional<std::string>();
          return std::optional<std::string>(std::move(line));
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      const char* start = buffer_.data() + pos_;
      const char* end = buffer_.data() + len_;
      const char* newline = static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(end - start)));
      const char* stop = newline ? newline + 1 : end;
      // Counted with its line feed, a line may be kMaxLine bytes at most.
      if (line.size() + static_cast<std::size_t>(stop - start) > kMaxLine) {
        return fail("Model executor message exceeds 4 MiB");
      }
      line.append(start, newline ? newline : end);
      pos_ = static_cast<std::size_t>(stop - buffer_.data());
      if (newline) return std::optional<std::string>(std::move(line));
    }
  }

 private:
  int fd_;
  int wake_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Whole seconds for a message; deadlines are whole seconds or tests' fractions of one.
std::string seconds_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return fmt::format("{}", wait.count() / 1000);
  return fmt::format("{:.1f}", static_cast<double>(wait.count()) / 1000.0);
}

}  // namespace

Deadline Deadline::of(std::string_view op) {
  using std::chrono::seconds;
  if (op == "initialize" || op == "profile") return {};
  if (op == "pcm") return {seconds(15), false};
  if (op == "cover" || op == "cover_check") return {seconds(120), false};
  if (op == "export" || op == "listening_mix") return {seconds(300), false};
  if (op == "upload") return {seconds(600), false};
  if (op == "score") return {seconds(3600), false};
  return {seconds(90), true};
}

int system_code_of(const json::Value& value) {
  // Numbers the system could have given: positive, and far below any bound
  // of an int.
  const std::optional<std::int64_t> code = value.is_integer() ? value.as_i64() : std::nullopt;
  return code && *code > 0 && *code < 4096 ? static_cast<int>(*code) : 0;
}

Error worker_error(std::string message, bool invalid, int system_code) {
  // The worker's replies name no kind besides "execution", so its one
  // refusal that means "not now" is told by its words, here at the edge
  // where they become a type.
  ErrorKind kind = ErrorKind::none;
  if (invalid) kind = message.starts_with("Models are not ready") ? ErrorKind::not_ready : ErrorKind::invalid;
  // The system's own number, as the kind of a system error of this side.
  if (!invalid && system_code > 0) kind = Error::system(system_code).kind();
  Error error = Error::typed(ExecutionError(message, invalid), message);
  return std::move(error).with_kind(kind);
}

struct Engine::Shared {
  Shared() : wake(::eventfd(0, EFD_CLOEXEC)) {}
  ~Shared() {
    if (wake >= 0) ::close(wake);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Written once the handle has ended the worker: the reader stops there.
  const int wake;
  Mutex table_mutex;
  std::map<std::uint64_t, std::shared_ptr<ReplySlot>> table TW_GUARDED_BY(table_mutex);
  // Why the handle ended the worker itself, when it did: the loss is
  // reported with this rather than with the end of its output.
  std::optional<std::string> ended_by TW_GUARDED_BY(table_mutex);
  // Why nothing is asked of the worker now, while it is held (Engine::hold).
  std::optional<std::string> held TW_GUARDED_BY(table_mutex);
  std::atomic<bool> alive{true};
  // When the last line came, as a steady clock count: a worker that says
  // nothing for long while it runs songs is asked whether it still answers.
  std::atomic<std::chrono::steady_clock::rep> heard{std::chrono::steady_clock::now().time_since_epoch().count()};
  FactHandler on_fact;

  // Routes every line of the worker until its output ends or breaks the
  // protocol, or the handle ends the worker; then fails every waiting call
  // and reports the disconnection.
  void read_loop(int fd) {
    LineReader reader(fd, wake);
    Error ended("Model executor disconnected");
    for (;;) {
      auto line = reader.next();
      if (!line) {
        ended = line.error();
        break;
      }
      if (!*line) break;
      heard = std::chrono::steady_clock::now().time_since_epoch().count();
      auto message = json::parse(**line);
      if (!message) {
        ended = message.error();
        break;
      }
      const json::Value& version = (*message)["version"];
      if (!message->is_object() || !version.is_integer() || version.as_u64() != 1u) {
        ended = Error("Incompatible model executor protocol");
        break;
      }
      if (auto request = (*message)["request"].as_u64()) {
        std::shared_ptr<ReplySlot> slot;
        {
          MutexLock lock(table_mutex);
          auto it = table.find(*request);
          if (it != table.end()) {
            slot = std::move(it->second);
            table.erase(it);
          }
        }
        // Nobody waits for this number any longer (or never did): drop it.
        if (slot) slot->send(std::move(*message));
        continue;
      }
      on_fact(std::move(*message));
    }

    // Later calls fail at once; calls already waiting wake with nothing.
    alive = false;
    std::string reason = ended.message();
    {
      MutexLock lock(table_mutex);
      // The callers learn why the worker went, when the handle ended it.
      for (auto& [number, slot] : table) slot->close(ended_by);
      table.clear();
      if (ended_by) reason = *ended_by;
    }
    json::Value fact = json::Value::object();
    fact.set("kind", "disconnected");
    fact.set("error", reason);
    on_fact(std::move(fact));
    ::close(fd);
  }
};

Engine::Engine(pid_t pid, int in, std::shared_ptr<Shared> shared)
    : pid_(pid), shared_(std::move(shared)), stdin_fd_(in) {}

Engine::~Engine() { shutdown(); }

Result<std::unique_ptr<Engine>> Engine::spawn(runtime::Profile profile, const std::vector<std::string>& arguments,
                                              const Environment& environment, FactHandler on_fact) {
  return start(python_engine(profile), arguments, environment, std::move(on_fact));
}

Result<std::unique_ptr<Engine>> Engine::start(runtime::Command command, const std::vector<std::string>& arguments,
                                              const Environment& environment, FactHandler on_fact) {
  runtime::ignore_sigpipe();
  for (const auto& [name, value] : environment) command.set_env(name, value);
  // Set after the caller's pairs so that it always wins: the worker ends
  // itself when this process is gone.
  command.set_env("TUNEWICK_SUPERVISOR_PID", std::to_string(::getpid()));
  for (const auto& a : arguments) command.arg(a);

  auto shared = std::make_shared<Shared>();
  if (shared->wake < 0) return fail(Error::system(errno).context("Cannot start model executor"));

  runtime::Stdio stdio;
  stdio.in = runtime::Stream::pipe;
  stdio.out = runtime::Stream::pipe;
  stdio.err = runtime::Stream::inherit;
  stdio.new_process_group = true;
  auto child = runtime::spawn(command, stdio);
  if (!child) return fail(std::move(child.error()).context("Cannot start model executor; set TUNEWICK_PYTHON"));

  shared->on_fact = std::move(on_fact);
  // Detached: it ends by itself when the worker's output ends or the handle
  // ends the worker, and holds only what it shares with the handle, so the
  // handle may go first.
  int out = child->out;
  std::thread([shared, out] { shared->read_loop(out); }).detach();
  return std::unique_ptr<Engine>(new Engine(child->pid, child->in, std::move(shared)));
}

Result<json::Value> Engine::call(std::string_view op, json::Value data) {
  return call(op, std::move(data), Deadline::of(op));
}

Result<json::Value> Engine::call(std::string_view op, json::Value data, Deadline deadline) {
  if (!shared_->alive) return fail(ErrorKind::not_ready, kUnavailable);
  const std::uint64_t number = counter_.fetch_add(1);

  json::Value request = json::Value::object();
  request.set("version", 1);
  request.set("request", static_cast<unsigned long long>(number));
  request.set("op", op);
  request.set("data", std::move(data));
  const std::string text = request.dump();
  if (text.size() > kMaxLine - 1) return fail("Engine request exceeds 4 MiB");

  auto slot = std::make_shared<ReplySlot>();
  {
    MutexLock lock(shared_->table_mutex);
    // Tested again under the lock: the reader clears the table under it after
    // clearing the flag, so a call registered here is always woken.
    if (!shared_->alive) return fail(ErrorKind::not_ready, kUnavailable);
    // A worker the handle ended is asked nothing more, whether or not it is
    // gone yet; nor is a held one: it would only pile up requests.
    if (shared_->ended_by) return fail(ErrorKind::not_ready, *shared_->ended_by);
    if (shared_->held) return fail(ErrorKind::not_ready, *shared_->held);
    shared_->table[number] = slot;
  }
  // Counted while it waits: the watch leaves the reading thread to this
  // call's own deadline.
  struct InlineCount {
    std::atomic<int>* count;
    explicit InlineCount(std::atomic<int>* c) : count(c) {
      if (count) ++*count;
    }
    ~InlineCount() {
      if (count) --*count;
    }
  } counted(deadline.stuck_after ? &inline_calls_ : nullptr);
  auto forget = [this, number] {
    MutexLock lock(shared_->table_mutex);
    shared_->table.erase(number);
  };

  Status written;
  {
    MutexLock lock(stdin_mutex_);
    written = write_line(stdin_fd_, text);
  }
  if (!written) {
    forget();
    return fail(written.error());
  }

  std::optional<json::Value> reply;
  const bool answered = slot->receive(reply, deadline.wait);
  forget();
  if (!answered) {
    // A late reply finds no one waiting and is dropped.
    std::string late = fmt::format("The model worker did not answer {} within {} s", op, seconds_text(deadline.wait));
    if (deadline.stuck_after) end_lost(late + "; it is being ended");
    return fail(ErrorKind::timeout, std::move(late));
  }
  if (!reply) {
    if (auto why = slot->why()) return fail(ErrorKind::not_ready, std::move(*why));
    return fail(Error("the reply channel closed without a reply").context(kInterrupted));
  }

  if (const std::string* error = (*reply)["error"].as_string()) {
    const std::string* type = (*reply)["error_type"].as_string();
    return fail(worker_error(*error, !(type && *type == "execution"), system_code_of((*reply)["errno"])));
  }
  if (json::Value* result = reply->find("result")) return std::move(*result);
  return json::Value();
}

void Engine::shutdown() { end(true, grace_.load()); }

void Engine::terminate() { end(false, std::chrono::milliseconds(0)); }

std::chrono::steady_clock::duration Engine::silent_for() const {
  const std::chrono::steady_clock::time_point last{std::chrono::steady_clock::duration(shared_->heard.load())};
  return std::chrono::steady_clock::now() - last;
}

bool Engine::stopped() const {
  // The state is the first field after the command's closing parenthesis
  // (the command itself may hold spaces and parentheses).
  std::FILE* file = std::fopen(fmt::format("/proc/{}/stat", pid_).c_str(), "re");
  if (!file) return false;
  char buffer[512];
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  const std::string_view text(buffer, n);
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state == 'T' || state == 't';
}

void Engine::hold(std::string reason) {
  MutexLock lock(shared_->table_mutex);
  shared_->held = reason;
  for (auto& [number, slot] : shared_->table) slot->close(reason);
  // Their late replies, once it goes on, find no one waiting and are dropped.
  shared_->table.clear();
}

void Engine::release() {
  MutexLock lock(shared_->table_mutex);
  shared_->held.reset();
}

void Engine::end_lost(std::string reason) {
  {
    MutexLock lock(shared_->table_mutex);
    if (!shared_->ended_by) shared_->ended_by = reason;
    // The calls that wait end now: the kill below may not land for long (a
    // frozen process dies only once it thaws).
    for (auto& [number, slot] : shared_->table) slot->close(shared_->ended_by);
    shared_->table.clear();
  }
  log_line(reason);
  // The reader reports the loss now rather than when the output ends,
  // which may be never while a process outside the group holds it.
  const std::uint64_t one = 1;
  (void)!::write(shared_->wake, &one, sizeof one);
  kill();
}

void Engine::kill() {
  MutexLock lock(child_mutex_);
  // Once reaped, the number may name a stranger's group: the worker is gone anyway.
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

bool Engine::alive() const { return shared_->alive; }

bool Engine::exited() const {
  if (gone_) return true;
  // Not reaped: while the worker is an unreaped zombie its pid cannot name
  // anyone else. No such child any more means that someone reaped it.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid_;
}

bool Engine::exits_within(std::chrono::milliseconds wait) const {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!exited()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void Engine::end(bool polite, std::chrono::milliseconds grace) {
  if (stopping_.exchange(true)) return;
  if (polite) {
    MutexLock lock(stdin_mutex_);
    // Ignored on failure: a worker that is already gone needs no telling.
    (void)write_line(stdin_fd_, kShutdownLine);
  }

  MutexLock lock(child_mutex_);
  // Watch for the exit without reaping: while the worker is an unreaped
  // zombie its pid, and so its group id, cannot be handed to anyone else, and
  // the group signals below cannot reach a stranger.
  auto exited = [this] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  };
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!exited() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Whether it exited or not, end everything it left in its group.
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  gone_ = true;

  MutexLock in_lock(stdin_mutex_);
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

Status EngineSlot::set(std::unique_ptr<Engine> engine) {
  {
    MutexLock lock(mutex_);
    if (!engine_) {
      engine_ = std::move(engine);
      return {};
    }
  }
  engine->shutdown();
  return fail("Engine already set");
}

std::shared_ptr<Engine> EngineSlot::replace(std::unique_ptr<Engine> engine) {
  std::shared_ptr<Engine> next(std::move(engine));
  MutexLock lock(mutex_);
  std::swap(engine_, next);
  return next;
}

std::shared_ptr<Engine> EngineSlot::find() const {
  MutexLock lock(mutex_);
  return engine_;
}

std::shared_ptr<Engine> EngineSlot::get() const {
  std::shared_ptr<Engine> engine = find();
  if (!engine) {
    // A fault of the program itself, not of its input: carrying on would
    // act on a worker that does not exist.
    std::fputs("engine initialized before HTTP admission\n", stderr);
    std::abort();
  }
  return engine;
}

}  // namespace tunewick::daemon
