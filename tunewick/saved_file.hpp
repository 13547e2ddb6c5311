// Files the client saves for the user (a song's audio, its score) that must
// appear whole or not at all.
//
// A `SavedFile` writes into a hidden sibling of the target,
// ".<name>.<random 64-bit number>.tmp", created exclusively (mode 0666 less
// the umask) in the target's folder, which is made first with its missing
// ancestors. `commit` flushes the bytes to disk, renames the sibling over the
// target (an older target is replaced only then) and flushes the folder, so
// a reader sees the old file or the new one, never a part, even across a
// crash. A SavedFile dropped without a commit removes its sibling: a failed
// download or conversion leaves nothing behind.
//
// One SavedFile is used by one thread; two of them may write the same target
// at once, each through its own sibling, and the later rename wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared/error.hpp"

namespace tunewick {

class SavedFile {
 public:
  // Makes the target's folder and opens the sibling. A target without a
  // final file name fails with `invalid_path` ("Invalid output path").
  static Result<SavedFile> create(const std::filesystem::path& target, const std::string& invalid_path);

  SavedFile(SavedFile&& other) noexcept;
  SavedFile& operator=(SavedFile&&) = delete;
  ~SavedFile();

  Status write(std::string_view bytes);
  // Flush, rename and flush the folder; the target's canonical absolute
  // path as text (invalid UTF-8 replaced).
  Result<std::string> commit();

  const std::filesystem::path& temporary() const { return temporary_; }

 private:
  SavedFile(std::filesystem::path target, std::filesystem::path temporary, int fd)
      : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}
  void discard();

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
};

// A number from the system's random source.
std::uint64_t random_number();

}  // namespace tunewick
