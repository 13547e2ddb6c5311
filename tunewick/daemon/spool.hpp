// Where a request's body goes as it arrives: into memory, or, for the paths
// whose rule spools it (uploads, covers), to a file of its own, so that a
// large body never sits in the service's memory.
//
// A spool file lives in the folder the route will move it from, named
// ".upload-<32 hex>.part", created exclusively. It is removed when its
// Spool ends, unless the route moved it away first: a body that was refused,
// cut off or handled leaves nothing behind.
//
// Threads: a Spool is used by one request at a time; its writes block, so
// the front end makes them on threads of their own, never on an event loop.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shared/error.hpp"

namespace tunewick::daemon {

// A large body's file, removed when the request is over unless the route
// moved it away.
class Spool {
 public:
  Spool() = default;
  Spool(const Spool&) = delete;
  ~Spool();

  // Creates the file in `folder`, for writing.
  Status open(const std::filesystem::path& folder);
  // Appends `bytes` whole, or fails.
  Status write(std::string_view bytes);
  // Closes the file, which stays until `remove` or the end of the Spool.
  Status close();
  // Removes the file, if there is one; a file the route moved away is not
  // touched, as its name is gone.
  void remove();
  // Closes and removes the file.
  void discard();
  // The file's path; empty before `open` and after `remove`.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Where a body goes as it arrives: into memory, or to its spool file.
struct Sink {
  std::string* memory = nullptr;
  Spool* spool = nullptr;
};

}  // namespace tunewick::daemon
