// Files the client saves for the user (a song's audio, its score) that must
// appear whole or not at all.
//
// The target is taken as the user meant it:
// - a symbolic link is followed (through a chain of them too) and the file
//   it names is the target; the link itself stays;
// - a missing target or a regular file is replaced as a whole: a
//   `SavedFile` writes into a hidden sibling, ".<name>.<random 64-bit
//   number>.tmp", created exclusively (mode 0666 less the umask) in the
//   target's folder, which is made first with its missing ancestors.
//   `commit` flushes the bytes to disk, renames the sibling over the target
//   (an older target is replaced only then) and flushes the folder, so a
//   reader sees the old file or the new one, never a part, even across a
//   crash. A SavedFile dropped without a commit removes its sibling: a
//   failed download or conversion leaves nothing behind;
// - a device or a FIFO is written through, like any program that writes to
//   a path: it is opened for writing (a FIFO waits for its reader, and
//   Ctrl-C ends that wait) and never replaced; a failed write shows as the
//   write's error;
// - a folder, a socket or anything else is refused ("<path> is a folder",
//   "<path> is not a file to write to").
//
// One SavedFile is used by one thread; two of them may write the same target
// at once, each through its own sibling, and the later rename wins.
//
// It lives with the client commands, the only ones that save files for the
// user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared/error.hpp"

namespace tunewick {

class SavedFile {
 public:
  // Decides how the target is written (above) and opens it or its sibling.
  // A target without a final file name fails with `invalid_path` ("Invalid
  // output path"); Ctrl-C while a FIFO waits for its reader fails with the
  // interruption error.
  static Result<SavedFile> create(const std::filesystem::path& target, const std::string& invalid_path);

  SavedFile(SavedFile&& other) noexcept;
  SavedFile& operator=(SavedFile&&) = delete;
  ~SavedFile();

  Status write(std::string_view bytes);
  // A replaced target: flush, rename and flush the folder. A target written
  // through: close it. The target's canonical absolute path as text
  // (invalid UTF-8 replaced).
  Result<std::string> commit();

  // The sibling being written; empty when the target is written through.
  const std::filesystem::path& temporary() const { return temporary_; }

 private:
  SavedFile(std::filesystem::path target, std::filesystem::path temporary, int fd)
      : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}
  void discard();

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
};

// Opens the file at `path` for writing with `flags` (O_WRONLY and the like)
// and `mode`; a FIFO without a reader is waited for until one comes or
// Ctrl-C is pressed (the interruption error). The descriptor blocks as usual.
Result<int> open_for_writing(const std::filesystem::path& path, int flags, int mode);

// A number from the system's random source.
std::uint64_t random_number();

}  // namespace tunewick
