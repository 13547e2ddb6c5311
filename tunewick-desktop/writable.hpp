// Whether a folder takes new files, as the file system itself answers it.
//
// Permission bits cannot tell: root writes past them, a read-only mount or
// an access list overrides them, and a network share may map the user to
// someone else. The one answer that holds everywhere is a file made there,
// so that is the test: an unnamed file where the file system has them, else
// a named one removed at once. Nothing is left behind either way.
#pragma once

#include <filesystem>
#include <string>

#include "shared/error.hpp"

namespace tunewick_desktop::writable {

// A models folder that cannot take the files a download would put there.
struct Unwritable : tunewick::ErrorDetail {
  std::string folder;  // the folder as the request named it
};

// An open file in `folder` that no name points to, owned by the caller:
// gone once closed. "Cannot create a file in <folder>: <the system's words>".
tunewick::Result<int> unnamed_file(const std::filesystem::path& folder);

// Success when a file can be made in `folder` or, while it does not exist,
// in its nearest existing ancestor (where a download would create it).
// Otherwise an Unwritable error, "No file can be made in <where>: <the
// system's words>"; a file system out of room keeps its kind no_space.
tunewick::Status check(const std::filesystem::path& folder);

}  // namespace tunewick_desktop::writable
