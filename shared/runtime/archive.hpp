// The worker package that the programs carry: a gzip-compressed tar archive of
// its project file, lock file and package folder, fixed at build time, with
// the SHA-256 of the compressed bytes. The digest names every environment
// install root and fills every ready marker, so a program with another archive
// never takes an older environment for its own.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "shared/error.hpp"

namespace tunewick::runtime {

struct WorkerArchive {
  std::span<const unsigned char> bytes;
  std::string_view digest;  // 64 lower-case hexadecimal characters
};

// The archive built into this program.
const WorkerArchive& worker_archive();

// Unpacks the archive's regular files into `folder` (which must exist),
// overwriting files already there. Entries that would land outside the folder
// are refused.
Status unpack(const WorkerArchive& archive, const std::filesystem::path& folder);

}  // namespace tunewick::runtime
