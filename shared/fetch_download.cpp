// Verified resumable downloads into a models folder: the transfer of each
// file into its partial file, its retries, and the activation that moves the
// verified files into place under the folder's locks.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "shared/fd.hpp"
#include "shared/fetch.hpp"
#include "shared/files.hpp"
#include "shared/thread_safety.hpp"

namespace tunewick::fetch {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBlock = 1 << 20;
constexpr std::size_t kChannelDepth = 4;
constexpr std::uint32_t kAttemptsWithoutProgress = 5;

constexpr const char* kDownloadLock = ".tunewick-download.lock";
constexpr const char* kModelsLock = ".tunewick-models.lock";

Result<Fd> open_lock(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::system(errno).context(fmt::format("Cannot open {}", path.string())));
  return Fd(fd);
}

// Whether the lock was taken; false when another holder has it.
Result<bool> try_lock(int fd, int kind) {
  while (::flock(fd, kind | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return fail_errno(errno);
  }
  return true;
}

// --- one attempt's body, read on a thread of its own ----------------------------

// The bounded hand-over between the reader thread and the downloading thread.
class Channel {
 public:
  // What the downloading side finds: a block, else the end of the body
  // (with the error that ended it, if one did), else nothing yet.
  struct Taken {
    std::optional<std::string> block;
    bool ended = false;
    std::optional<Error> error;
  };

  // The reader's next block, once fewer than kChannelDepth wait; false when
  // nobody listens any more.
  bool put(std::string_view block) TW_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (blocks_.size() >= kChannelDepth && !abandoned) changed_.wait(mutex_);
    if (abandoned) return false;
    blocks_.emplace_back(block);
    changed_.notify_all();
    return true;
  }
  // The body ended, with the error that ended it when one did.
  void end(std::optional<Error> error) TW_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    error_ = std::move(error);
    ended_ = true;
    changed_.notify_all();
  }
  // Waits up to `poll` for a block or the end.
  Taken take(std::chrono::milliseconds poll) TW_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const auto until = Clock::now() + poll;
    while (blocks_.empty() && !ended_) {
      if (changed_.wait_until(mutex_, until) == std::cv_status::timeout) break;
    }
    Taken taken;
    if (!blocks_.empty()) {
      taken.block = std::move(blocks_.front());
      blocks_.pop_front();
      changed_.notify_all();
    } else if (ended_) {
      taken.ended = true;
      taken.error = std::move(error_);
    }
    return taken;
  }
  // Nobody listens any more: the reader stops at its next block.
  void abandon() TW_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    abandoned = true;
    changed_.notify_all();
  }

  // Also read by the body's reads themselves, without the lock.
  std::atomic<bool> abandoned{false};

 private:
  Mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::string> blocks_ TW_GUARDED_BY(mutex_);
  std::optional<Error> error_ TW_GUARDED_BY(mutex_);
  bool ended_ TW_GUARDED_BY(mutex_) = false;
};

void read_body(Response response, std::shared_ptr<Channel> channel) {
  std::string block(kBlock, '\0');
  for (;;) {
    auto got = response.read(block.data(), block.size(), &channel->abandoned);
    if (!got || *got == 0) {
      channel->end(got ? std::nullopt : std::optional<Error>(std::move(got.error())));
      return;
    }
    if (!channel->put(std::string_view(block.data(), *got))) return;
  }
}

// Tells the reader thread, however the receiving side ends, that nobody
// listens any more.
struct Abandon {
  std::shared_ptr<Channel> channel;
  ~Abandon() { channel->abandon(); }
};

// A failed attempt, and whether another attempt may help.
struct Failure {
  Error error;
  bool retry = false;
};

class Downloader {
 public:
  Downloader(const Hub& hub, const std::atomic<bool>& stop, const ProgressCallback& progress, const Timing& timing)
      : hub_(hub), stop_(stop), progress_(progress), timing_(timing) {}

  // Checks every file as it lies in the folder, reporting the check's
  // progress; marks those to fetch and returns the bytes they still need.
  Result<std::uint64_t> check_present(const std::vector<RemoteFile>& files, const std::vector<fs::path>& targets,
                                      std::vector<bool>& marked);
  // Fetches and verifies the marked files, in order, reporting each; the
  // partial file and the target of each.
  Result<std::vector<std::pair<fs::path, fs::path>>> fetch_marked(const std::vector<RemoteFile>& files,
                                                                  const std::vector<fs::path>& targets,
                                                                  const std::vector<bool>& marked);

 private:
  void report() {
    if (progress_) progress_(state_);
  }
  // Fetches and verifies one file into its partial file; the partial's path.
  Result<fs::path> fetch(const RemoteFile& file, const fs::path& target);

  // One attempt: the partial file grows from `offset` towards the size.
  tl::expected<std::uint64_t, Failure> attempt(const RemoteFile& file, const fs::path& part, std::uint64_t offset);
  Status wait_before_retry(std::uint32_t count);

  const Hub& hub_;
  const std::atomic<bool>& stop_;
  const ProgressCallback& progress_;
  const Timing& timing_;
  Progress state_;
  std::uint64_t finished_bytes_ = 0;  // sizes of the files finished in this phase
};

tl::expected<std::uint64_t, Failure> Downloader::attempt(const RemoteFile& file, const fs::path& part,
                                                         std::uint64_t offset) {
  auto response =
      hub_.get(hub_.url(file.path), offset > 0 ? std::optional<std::uint64_t>(offset) : std::nullopt, &stop_);
  if (!response) {
    bool retry = response.error().find<Unreachable>() != nullptr;
    return tl::unexpected(Failure{std::move(response.error()), retry});
  }
  // A hub that ignores the range sends the whole file again.
  if (response->status() == 200) offset = 0;

  Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  // A disk or quota that is full stays full while we wait: that write
  // failure ends the download instead of being retried like a stall.
  auto local_failure = [](Error error) {
    const bool retry = error.kind() != ErrorKind::no_space;
    return tl::unexpected(Failure{std::move(error), retry});
  };
  auto io_failure = [&](int err, std::string_view doing) {
    return local_failure(Error::system(err).context(fmt::format("{} {}", doing, part.string())));
  };
  if (out.get() < 0) return io_failure(errno, "Cannot open");
  if (::ftruncate(out.get(), static_cast<off_t>(offset)) != 0) return io_failure(errno, "Cannot cut");
  if (::lseek(out.get(), 0, SEEK_END) < 0) return io_failure(errno, "Cannot seek in");
  state_.bytes_done = finished_bytes_ + offset;
  report();

  auto channel = std::make_shared<Channel>();
  std::thread(read_body, std::move(*response), channel).detach();
  Abandon abandon{channel};

  auto heard = Clock::now();
  for (;;) {
    if (stop_) return tl::unexpected(Failure{cancelled(), false});
    Channel::Taken taken = channel->take(timing_.poll);
    if (taken.block) {
      const std::string& block = *taken.block;
      if (auto written = write_all(out.get(), std::string_view(block.data(), block.size())); !written) {
        return local_failure(std::move(written.error()).context(fmt::format("Cannot write {}", part.string())));
      }
      offset += block.size();
      state_.bytes_done = finished_bytes_ + offset;
      state_.retries = 0;  // this attempt is making progress
      report();
      heard = Clock::now();
      // A body longer than listed is refused as soon as it shows, rather
      // than filling the disk with whatever the server goes on sending.
      if (offset > file.size) break;
      continue;
    }
    if (taken.ended) {
      if (taken.error) {
        return tl::unexpected(Failure{std::move(*taken.error).context(fmt::format("Downloading {}", file.path)), true});
      }
      break;
    }
    if (Clock::now() - heard > timing_.stall) {
      double seconds = std::chrono::duration<double>(timing_.stall).count();
      return tl::unexpected(Failure{Error(fmt::format("no data arrived for {:g} s", seconds)), true});
    }
  }
  out.reset();
  if (offset < file.size) {
    return tl::unexpected(Failure{Error(fmt::format("{} stopped at {} of {} bytes", file.path, offset, file.size)), true});
  }
  return offset;
}

Status Downloader::wait_before_retry(std::uint32_t count) {
  const auto until = Clock::now() + count * timing_.retry_step;
  while (Clock::now() < until) {
    if (stop_) return fail(cancelled());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    std::this_thread::sleep_for(std::min(left, timing_.poll));
  }
  if (stop_) return fail(cancelled());
  return {};
}

Result<fs::path> Downloader::fetch(const RemoteFile& file, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("Cannot create {}", target.parent_path().string())));
  const fs::path part = partial(target, file);
  std::uint32_t count = 0;
  for (;;) {
    const std::uint64_t before = file_length(part).value_or(0);
    std::uint64_t offset = before > file.size ? 0 : before;
    if (offset == file.size && !file_length(part)) {
      // An empty file has no body to fetch, yet it is a file like any other:
      // its partial file is made here, to be verified and moved with the rest.
      Fd made(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
      if (made.get() < 0) return fail(Error::system(errno).context(fmt::format("Cannot create {}", part.string())));
    } else if (offset != file.size) {
      auto done = attempt(file, part, offset);
      if (done) {
        offset = *done;
      } else {
        auto now = file_length(part);
        count = (now && *now > before) ? 1 : count + 1;
        if (!done.error().retry || count >= kAttemptsWithoutProgress) return fail(std::move(done.error().error));
        state_.retries = count;
        report();
        if (auto waited = wait_before_retry(count); !waited) return fail(std::move(waited.error()));
        continue;
      }
    }
    if (offset != file.size) return fail(fmt::format("{} arrived with {} of {} bytes", file.path, offset, file.size));
    state_.checking = true;
    state_.retries = 0;
    report();
    auto matches = file.check_with_progress(part, stop_, [](std::uint64_t) {});
    if (!matches) return fail(std::move(matches.error()));
    if (!*matches) {
      if (::unlink(part.c_str()) != 0 && errno != ENOENT) {
        return fail(Error::system(errno).context(fmt::format("Cannot remove {}", part.string())));
      }
      return fail(fmt::format("{} did not match its checksum and was removed; download it again", file.path));
    }
    return part;
  }
}

}  // namespace

json::Value Progress::to_json() const {
  json::Value v = json::Value::object();
  v.set("file", file);
  v.set("checking", checking);
  v.set("files_done", files_done);
  v.set("files", files);
  v.set("bytes_done", static_cast<unsigned long long>(bytes_done));
  v.set("bytes", static_cast<unsigned long long>(bytes));
  v.set("retries", static_cast<unsigned>(retries));
  return v;
}

namespace {

// The bytes a marked file still has to write beside its target.
std::uint64_t still_to_fetch(const RemoteFile& file, const fs::path& target) {
  auto part = file_length(partial(target, file));
  if (!part) return file.size;
  return *part > file.size ? 0 : file.size - *part;
}

// A write that failed for room, told as the folder's room: what the marked
// files still need (the partial files keep what arrived) and what is free.
Error out_of_room(Error error, const fs::path& models, const std::vector<RemoteFile>& files,
                  const std::vector<fs::path>& targets, const std::vector<bool>& marked) {
  NoRoom room;
  room.folder = models.string();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (marked[i]) room.needed += still_to_fetch(files[i], targets[i]);
  }
  room.free = free_bytes(models).value_or(0);
  // The operating system's words stay the message, as every caller showed
  // them before; the room rides along for those that tell it themselves.
  return Error::typed(std::move(room), error.chain_text()).with_kind(ErrorKind::no_space);
}

// The models folder's download lock, taken without waiting: one download
// into a folder at a time.
Result<Fd> take_download_lock(const fs::path& models) {
  std::error_code ec;
  fs::create_directories(models, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("Cannot create the models folder {}", models.string())));
  auto download_lock = open_lock(models / kDownloadLock);
  if (!download_lock) return fail(std::move(download_lock.error()));
  auto locked = try_lock(download_lock->get(), LOCK_EX);
  if (!locked) return fail(std::move(locked.error()));
  if (!*locked) return fail("Another model download is using this folder");
  return std::move(*download_lock);
}

// Every file's place in the folder, each name checked before anything is
// read or fetched.
Result<std::vector<fs::path>> targets_of(const fs::path& models, const std::vector<RemoteFile>& files) {
  std::vector<fs::path> targets;
  for (const RemoteFile& file : files) {
    auto target = local(models, file);
    if (!target) return fail(std::move(target.error()));
    targets.push_back(std::move(*target));
  }
  return targets;
}


// The verified files replace their targets, once no service reads the folder.
Status activate(const fs::path& models, const std::vector<std::pair<fs::path, fs::path>>& verified) {
  auto models_lock = open_lock(models / kModelsLock);
  if (!models_lock) return fail(std::move(models_lock.error()));
  auto activating = try_lock(models_lock->get(), LOCK_EX);
  if (!activating) return fail(std::move(activating.error()));
  if (!*activating) {
    return fail("The verified model update is ready. Stop the running service and repeat the download to activate it");
  }
  for (const auto& [part, target] : verified) {
    if (::rename(part.c_str(), target.c_str()) != 0) {
      return fail(Error::system(errno).context(fmt::format("Cannot move {} into place", target.string())));
    }
  }
  return {};
}

}  // namespace

Result<std::uint64_t> Downloader::check_present(const std::vector<RemoteFile>& files,
                                                const std::vector<fs::path>& targets, std::vector<bool>& marked) {
  std::uint64_t needed = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const RemoteFile& file = files[i];
    state_ = Progress{file.path, true, 0, 1, 0, file.size, 0};
    report();
    auto matches = file.check_with_progress(targets[i], stop_, [&](std::uint64_t read) {
      state_.bytes_done = read;
      report();
    });
    if (!matches) return fail(std::move(matches.error()));
    if (*matches) continue;
    marked[i] = true;
    needed += still_to_fetch(file, targets[i]);
  }
  return needed;
}

Result<std::vector<std::pair<fs::path, fs::path>>> Downloader::fetch_marked(const std::vector<RemoteFile>& files,
                                                                          const std::vector<fs::path>& targets,
                                                                          const std::vector<bool>& marked) {
  std::uint64_t total = 0;
  for (const RemoteFile& file : files) total += file.size;
  state_ = Progress{};
  state_.files = static_cast<unsigned>(files.size());
  state_.bytes = total;
  std::vector<std::pair<fs::path, fs::path>> verified;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const RemoteFile& file = files[i];
    state_.file = file.path;
    state_.checking = false;
    state_.retries = 0;
    state_.bytes_done = finished_bytes_;
    report();
    if (marked[i]) {
      auto part = fetch(file, targets[i]);
      if (!part) return fail(std::move(part.error()));
      verified.emplace_back(std::move(*part), targets[i]);
    }
    ++state_.files_done;
    finished_bytes_ += file.size;
    state_.bytes_done = finished_bytes_;
    state_.checking = false;
    if (marked[i]) report();
  }
  return verified;
}

Result<Downloaded> download(const Hub& hub, const std::vector<RemoteFile>& files, const fs::path& models,
                            const std::atomic<bool>& stop, const ProgressCallback& progress, const Timing& timing) {
  auto download_lock = take_download_lock(models);
  if (!download_lock) return fail(std::move(download_lock.error()));
  auto targets = targets_of(models, files);
  if (!targets) return fail(std::move(targets.error()));

  Downloader downloader(hub, stop, progress, timing);
  std::vector<bool> marked(files.size(), false);
  auto needed = downloader.check_present(files, *targets, marked);
  if (!needed) return fail(std::move(needed.error()));
  if (auto room = check_space(models, *needed); !room) return fail(std::move(room.error()));
  auto verified = downloader.fetch_marked(files, *targets, marked);
  if (!verified && verified.error().kind() == ErrorKind::no_space && !verified.error().find<NoRoom>()) {
    return fail(out_of_room(std::move(verified.error()), models, files, *targets, marked));
  }
  if (!verified) return fail(std::move(verified.error()));

  Downloaded result{unverified(files)};
  if (verified->empty()) return result;
  if (auto activated = activate(models, *verified); !activated) return fail(std::move(activated.error()));
  return result;
}

std::vector<std::string> unverified(const std::vector<RemoteFile>& files) {
  std::vector<std::string> paths;
  for (const RemoteFile& file : files) {
    if (!file.has_digest()) paths.push_back(file.path);
  }
  return paths;
}

Result<std::optional<Lease>> model_read_lease(const fs::path& models) {
  const fs::path path = models / kModelsLock;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ENOENT) return std::optional<Lease>();
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return std::optional<Lease>();
  }
  if (fd < 0) return fail(Error::system(errno).context(fmt::format("Cannot open {}", path.string())));
  Lease lease(fd);
  auto locked = try_lock(fd, LOCK_SH);
  if (!locked) return fail(std::move(locked.error()));
  if (!*locked) return fail("The model downloader is activating an update");
  return std::optional<Lease>(std::move(lease));
}

}  // namespace tunewick::fetch
