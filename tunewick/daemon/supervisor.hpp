// How the service keeps going when its model worker or its disk fails it.
//
// `RestartPlan` decides when a lost worker is started again. A worker is
// lost when its output ends (it exited, was killed, or broke the protocol)
// or when it stops answering; the next one starts one second later, and
// while each new worker is lost again before its models are ready, the wait
// doubles: 1, 2, 4, 8 and 16 s. When the fifth new worker in a row is lost
// too, the service gives up and says so, rather than start workers that fail
// the same way for ever. A worker whose models came up (or that waits to
// load them) ends the run of losses.
//
// `disk_has_room` tells whether the disk of a folder has space again after
// writes failed for want of it.
//
// Threading: a RestartPlan is a plain value; its owner keeps it under a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tunewick::daemon {

class RestartPlan {
 public:
  using Clock = std::chrono::steady_clock;

  // New workers started in a row, at most.
  static constexpr unsigned kMaxReplacements = 5;
  static constexpr std::chrono::milliseconds kFirstWait{1000};

  // A worker was lost at `at`, for `cause` (the reader's words).
  void lost(std::string cause, Clock::time_point at);
  // A new worker is being started: nothing is due any longer.
  void starting() { due_.reset(); }
  // A worker's models came up, or wait to be loaded: the losses so far no
  // longer count.
  void settled() {
    losses_ = 0;
    cause_.reset();
  }
  // A new worker is asked for at `at` (a wake after the plan gave up): the
  // run of losses begins anew, and the last cause is kept until the new
  // worker's models come up.
  void again(Clock::time_point at) {
    losses_ = 0;
    due_ = at;
  }

  // When the next worker is due; none when none is planned or the plan gave up.
  std::optional<Clock::time_point> due() const { return due_; }
  bool gave_up() const { return losses_ > kMaxReplacements; }
  unsigned losses() const { return losses_; }
  // Why the last worker was lost, while the run of losses lasts.
  const std::optional<std::string>& cause() const { return cause_; }

 private:
  unsigned losses_ = 0;
  std::optional<std::string> cause_;
  std::optional<Clock::time_point> due_;
};

// Whether the file system of `folder` has space for the service to write
// again: at least 8 MiB free, or 1% of its size when that is less. A song's
// records take a few kilobytes; what a user frees to make room, however
// little, must let songs be made again, and a song that then finds too
// little room fails as honestly as the one before it. A folder that cannot
// be asked counts as full.
bool disk_has_room(const std::filesystem::path& folder);

}  // namespace tunewick::daemon
