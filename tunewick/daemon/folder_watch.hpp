// Changes to the entries of watched folders, as the kernel reports them: a
// name created, deleted, moved in or out, or its attributes changed, and a
// watched folder itself deleted, moved or changed. It lets an owner keep
// facts about files (is this file there?) without asking the disk on every
// read.
//
// A change made before a call of changes() is reported by that call: the
// kernel queues the report before the system call that made the change
// returns. When the kernel's queue overflowed, reports were lost and the
// owner must take everything as changed. Changes made where no report is
// made (a mount over a folder, a change on another machine's share) are not
// seen.
//
// Threading: no lock of its own; its one owner calls it under the owner's lock.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tunewick::daemon {

class FolderWatch {
 public:
  // One report: `watch` is the number add() gave the folder. `self` means the
  // folder itself changed (deleted, moved, its attributes, or the watch was
  // dropped), and `name` is empty; otherwise `name` is the entry that changed.
  struct Change {
    int watch = -1;
    std::string name;
    bool self = false;
  };

  // A watch of no folders yet. When the system refuses one, working() is
  // false and every add() fails.
  FolderWatch();
  ~FolderWatch();
  FolderWatch(FolderWatch&& other) noexcept;
  FolderWatch& operator=(FolderWatch&& other) noexcept;
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  bool working() const { return fd_ >= 0; }

  // Starts watching the folder `folder` (a symbolic link is followed); its
  // watch number, or -1 with errno set when it is refused (no such folder,
  // not a folder, no watches left). Adding a folder already watched gives
  // its number again.
  int add(const std::filesystem::path& folder);
  // Stops a watch; a number that no longer watches anything is ignored.
  void remove(int watch);

  // Appends every change reported since the last call, oldest first. False
  // when some reports were lost.
  bool changes(std::vector<Change>& out);

 private:
  int fd_ = -1;
};

}  // namespace tunewick::daemon
