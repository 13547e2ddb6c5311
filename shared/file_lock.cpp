/*
 * Opens or creates the lock file and takes an exclusive flock on it; the descriptor inside the
 * returned object is what keeps the lock held. Both public entry points go through lock() and
 * differ only in whether it waits.
 */
#include "shared/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace tunewick {

Result<FileLock> FileLock::take(const std::filesystem::path& path) {
  auto held = lock(path, true);
  if (!held) return fail(held.error());
  // The inner optional is never empty here, since lock() returns an empty one only when not
  // waiting.
  return std::move(**held);
}

Result<std::optional<FileLock>> FileLock::try_take(const std::filesystem::path& path) { return lock(path, false); }

Result<std::optional<FileLock>> FileLock::lock(const std::filesystem::path& path, bool wait) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::system(errno).context(fmt::format("Cannot open {}", path.string())));
  // Owning the descriptor before locking closes it on every return below.
  FileLock held(fd);
  while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK && !wait) return std::optional<FileLock>();
    return fail(Error::system(errno).context(fmt::format("Cannot lock {}", path.string())));
  }
  return std::optional<FileLock>(std::move(held));
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace tunewick
