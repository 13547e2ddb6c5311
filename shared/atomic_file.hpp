// Files that must never be seen half-written.
#pragma once

#include <filesystem>
#include <string_view>

#include "shared/error.hpp"

namespace tunewick {

// Replaces `target` with `bytes` so that readers see the old file or the new
// one, never a mixture, even across a crash: the bytes go to a new sibling
// "<stem>.<32 hex>.tmp" (created exclusively, mode 0666 less the umask), are
// flushed to disk, renamed over the target, and the folder is flushed after
// the rename. On failure the sibling is removed and the target is untouched.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

// 32 lowercase hexadecimal characters from the system's random source.
std::string random_hex32();

// Flushes a folder's entries (a rename inside it) to disk.
Status sync_folder(const std::filesystem::path& folder);

}  // namespace tunewick
