/*
 * Counts losses in a row to set when the next worker is due, and compares free blocks with a
 * threshold to tell whether writing can resume.
 */
#include "tunewick/daemon/supervisor.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <utility>

namespace tunewick::daemon {

void RestartPlan::lost(std::string cause, Clock::time_point at) {
  ++losses_;
  cause_ = std::move(cause);
  if (gave_up()) {
    due_.reset();
    return;
  }
  // losses_ is 1 to 5 here, so the shift stays within 0 to 4.
  due_ = at + kFirstWait * (1u << (losses_ - 1));
}

bool disk_has_room(const std::filesystem::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return false;
  const auto unit = static_cast<std::uint64_t>(info.f_frsize);
  const std::uint64_t free = static_cast<std::uint64_t>(info.f_bavail) * unit;
  const std::uint64_t size = static_cast<std::uint64_t>(info.f_blocks) * unit;
  constexpr std::uint64_t kEnough = 8ull << 20;
  // A 200 MiB disk needs 2 MiB; when size / 100 rounds to 0, the second test still refuses a full
  // one.
  return free >= std::min(kEnough, size / 100) && free > 0;
}

}  // namespace tunewick::daemon
