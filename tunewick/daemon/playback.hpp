// The bytes of a song's PCM ranges, served from files where they can be.
//
// A finished song's track mix is kept in its folder as one file of
// little-endian float32 frames, made once by the worker and named by the
// state of the recording it was made from, so a changed recording gets a new
// one. A preview range is the recording itself unless it holds samples the
// worker must bridge. Whatever the worker must compute goes into a memory
// file, never onto the disk, so a full disk still plays.
//
// Threading: the functions may run on any thread and share no state.
// `KeptMixes` may be called from any thread; it makes one mix at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "shared/error.hpp"
#include "shared/thread_safety.hpp"
#include "tunewick/daemon/engine.hpp"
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

// The kept listening mixes of the finished songs under `versions`.
class KeptMixes {
 public:
  KeptMixes(std::filesystem::path versions, const EngineSlot& engine);
  // Waits for the mix being made, if any; the rest of the queue is dropped.
  ~KeptMixes();
  KeptMixes(const KeptMixes&) = delete;
  KeptMixes& operator=(const KeptMixes&) = delete;

  // The name of the kept mix of the first `samples` frames of the finished
  // song `id`, which the worker makes when it is missing; none when it
  // cannot be had (no recording, or the worker could not write it, say on a
  // full disk). Waits while another mix is being made.
  std::optional<std::string> get(const std::string& id, std::uint64_t samples) TW_EXCLUDES(making_);
  // Frames [start, end) of the kept mix, opened once, when it is there; else
  // none, and it is made later on the thread of its own.
  std::optional<FileBody> kept(const std::string& id, std::uint64_t samples, std::uint64_t start, std::uint64_t end)
      TW_EXCLUDES(queue_mutex_);
  // The same on a thread of its own, for a song that has just finished.
  void make_later(std::string id, std::uint64_t samples) TW_EXCLUDES(queue_mutex_);

 private:
  struct Song {
    std::string id;
    std::uint64_t samples;
  };
  void run() TW_EXCLUDES(queue_mutex_);

  const std::filesystem::path versions_;
  const EngineSlot& engine_;
  Mutex making_;  // held while the worker makes a mix
  Mutex queue_mutex_;
  std::condition_variable_any wake_;
  std::deque<Song> waiting_ TW_GUARDED_BY(queue_mutex_);
  bool stopping_ TW_GUARDED_BY(queue_mutex_) = false;
  std::thread thread_ TW_GUARDED_BY(queue_mutex_);
};

}  // namespace tunewick::daemon::playback
