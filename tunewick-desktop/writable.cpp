#include "tunewick-desktop/writable.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "shared/fd.hpp"

namespace tunewick_desktop::writable {

namespace fs = std::filesystem;
using tunewick::Error;
using tunewick::ErrorKind;
using tunewick::fail;

tunewick::Result<int> unnamed_file(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = (folder / ".download-XXXXXX").string();
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(Error::system(errno).context(fmt::format("Cannot create a file in {}", folder.string())));
  ::unlink(pattern.c_str());
  return fd;
}

tunewick::Status check(const fs::path& folder) {
  // A folder not made yet is made inside its nearest existing ancestor: that
  // is where the first write lands. Any answer but "not there" ends the walk,
  // and the file below then fails with that answer's own words.
  fs::path at = folder.empty() ? fs::path(".") : folder;
  struct stat st {};
  while (::stat(at.c_str(), &st) != 0 && errno == ENOENT) {
    fs::path up = at.parent_path();
    if (up.empty()) up = ".";
    if (up == at) break;
    at = std::move(up);
  }
  auto file = unnamed_file(at);
  if (file) {
    tunewick::Fd close(*file);
    return {};
  }
  if (file.error().kind() == ErrorKind::no_space) return fail(std::move(file.error()));
  Unwritable detail;
  detail.folder = folder.string();
  // The root of the chain is the system's own reason ("Read-only file
  // system", "Permission denied"). The page says the rest in its language
  // and shows this line as it stands, so it is worded as none of the
  // messages the page translates.
  const std::string reason = file.error().chain().back();
  return fail(Error::typed(std::move(detail), fmt::format("No file can be made in {}: {}", at.string(), reason)));
}

}  // namespace tunewick_desktop::writable
