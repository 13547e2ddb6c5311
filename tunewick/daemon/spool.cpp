/*
 * Tracks a spool file by descriptor and path, where -1 and an empty path mean nothing is left to
 * close or unlink, so cleanup may be repeated.
 */
#include "tunewick/daemon/spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "shared/atomic_file.hpp"
#include "shared/files.hpp"

namespace tunewick::daemon {

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
  remove();
}

Status Spool::open(const std::filesystem::path& folder) {
  std::filesystem::path path = folder / (".upload-" + random_hex32() + ".part");
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd_ < 0) return fail_errno(errno);
  // Set only once the file exists, so a failed open leaves no name to unlink.
  path_ = std::move(path);
  return {};
}

Status Spool::write(std::string_view bytes) { return write_all(fd_, bytes); }

Status Spool::close() {
  // Given up before closing: even after a failed close the number may already belong to another
  // thread's file, so the destructor must not close it again.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return fail_errno(errno);
  return {};
}

void Spool::remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

void Spool::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  remove();
}

}  // namespace tunewick::daemon
