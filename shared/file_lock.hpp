// Advisory locks on files, so that one program at a time works on a folder.
//
// A `FileLock` holds an exclusive flock on an open file while it lives and
// lets go when it is dropped, or when the process ends however it ends. flock
// belongs to the open file, so two holders in one process exclude each other
// as two processes do. The file is created when missing and never truncated:
// it is only a lock, and another holder may have it open.
//
// Threading: a lock is a plain value; take and drop it on any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "shared/error.hpp"

namespace tunewick {

class FileLock {
 public:
  // Takes the lock on `path`, waiting while another holder has it. Errors
  // name the file ("Cannot open {}", "Cannot lock {}").
  static Result<FileLock> take(const std::filesystem::path& path);
  // Takes the lock on `path` unless another holder has it: none then.
  static Result<std::optional<FileLock>> try_take(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  static Result<std::optional<FileLock>> lock(const std::filesystem::path& path, bool wait);
  int fd_;
};

}  // namespace tunewick
