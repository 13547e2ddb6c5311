// Files that must never be seen half-written, and the flushes that make a
// write durable.
//
// Every durable write of the program flushes through sync_file() and
// sync_folder() rather than calling fsync itself, so a test can make the
// flush fail and see that no write claims success without one.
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

// 32 lowercase hexadecimal digits of a random version-4 UUID from the
// system's random source (so the 13th is "4" and the 17th one of 8, 9, a, b):
// the ids of songs and attempts and the names of temporary files. A system
// without a random source ends the program.
std::string random_hex32();

// Flushes an open file's bytes to disk.
Status sync_file(int fd);

// Flushes a folder's entries (a rename inside it) to disk.
Status sync_folder(const std::filesystem::path& folder);

// For tests: makes sync_file() and sync_folder() flush with `flush` (which
// returns 0, or -1 with errno set) instead of the system's fsync; nullptr
// puts the system's back. Safe to call while other threads write.
void replace_flush_for_tests(int (*flush)(int fd));

}  // namespace tunewick
