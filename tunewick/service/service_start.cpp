// Starting the service in the background and waiting until it is ready.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "shared/settings.hpp"
#include "shared/url.hpp"
#include "tunewick/service/service.hpp"
#include "tunewick/service/startup.hpp"
#include "tunewick/terminal/interrupt.hpp"

namespace tunewick::service {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Notes go to standard error, which keeps them out of a command's standard output.
void note(bool quiet, const std::string& line) {
  if (!quiet) std::fprintf(stderr, "%s\n", line.c_str());
}

bool is_local(const url::Url& url) {
  return url.host == "127.0.0.1" || url.host == "localhost" || url.host == "::1" || url.host == "[::1]";
}

// Empty when the field is missing or not a string; that matches no known state, so the readiness
// wait simply goes on.
std::string readiness(const json::Value& info) {
  const std::string* text = info["readiness"].as_string();
  return text ? *text : std::string();
}

// The start lock of one port: an open file with an exclusive lock, released
// when it closes. The file stays for the next start.
class StartLock {
 public:
  // Tries without blocking and sleeps in between, so that Ctrl-C is noticed while another client
  // holds the lock. This wait has no time limit of its own, and the readiness limit starts
  // counting only later.
  static Result<StartLock> take(std::uint16_t port, bool quiet, const Waits& waits) {
    const fs::path folder = log_path().parent_path();
    if (folder.empty()) return fail("Invalid launch lock path");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(Error::system(ec.value()).context(fmt::format("Cannot create {}", folder.string())));
    const fs::path path = folder / fmt::format("start-{}.lock", port);
    // Close-on-exec matters: an flock belongs to the open file, so a started service that
    // inherited the descriptor would hold the lock for as long as it runs.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(Error::system(errno).context(fmt::format("Cannot open {}", path.string())));
    // Owns the descriptor from here on, so each return below closes it.
    StartLock lock(fd);
    for (int tries = 0;; ++tries) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
      // EWOULDBLOCK means that someone else holds the lock; any other error would not pass by
      // waiting.
      if (errno != EWOULDBLOCK) return fail(Error::system(errno).context(fmt::format("Cannot lock {}", path.string())));
      if (was_interrupted()) return fail(interrupted());
      // Shown on tries 0, 10, 20 and so on, which is about every ten seconds at the default retry
      // of one second.
      if (tries % 10 == 0) note(quiet, "Waiting for another service start to finish…");
      std::this_thread::sleep_for(waits.lock_retry);
    }
  }
  // The source is left with -1, so the descriptor is closed once and the lock is not dropped by a
  // move.
  StartLock(StartLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StartLock(const StartLock&) = delete;
  ~StartLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit StartLock(int fd) : fd_(fd) {}
  int fd_;
};

// How the models failed, for the readiness wait's error.
Error models_failed() {
  const std::string log = log_path().string();
  // Without a reason in the log, the error can only point to the file.
  if (auto reason = warmup_failure()) {
    return Error(fmt::format("The service could not load its models: {}\nDetails: {}", *reason, log));
  }
  return Error(fmt::format("The service could not load its models; see {}", log));
}

// A started service that has already ended, as the error of the wait.
Status check_child(const std::optional<runtime::Child>& child) {
  // A service that this client did not start has no child to watch, which counts as fine.
  if (!child) return {};
  auto ended = runtime::try_wait(child->pid);
  if (!ended) return fail(std::move(ended.error()));
  // An empty result means that the child is still running.
  if (!*ended) return {};
  return fail(fmt::format("The service exited before starting ({}); see {}", (*ended)->describe(),
                          log_path().string()));
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One start per port at a time: the lock covers the second probe, a
// restart, the start and the whole wait, so a second client waits and then
// finds the service this one started. None is needed when a service answers
// that is not failed (or a benchmark takes as it is) or on a remote address.
Result<std::optional<StartLock>> lock_start(Service& service, bool local, std::uint16_t port, bool quiet,
                                            bool benchmark) {
  if (!local) return std::nullopt;
  // This first probe runs without the lock, so clients of a healthy service never queue. Its
  // answer only decides whether to lock; the caller must probe again once it holds the lock.
  auto first = service.startup_info();
  if (!first) return fail(std::move(first.error()));
  if (*first && (readiness(**first) != "failed" || benchmark)) return std::nullopt;
  auto taken = StartLock::take(port, quiet, service.waits);
  if (!taken) return fail(std::move(taken.error()));
  return std::optional<StartLock>(std::move(*taken));
}

// Stops a local service that cannot load its models, so that a new one starts.
Status stop_failed(Service& service, bool quiet) {
  note(quiet, "The running service cannot load its models; restarting it…");
  auto acknowledged = service.request_shutdown();
  if (!acknowledged) return fail(std::move(acknowledged.error()).context("Could not stop the failed service"));
  // Nothing listens any more, so there is no port to wait for.
  if (!*acknowledged) return {};
  // The port must be closed before a new service can take it.
  return service.wait_until_gone(fmt::format("The failed service at {} did not stop within {}; use `tunewick service stop`",
                                             service.address(), wait_text(service.waits.shutdown)));
}

// Waits for the service's models, from the first answer (or the started
// child) until the service reports what ends the wait.
class ReadinessWait {
 public:
  // Keeps references to the service and the options, which must outlive the wait. `child` is empty
  // when the service was already running.
  ReadinessWait(Service& service, const LaunchOptions& options, bool quiet, bool benchmark,
                std::optional<runtime::Child> child)
      : service_(service), options_(options), quiet_(quiet), benchmark_(benchmark), child_(std::move(child)) {}

  // Each round judges the last answer, checks the limit, sleeps one cycle and probes again. `info`
  // is empty at first only when a child was just started and does not answer yet.
  Status run(std::optional<json::Value> info) {
    if (info && !child_ && !quiet_) {
      if (benchmark_ && readiness(*info) == "cold") note(quiet_, "Using the running service for the benchmark.");
      if (!benchmark_ && readiness(*info) == "ready") note(quiet_, "Using the running service; models are already loaded.");
    }
    if (was_interrupted()) return fail(interrupted());
    for (;;) {
      if (info) {
        // A value ends the wait, be it success or failure; no value means to keep waiting.
        if (auto ended = answer(*info)) return *ended;
      } else if (auto ended = check_child(child_); !ended) {
        return ended;
      }
      // The limit is checked after the answer, so a service that turns ready just at the limit
      // still counts.
      const auto elapsed = std::chrono::duration_cast<Milliseconds>(Clock::now() - start_);
      if (elapsed >= service_.waits.ready) {
        return fail(fmt::format("The service did not become ready within {}; see {}", wait_text(service_.waits.ready),
                                log_path().string()));
      }
      note_waiting(elapsed);
      if (auto slept = sleep(info.has_value()); !slept) return slept;
      auto next = service_.startup_info();
      // A service busy answering others is still there: ask again later.
      if (!next && service_busy(next.error())) continue;
      if (!next) return fail(std::move(next.error()));
      info = std::move(*next);
      // A refused connection is normal while a started child is still coming up, but without a
      // child it means that the service found earlier is gone.
      if (!info && !child_) return fail("The service exited while waiting for model readiness");
      if (was_interrupted()) return fail(interrupted());
    }
  }

 private:
  // What the service's readiness makes of the wait: its end, or none to wait on.
  std::optional<Status> answer(const json::Value& info) {
    if (!quiet_ && !benchmark_) {
      // Asked only to draw the progress; when this request or its parsing fails, the wait goes on,
      // as the decision rests on `info` alone.
      if (auto tree = service_.response("GET", "/api/startup", std::nullopt, service_.waits.probe)) {
        if (auto document = json::parse(tree->body)) progress_.update(*document, seconds_since(start_));
      }
    }
    const std::string state = readiness(info);
    if (state == "cold") {
      if (benchmark_) return Status();
      // Waking only begins the loading, so a cold service is waited on further and later probes
      // show when it is ready.
      if (auto woken = service_.call("POST", "/api/model/wake", json::Value::object()); !woken) {
        return Status(fail(woken.error()));
      }
    } else if (state == "ready") {
      // Ready is not yet success: a running service started with other options ends the wait with
      // an error.
      return service_.check_launch_options(options_);
    } else if (state == "failed") {
      if (benchmark_) return Status();
      return Status(fail(models_failed()));
    } else if (state == "profiling") {
      if (benchmark_) return Status();
      return Status(fail("A performance profile is running"));
    }
    // Any other state, an empty one included, is taken as still loading.
    return std::nullopt;
  }

  // A note every `note_every` while no live tree shows the progress.
  void note_waiting(Milliseconds elapsed) {
    const Milliseconds every = service_.waits.note_every;
    // The first interval passes in silence, and a live progress tree on the screen replaces the
    // notes.
    if (quiet_ || elapsed < every || (progress_.drawn() && progress_.live())) return;
    // Whole intervals passed so far: 25000 ms / 10000 ms = 2. A note is printed only when this
    // number changes, so several rounds within one interval print one note.
    const long long bucket = elapsed / every;
    if (noted_bucket_ == bucket) return;
    noted_bucket_ = bucket;
    const long long whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    if (benchmark_) {
      note(quiet_, fmt::format("Waiting for the benchmark service… {} s", whole));
      return;
    }
    note(quiet_, fmt::format("Waiting for model loading and warmup ({} s elapsed)…", whole));
    // With the default interval of ten seconds this range is exactly bucket 6, so the hint appears
    // at most once. Another note_every would need another range.
    if (whole >= 60 && whole < 70) {
      note(quiet_,
           "The first start compiles the language model for this GPU, which can take 10 to 20 minutes; later "
           "starts take one to two minutes.");
    }
  }

  // One readiness cycle; a child that ends before its service answers ends it early.
  Status sleep(bool answered) {
    // Ten ticks of 100 ms make a cycle of one second by default. The short ticks let a child that
    // dies be noticed within one tick and not only after the cycle.
    for (int tick = 0; tick < 10; ++tick) {
      std::this_thread::sleep_for(service_.waits.readiness_tick);
      if (!answered) {
        if (auto ended = check_child(child_); !ended) return ended;
      }
    }
    return {};
  }

  Service& service_;
  const LaunchOptions& options_;
  const bool quiet_;
  const bool benchmark_;
  const std::optional<runtime::Child> child_;
  // Set when the object is built, so time spent waiting for the start lock does not count towards
  // the limit.
  const Clock::time_point start_ = Clock::now();
  startup::Progress progress_;
  // The interval of the last note; empty until the first one.
  std::optional<long long> noted_bucket_;
};

}  // namespace

// Minutes are used only when they come out whole: 60000 ms is "1 minute", but 90000 ms leaves a
// rest of 30000 and becomes "90 seconds". The "{:g}" format drops trailing zeros, so whole seconds
// show no decimals.
std::string wait_text(Milliseconds wait) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  if (wait >= minutes(1) && wait % minutes(1) == Milliseconds::zero()) {
    const auto count = std::chrono::duration_cast<minutes>(wait).count();
    return fmt::format("{} minute{}", count, count == 1 ? "" : "s");
  }
  const double count = std::chrono::duration<double>(wait).count();
  return fmt::format("{:g} second{}", count, count == 1 ? "" : "s");
}

// Probes, restarts a failed service, starts one if none is left, and then waits for readiness. A
// remote service is only waited for, never started or stopped.
Status Service::wait_for_service(bool quiet, const LaunchOptions& options, bool benchmark) {
  auto url = url::parse(address_);
  if (!url) return fail(std::move(url.error()));
  const bool local = is_local(*url);
  const std::uint16_t port = url->port.value_or(kDefaultPort);
  if (was_interrupted()) return fail(interrupted());

  // Not read again, but it must live until this function returns: its destructor releases the
  // lock, and the readiness wait in the return statement has to run under it.
  auto lock = lock_start(*this, local, port, quiet, benchmark);
  if (!lock) return fail(std::move(lock.error()));

  // The second probe is what makes the lock useful: another client may have started a service
  // while this one waited for its turn.
  auto info = startup_info();
  if (!info) return fail(std::move(info.error()));
  if (*info && local && !benchmark && readiness(**info) == "failed") {
    if (auto stopped = stop_failed(*this, quiet); !stopped) return stopped;
    // Forgetting the old answer leads into the start below and lets the wait treat the service as
    // new.
    info->reset();
  }
  std::optional<runtime::Child> child;
  if (!*info) {
    if (!local) {
      return fail(fmt::format("No Tunewick service answers at {}. Start it there with `tunewick serve`.", address_));
    }
    // The started service is told only its port, so it could not answer under https or below a
    // path prefix.
    if (url->scheme != "http" || url->path != "/") {
      return fail("Local service startup requires an http loopback address without a path");
    }
    // A benchmark start defers the models, since a cold service is enough to end its wait.
    auto started = start_background(port, options, benchmark);
    if (!started) return fail(std::move(started.error()));
    child = *started;
    note(quiet, "Starting Tunewick in the background…");
  }
  // `info` is empty after a start and holds the last probe's answer otherwise.
  return ReadinessWait(*this, options, quiet, benchmark, std::move(child)).run(std::move(*info));
}

Result<runtime::Child> Service::start_background(std::uint16_t port, const LaunchOptions& options, bool defer) {
  // The saved launch settings serve only the preparation here; the command line below carries just
  // the options asked for.
  const json::Value saved_launch = settings::read()["launch"];
  const runtime::Launch launch = runtime::Launch::resolve(options, saved_launch);
  if (auto prepared = launch.prepare([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
      !prepared) {
    return fail(std::move(prepared.error()));
  }

  const fs::path log = log_path();
  if (log.parent_path().empty()) return fail("Invalid log path");
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  if (ec) return fail(Error::system(ec.value()).context(fmt::format("Cannot create {}", log.parent_path().string())));
  // Appending keeps the log of earlier starts, and lets output and error share the file without
  // overwriting each other.
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::system(errno).context(fmt::format("Cannot open {}", log.string())));

  runtime::Command command;
  // The link names the running program itself, so the service starts from the same executable as
  // the client, whatever PATH holds.
  command.program = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    ::close(fd);
    return fail(Error::system(ec.value()).context("Cannot start the native tunewick service"));
  }
  runtime::host_environment(command);
  if (defer) command.set_env("TUNEWICK_DEFER_MODELS", "1");
  command.set_env("TUNEWICK_SERVICE_LOG", log.string());
  command.arg("serve");
  for (const auto& [option, value] : options.entries()) {
    const std::string flag = "--" + std::string(option_id(option));
    // A switch is passed as a bare flag when it is "true" and left out otherwise; any other option
    // is followed by its value as a separate argument.
    if (is_switch(option)) {
      if (value == "true") command.arg(flag);
    } else {
      command.arg(flag).arg(value);
    }
  }
  command.arg("--port").arg(std::to_string(port));

  runtime::Stdio stdio;
  stdio.in = runtime::Stream::null;
  stdio.out = runtime::Stream::file;
  stdio.err = runtime::Stream::file;
  // The entries are indexed by descriptor number: 1 is standard output, 2 standard error.
  stdio.files[1] = fd;
  stdio.files[2] = fd;
  // A session of its own keeps the terminal's Ctrl-C and hang-up signals away from the service, so
  // it outlives the client.
  stdio.new_session = true;
  // The client's copy of the log descriptor is closed right after this, before the result is
  // looked at, so a failed start does not leak it.
  auto child = runtime::spawn(command, stdio);
  ::close(fd);
  if (!child) return fail(std::move(child.error()).context("Cannot start the native tunewick service"));
  return *child;
}

Status Service::check_launch_options(const LaunchOptions& options) {
  // With nothing asked for, any running service will do and no request is made.
  if (options.empty()) return {};
  auto running = call("GET", "/api/service/config");
  if (!running) {
    return fail(std::move(running.error())
                    .context("Cannot verify the running service configuration; use `tunewick service stop`, then "
                             "start it again"));
  }
  for (const auto& [option, asked] : options.entries()) {
    const json::Value& theirs = (*running)[option_id(option)];
    // Compares the plain values first; the looser tests below apply only when these differ and the
    // service gave a text.
    bool confirmed = theirs == json::Value(asked);
    const std::string* their_text = theirs.as_string();
    if (!confirmed && their_text && is_path(option)) {
      // "./models" and its absolute path agree once both are resolved. If either path does not
      // exist, it has no canonical form and the option stays unconfirmed.
      auto ours = canonical(asked);
      auto them = canonical(*their_text);
      confirmed = ours && them && *ours == *them;
    }
    if (!confirmed && their_text && is_interpreter(option)) confirmed = runtime::same_interpreter(asked, *their_text);
    // The first option without a match ends the check; the running service is left as it is, and
    // the user is told to stop it.
    if (!confirmed) {
      return fail(fmt::format(
          "The running service does not confirm --{} {}; use `tunewick service stop`, then start with the requested "
          "options",
          option_id(option), asked));
    }
  }
  return {};
}

}  // namespace tunewick::service
