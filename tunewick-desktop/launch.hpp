// The desktop program's handle on the resident service.
//
// A `Launcher` knows the one service address the desktop works with and the
// service program `tunewick` beside the desktop's own executable. It finds
// out whether this service answers there and in what state, starts one by
// running `tunewick service start` (and relaying the command's output into
// the start-up log that the setup page polls), stops one by running
// `tunewick service stop`, and remembers the process id the service
// announced after a start this desktop ran, so that quitting stops only a
// service the desktop owns.
//
// A program answers as this service only when its GET /api/identity says so;
// its GET /api/info must then carry a known readiness. Anything else on the
// port is "an unrecognized service", and nothing is started over it.
//
// Threads: every member may be called from any thread. `progress` and
// `started` have a mutex each, held only to copy or update them, never across
// a probe, a command or a wait. A start or restart runs on a thread of its
// own (plus one thread relaying the command's output); `busy`, tested and set
// under the progress lock, keeps a second start from running beside it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "shared/thread_safety.hpp"
#include "shared/url.hpp"

namespace tunewick_desktop {

namespace launch {

// The start-up log. Its JSON form is {"lines","error","ready","busy"}.
struct Progress {
  std::vector<std::string> lines;    // oldest first, at most kMaxLines
  std::optional<std::string> error;  // the failure of the last start or restart
  bool ready = false;                // the service answered after the last start or restart
  bool busy = false;                 // a start or restart is running

  tunewick::json::Value to_json() const;
};

inline constexpr std::size_t kMaxLines = 300;

}  // namespace launch

class Launcher {
 public:
  // Reads the service address once (TUNEWICK_HOST, else the announced one,
  // else the first suitable port) and accepts only a local http root
  // address; finds `tunewick` beside the running executable.
  static tunewick::Result<std::shared_ptr<Launcher>> create();

  // The same with the program given, for the tests of the launcher itself.
  static tunewick::Result<std::shared_ptr<Launcher>> create(std::filesystem::path program);

  // The service address in its normal text form ("http://127.0.0.1:23765/").
  const tunewick::url::Url& address() const { return url_; }
  const std::filesystem::path& program() const { return program_; }

  // The state document of this service at the address, nothing when no
  // program listens there, or an error (a foreign program, a bad answer).
  tunewick::Result<std::optional<tunewick::json::Value>> running() const;

  // Whether running() gives a state document.
  tunewick::Result<bool> probe() const;

  // Whether the service is working on songs: "busy" is true, or "queued"
  // holds at least one song.
  tunewick::Result<bool> activity() const;

  // Starts or reuses a service in the background; does nothing while a
  // start or restart runs.
  static void start(const std::shared_ptr<Launcher>& self);

  // Stops a running service, whoever started it, and starts one; does
  // nothing while a start or restart runs.
  static void restart(const std::shared_ptr<Launcher>& self);

  // The blocking body of a start: reuse a working service, or run
  // `tunewick service start` and wait until the service answers.
  static tunewick::Status prepare(const std::shared_ptr<Launcher>& self);

  // Runs `tunewick service stop` and waits for it.
  tunewick::Status stop();

  // Appends one line to the start-up log, dropping the oldest beyond 300.
  void line(const std::string& text) TW_EXCLUDES(progress_mutex_);

  // A copy of the start-up log.
  launch::Progress progress() const TW_EXCLUDES(progress_mutex_);

  // Records the process id the service announces now as the one this
  // desktop started.
  void mark_started() TW_EXCLUDES(started_mutex_);

  // Whether the announced service is the one this desktop started.
  bool owns_service() const TW_EXCLUDES(started_mutex_);

 private:
  Launcher(tunewick::url::Url address, std::filesystem::path program);

  // The guard of start and restart: false when one already runs; otherwise
  // the log is reset and marked busy.
  bool begin() TW_EXCLUDES(progress_mutex_);
  // Records a failed start's error (message and causes after ": ").
  void failed(const tunewick::Error& error) TW_EXCLUDES(progress_mutex_);
  void finish() TW_EXCLUDES(progress_mutex_);
  void set_ready() TW_EXCLUDES(progress_mutex_);

  tunewick::url::Url url_;
  std::filesystem::path program_;

  mutable tunewick::Mutex progress_mutex_;
  launch::Progress progress_ TW_GUARDED_BY(progress_mutex_);

  mutable tunewick::Mutex started_mutex_;
  std::optional<pid_t> started_ TW_GUARDED_BY(started_mutex_);
};

}  // namespace tunewick_desktop
