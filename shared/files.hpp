// Reading whole files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.hpp"

namespace tunewick {

// The file's bytes; nullopt when it does not exist. Any other failure (a
// folder at that path, no permission) is the system's error, so that a caller
// about to replace the file never takes an unreadable one for an absent one.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// The length of a regular file (links followed), or none when it cannot be
// examined or is no regular file.
std::optional<std::uint64_t> file_length(const std::filesystem::path& path);

// Writes all of `bytes` to an open descriptor, retrying short writes.
Status write_all(int fd, std::string_view bytes);

// The file's bytes, or nullopt when they cannot be read for whatever reason:
// for probing optional facts such as sysfs entries and markers.
std::optional<std::string> read_file_if_readable(const std::filesystem::path& path);

}  // namespace tunewick
