/*
 * Opens float32 files, checks them and hands out descriptors with a byte range, so a caller gets
 * either a body ready to send or none. `KeptMixes` ties this together: a mix's file name is
 * derived from the recording's stat data, and a file of that name with the expected length counts
 * as made. `kept()` answers at once and queues a missing mix, while `get()` asks the engine and
 * waits. Both the queue's thread and direct callers go through `get()`, where `making_` lets one
 * request run at a time.
 */
#include "tunewick/daemon/playback.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "tunewick/daemon/log_line.hpp"

namespace tunewick::daemon::playback {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMixPrefix = "listening-";
constexpr std::string_view kMixSuffix = ".f32";
// The worker bridges samples beyond this magnitude, and those not a number.
constexpr float kMaxSample = 32.0f;

bool all_plain(const float* samples, std::size_t count) {
  bool plain = true;
  // No early exit, so that the loop vectorises; NaN fails the comparison.
  for (std::size_t i = 0; i < count; ++i) plain &= std::fabs(samples[i]) <= kMaxSample;
  return plain;
}

// Whether bytes [offset, offset + length) of `fd` are all plain samples.
bool plain_samples(int fd, std::uint64_t offset, std::uint64_t length) {
  // Small, as every blocking thread keeps one.
  thread_local std::vector<float> buffer(1 << 14);
  // The buffer's 16384 floats make 65536 bytes, so a range of 150000 bytes is read as 65536, 65536
  // and 18928.
  const std::uint64_t chunk = buffer.size() * sizeof(float);
  while (length > 0) {
    const std::uint64_t want = std::min(length, chunk);
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    // An error or a file that ends early counts as not plain, so the range is refused rather than
    // judged on part of its samples.
    if (got != static_cast<ssize_t>(want)) return false;
    if (!all_plain(buffer.data(), want / sizeof(float))) return false;
    offset += want;
    length -= want;
  }
  return true;
}

}  // namespace

std::optional<std::string> listening_mix_name(const fs::path& folder, std::uint64_t samples) {
  struct stat info {};
  if (::stat((folder / "audio.f32").c_str(), &info) != 0) return std::nullopt;
  // Whole nanoseconds, so two writes within one second can still give different names: 5 s and 20
  // ns become 5000000020.
  const auto mtime_ns = static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec;
  return fmt::format("{}{}-{}-{}-{}{}", kMixPrefix, samples, static_cast<unsigned long long>(info.st_ino),
                     static_cast<long long>(info.st_size), mtime_ns, kMixSuffix);
}

std::optional<FileBody> kept_frames(const fs::path& path, std::uint64_t frames, std::uint64_t start, std::uint64_t end) {
  // Closed again when a check below fails.
  FileBody file(::open(path.c_str(), O_RDONLY | O_CLOEXEC), 0, 0);
  struct stat info {};
  if (file.fd() < 0 || ::fstat(file.fd(), &info) != 0) return std::nullopt;
  // The length must match exactly, so 1000 frames need 8000 bytes. An empty range passes, which
  // lets `get()` test for a mix by asking for frames 0 to 0.
  if (static_cast<std::uint64_t>(info.st_size) != frames * kBytesPerFrame || end > frames || start > end) return std::nullopt;
  return FileBody(file.release(), start * kBytesPerFrame, (end - start) * kBytesPerFrame);
}

// Reads the whole range before handing it out. Unlike a kept mix, the recording may be longer than
// the range needs.
std::optional<FileBody> raw_frames(const fs::path& recording, std::uint64_t start, std::uint64_t end) {
  FileBody file(::open(recording.c_str(), O_RDONLY | O_CLOEXEC), 0, 0);
  struct stat info {};
  if (file.fd() < 0 || ::fstat(file.fd(), &info) != 0 || start > end) return std::nullopt;
  const std::uint64_t offset = start * kBytesPerFrame, length = (end - start) * kBytesPerFrame;
  if (offset + length > static_cast<std::uint64_t>(info.st_size)) return std::nullopt;
  if (!plain_samples(file.fd(), offset, length)) return std::nullopt;
  return FileBody(file.release(), offset, length);
}

void remove_other_mixes(const fs::path& folder, const std::string& keep) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name != keep && name.starts_with(kMixPrefix) && name.ends_with(kMixSuffix)) fs::remove(entry.path(), error);
  }
}

Result<MemoryFile> memory_file() {
  const int fd = ::memfd_create("tunewick-range", MFD_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  // A memfd has no name in a folder, so the path leads through this process's descriptor table and
  // works only while the descriptor stays open.
  return MemoryFile{FileBody(fd, 0, 0), fmt::format("/proc/{}/fd/{}", ::getpid(), fd)};
}

Result<FileBody> MemoryFile::taken() && {
  struct stat info {};
  // The size is asked for now because the file was empty when its `FileBody` was built with length
  // 0.
  if (::fstat(file.fd(), &info) != 0) return fail_errno(errno);
  return FileBody(file.release(), 0, static_cast<std::uint64_t>(info.st_size));
}

KeptMixes::KeptMixes(fs::path versions, const EngineSlot& engine) : versions_(std::move(versions)), engine_(engine) {}

KeptMixes::~KeptMixes() {
  std::thread thread;
  {
    MutexLock lock(queue_mutex_);
    stopping_ = true;
    waiting_.clear();
    // Moved out so that the join happens without `queue_mutex_`, which `run()` must take to see
    // `stopping_`; joining under the lock would deadlock.
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

std::optional<FileBody> KeptMixes::kept(const std::string& id, std::uint64_t samples, std::uint64_t start,
                                        std::uint64_t end) {
  const fs::path folder = versions_ / id;
  auto name = listening_mix_name(folder, samples);
  if (!name) return std::nullopt;
  if (auto part = kept_frames(folder / *name, samples, start, end)) return part;
  make_later(id, samples);
  return std::nullopt;
}

std::optional<std::string> KeptMixes::get(const std::string& id, std::uint64_t samples) {
  const fs::path folder = versions_ / id;
  auto name = listening_mix_name(folder, samples);
  if (!name) return std::nullopt;
  if (kept_frames(folder / *name, samples, 0, 0)) return name;
  // Held through the engine call, so a second caller for the same song waits here and then finds
  // the file instead of asking again.
  MutexLock lock(making_);
  // Made meanwhile by whoever held the lock?
  if (kept_frames(folder / *name, samples, 0, 0)) return name;
  std::shared_ptr<Engine> engine = engine_.find();
  if (!engine) return std::nullopt;
  json::Value data = json::Value::object();
  data.set("id", id);
  data.set("samples", static_cast<unsigned long long>(samples));
  data.set("file", *name);
  if (auto made = engine->call("listening_mix", std::move(data)); !made) {
    log_line(fmt::format("Keeping the listening mix of {}: {}", id, made.error().chain_text()));
    return std::nullopt;
  }
  // Only after a success, so a failed request leaves the older mixes in place.
  remove_other_mixes(folder, *name);
  return name;
}

void KeptMixes::make_later(std::string id, std::uint64_t samples) {
  {
    MutexLock lock(queue_mutex_);
    if (stopping_) return;
    // Asked for again while it waits (a range of it, say): once is enough.
    for (const Song& song : waiting_) {
      if (song.id == id && song.samples == samples) return;
    }
    waiting_.push_back({std::move(id), samples});
    // Started by the first request. The new thread blocks on `queue_mutex_` until this scope ends
    // and then finds the song already queued.
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error& error) {
        // Without the thread the first range makes the mix instead.
        log_line(fmt::format("Keeping listening mixes: {}", error.what()));
        waiting_.clear();
        return;
      }
    }
  }
  wake_.notify_one();
}

// Holds the queue's lock only while taking a song, so others can queue during the slow `get()`. A
// song queued again while it is being made costs little, as `get()` then finds its file.
void KeptMixes::run() {
  for (;;) {
    Song song;
    {
      MutexLock lock(queue_mutex_);
      while (!stopping_ && waiting_.empty()) wake_.wait(queue_mutex_);
      if (stopping_) return;
      song = std::move(waiting_.front());
      waiting_.pop_front();
    }
    get(song.id, song.samples);
  }
}

}  // namespace tunewick::daemon::playback
