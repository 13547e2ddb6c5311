// The bytes of a song's PCM ranges, served from files where they can be.
//
// A finished song's track mix is kept in its folder as one file of
// little-endian float32 frames, made once by the worker and named by the
// state of the recording it was made from, so a changed recording gets a new
// one. A preview range is the recording itself unless it holds samples the
// worker must bridge. Whatever the worker must compute goes into a memory
// file, never onto the disk, so a full disk still plays.
//
// Threading: every function may run on any thread; they share no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "shared/error.hpp"
#include "tunewick/daemon/reply.hpp"

namespace tunewick::daemon::playback {

inline constexpr std::uint64_t kBytesPerFrame = 8;

// The name of the kept listening mix of the first `samples` frames of the
// folder's recording as it is now; none when there is no recording.
std::optional<std::string> listening_mix_name(const std::filesystem::path& folder, std::uint64_t samples);

// Frames [start, end) of a file that holds exactly `frames` frames; none
// when it is missing or of another length.
std::optional<FileBody> kept_frames(const std::filesystem::path& path, std::uint64_t frames, std::uint64_t start,
                                    std::uint64_t end);

// Frames [start, end) of the recording itself when it holds them all and
// none of them needs bridging (a magnitude above 32 or not a number).
std::optional<FileBody> raw_frames(const std::filesystem::path& recording, std::uint64_t start, std::uint64_t end);

// Removes every kept listening mix in `folder` but `keep`.
void remove_other_mixes(const std::filesystem::path& folder, const std::string& keep);

// A file in memory that another process of this user can write by the
// returned path until it is dropped.
struct MemoryFile {
  FileBody file;  // offset 0, length 0 until taken()
  std::string path;
  // The whole file as it is now.
  Result<FileBody> taken() &&;
};
Result<MemoryFile> memory_file();

}  // namespace tunewick::daemon::playback
