#include "tunewick/client/saved_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "shared/atomic_file.hpp"
#include "shared/files.hpp"
#include "shared/text.hpp"
#include "tunewick/terminal/interrupt.hpp"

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

namespace {

// The file a chain of symbolic links ends at; the path itself when it is no
// link. A loop fails as the system would (ELOOP).
Result<fs::path> followed(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::error_code ec;
    const fs::path next = fs::read_symlink(path, ec);
    if (ec) return fail(Error::system(ec.value()));
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return fail(Error::system(ELOOP));
}

Result<std::string> canonical_text(const fs::path& path) {
  std::error_code ec;
  const fs::path made = fs::canonical(path, ec);
  if (ec) return fail(Error::system(ec.value()));
  return text::lossy_utf8(made.string());
}

bool names_fifo(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
}

}  // namespace

Result<int> open_for_writing(const fs::path& path, int flags, int mode) {
  // Without O_NONBLOCK, opening a FIFO nobody reads blocks in the kernel,
  // where Ctrl-C (restarted system calls) cannot reach it; with it, the
  // open fails at once and is tried again until a reader comes.
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd >= 0) {
      const int kept = ::fcntl(fd, F_GETFL);
      if (kept < 0 || ::fcntl(fd, F_SETFL, kept & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(Error::system(error));
      }
      return fd;
    }
    const int error = errno;
    if (error != ENXIO || !names_fifo(path)) return fail(Error::system(error));
    if (was_interrupted()) return fail(interrupted());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Result<SavedFile> SavedFile::create(const fs::path& target, const std::string& invalid_path) {
  // A path without a final name ("/", "out/") names no file, whatever is there.
  if (!target.has_filename()) return fail(invalid_path);
  const std::string context = fmt::format("Cannot write {}", target.string());
  auto real = followed(target);
  if (!real) return fail(std::move(real.error()).context(context));
  struct stat status {};
  if (::stat(real->c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    if (S_ISDIR(status.st_mode)) return fail(fmt::format("{} is a folder", target.string()));
    if (!S_ISCHR(status.st_mode) && !S_ISBLK(status.st_mode) && !S_ISFIFO(status.st_mode)) {
      return fail(fmt::format("{} is not a file to write to", target.string()));
    }
    // A device or a FIFO takes the bytes itself; renaming a file over it
    // would destroy the node.
    auto fd = open_for_writing(*real, O_WRONLY, 0);
    if (!fd) return fail(std::move(fd.error()).context(context));
    return SavedFile(*real, fs::path(), *fd);
  }
  const fs::path folder = real->parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(Error::system(ec.value()).context(fmt::format("Cannot create {}", folder.string())));
  }
  if (!real->has_filename()) return fail(invalid_path);
  const fs::path temporary = folder / fmt::format(".{}.{}.tmp", real->filename().string(), random_number());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::system(errno).context(fmt::format("Cannot create {}", temporary.string())));
  return SavedFile(*real, temporary, fd);
}

SavedFile::SavedFile(SavedFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::move(other.temporary_)), fd_(other.fd_) {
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
  auto written = write_all(fd_, bytes);
  if (!written) return fail(std::move(written.error()).context(fmt::format("Cannot write {}", target_.string())));
  return {};
}

Result<std::string> SavedFile::commit() {
  if (fd_ < 0) return fail("The file is already closed");
  if (temporary_.empty()) {
    const int closed = ::close(fd_);
    const int error = errno;
    fd_ = -1;
    if (closed != 0) return fail(Error::system(error).context(fmt::format("Cannot write {}", target_.string())));
    return canonical_text(target_);
  }
  // Flushed before the rename: a crash right after it must not leave an
  // empty or partly written file under the final name.
  if (::fsync(fd_) != 0) {
    const int error = errno;
    discard();
    return fail(Error::system(error).context(fmt::format("Cannot write {}", target_.string())));
  }
  const int closed = ::close(fd_);
  const int close_error = errno;
  fd_ = -1;
  if (closed != 0 || ::rename(temporary_.c_str(), target_.c_str()) != 0) {
    const int error = closed != 0 ? close_error : errno;
    discard();
    return fail(Error::system(error).context(fmt::format("Cannot write {}", target_.string())));
  }
  temporary_.clear();
  if (auto synced = sync_folder(target_.parent_path()); !synced) return fail(std::move(synced.error()));
  return canonical_text(target_);
}

}  // namespace tunewick
