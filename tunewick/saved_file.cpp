/*
 * Writes a file so that its final name shows either what stood there before or the complete new
 * content. create opens a randomly named temporary beside the target, write appends to its
 * descriptor, and commit flushes, closes and renames it. An open descriptor or a non-empty
 * temporary name marks unfinished work, which discard removes after a failed flush, close or
 * rename, or on destruction. Once commit has closed the descriptor, further write and commit calls
 * return an error.
 */
#include "tunewick/saved_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "shared/atomic_file.hpp"
#include "shared/files.hpp"
#include "shared/text.hpp"

namespace tunewick {
namespace fs = std::filesystem;

std::uint64_t random_number() {
  std::uint64_t number = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&number);
  std::size_t got = 0;
  while (got < sizeof number) {
    const ssize_t n = ::getrandom(bytes + got, sizeof number - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // getrandom cannot fail for 8 bytes once the pool is set up; a broken
    // system must not get a predictable name or seed instead.
    if (n < 0) std::abort();
    got += static_cast<std::size_t>(n);
  }
  return number;
}

Result<SavedFile> SavedFile::create(const fs::path& target, const std::string& invalid_path) {
  const fs::path folder = target.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(Error::system(ec.value()).context(fmt::format("Cannot create {}", folder.string())));
  }
  // A target such as "songs/" has its folder created first and is then refused with the caller's
  // text.
  if (!target.has_filename()) return fail(invalid_path);
  // Placed in the target's folder so that the rename in commit stays on one file system and can
  // replace the target in one step.
  const fs::path temporary = folder / fmt::format(".{}.{}.tmp", target.filename().string(), random_number());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::system(errno).context(fmt::format("Cannot create {}", temporary.string())));
  return SavedFile(target, temporary, fd);
}

SavedFile::SavedFile(SavedFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::move(other.temporary_)), fd_(other.fd_) {
  // The -1 and the empty name leave the moved-from object nothing to close or unlink.
  other.fd_ = -1;
  other.temporary_.clear();
}

SavedFile::~SavedFile() { discard(); }

void SavedFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

Status SavedFile::write(std::string_view bytes) {
  if (fd_ < 0) return fail("The file is already closed");
  return write_all(fd_, bytes);
}

Result<std::string> SavedFile::commit() {
  if (fd_ < 0) return fail("The file is already closed");
  // Flushed before the rename: a crash right after it must not leave an
  // empty or partly written file under the final name.
  if (::fsync(fd_) != 0) {
    const int error = errno;
    discard();
    return fail(Error::system(error).context(fmt::format("Cannot write {}", target_.string())));
  }
  const int closed = ::close(fd_);
  const int close_error = errno;
  // Reset whatever close returned, so that discard cannot close a number that may already belong
  // to another file.
  fd_ = -1;
  if (closed != 0 || ::rename(temporary_.c_str(), target_.c_str()) != 0) {
    const int error = closed != 0 ? close_error : errno;
    discard();
    return fail(Error::system(error).context(fmt::format("Cannot write {}", target_.string())));
  }
  // The temporary name no longer exists after the rename; an error further down leaves the new
  // file in place.
  temporary_.clear();
  if (auto synced = sync_folder(target_.parent_path()); !synced) return fail(std::move(synced.error()));
  std::error_code ec;
  const fs::path made = fs::canonical(target_, ec);
  if (ec) return fail(Error::system(ec.value()));
  return text::lossy_utf8(made.string());
}

}  // namespace tunewick
