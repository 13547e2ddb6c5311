/*
 * Reports changes in watched folders from the kernel's inotify queue, read through one
 * non-blocking descriptor that the object owns. add() and remove() choose the folders, and
 * changes() drains the queue and turns its records into Change entries. After a refused start or a
 * move away, fd_ is -1, and the calls that need a descriptor test for that first.
 */
#include "tunewick/daemon/folder_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tunewick::daemon {
namespace {

// No IN_MODIFY or IN_CLOSE_WRITE: the worker writes audio into these folders
// all the time, and what a file holds is never asked.
constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
// The kernel sends IN_IGNORED and IN_UNMOUNT unasked, so add() does not request them.
constexpr std::uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

}  // namespace

FolderWatch::FolderWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

FolderWatch::FolderWatch(FolderWatch&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderWatch& FolderWatch::operator=(FolderWatch&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int FolderWatch::add(const std::filesystem::path& folder) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  return ::inotify_add_watch(fd_, folder.c_str(), kEntryEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
}

void FolderWatch::remove(int watch) {
  if (fd_ >= 0 && watch >= 0) ::inotify_rm_watch(fd_, watch);
}

bool FolderWatch::changes(std::vector<Change>& out) {
  if (fd_ < 0) return true;
  bool whole = true;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EAGAIN: nothing more is queued
    // One read can return several records of varying length: a 16-byte header followed by 16 bytes
    // of padded name moves `at` on by 32.
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof(inotify_event);
      at += sizeof(inotify_event) + event.len;
      if (event.mask & IN_Q_OVERFLOW) {
        whole = false;
        continue;
      }
      Change change;
      change.watch = event.wd;
      // An attribute change of the folder itself arrives as IN_ATTRIB without a name, so only the
      // zero length tells it from an entry's.
      change.self = (event.mask & kSelfEvents) != 0 || event.len == 0;
      // The kernel pads the name with zero bytes.
      if (!change.self) change.name.assign(name, ::strnlen(name, event.len));
      out.push_back(std::move(change));
    }
  }
  return whole;
}

}  // namespace tunewick::daemon
