/*
 * Runs a write as a chain: exclusive create, write, flush, close, rename, then a flush of the
 * folder. A failure skips the later steps except the close, and one cleanup path serves everything
 * from the write to the rename. Both kinds of flush load the same replaceable function pointer, so
 * swapping it affects them together.
 */
#include "shared/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "shared/digest.hpp"
#include "shared/files.hpp"
#include "shared/uuid.hpp"

namespace tunewick {
namespace {

Error path_error(int errno_value, const std::string& what, const std::filesystem::path& path) {
  return Error::system(errno_value).context(what + " " + path.string());
}

std::atomic<int (*)(int)> flush_function{&::fsync};

}  // namespace

void replace_flush_for_tests(int (*flush)(int fd)) { flush_function = flush ? flush : &::fsync; }

Status sync_file(int fd) {
  if (flush_function.load()(fd) != 0) return fail_errno(errno);
  return {};
}

std::string random_hex32() {
  auto bytes = uuid::random();
  // getrandom cannot fail for 16 bytes once the pool is initialised; a
  // failure here means a broken system, and ids or names that could collide
  // would be worse than stopping.
  if (!bytes) std::abort();
  return hex(bytes->data(), bytes->size());
}

Status sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(path_error(errno, "Cannot open folder", folder));
  int rc = flush_function.load()(fd);
  // close() may overwrite errno, so the flush's value is saved first.
  int saved = errno;
  ::close(fd);
  if (rc != 0) return fail(path_error(saved, "Cannot flush folder", folder));
  return {};
}

Status write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path folder = target.parent_path();
  // The temporary file shares the target's folder because rename() cannot cross filesystems.
  const std::filesystem::path temp = folder / (target.stem().string() + "." + random_hex32() + ".tmp");

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(path_error(errno, "Cannot create", temp));

  auto written = write_all(fd, bytes);
  // Flushing before the rename keeps a crash from leaving the new name on unwritten bytes.
  if (written) written = sync_file(fd);
  // The descriptor is closed even after a failure, but a close error is kept only if nothing
  // failed earlier.
  if (::close(fd) != 0 && written) written = fail_errno(errno);
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = fail_errno(errno);
  if (!written) {
    ::unlink(temp.c_str());
    return fail(std::move(written.error()).context("Cannot write " + target.string()));
  }
  return sync_folder(folder);
}

}  // namespace tunewick
