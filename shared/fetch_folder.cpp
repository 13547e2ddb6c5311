// A models folder as the downloader lays it out and finds it: each listed
// file's target and partial file, whether a file there matches its listing,
// what is still to fetch (told without fetching) and the room for it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "shared/digest.hpp"
#include "shared/fd.hpp"
#include "shared/fetch.hpp"
#include "shared/files.hpp"
#include "shared/thread_safety.hpp"

namespace tunewick::fetch {

namespace fs = std::filesystem;

namespace {

// Progress is passed on only at running totals that are exact multiples of 32 MiB.
constexpr std::uint64_t kProgressEvery = 32ull << 20;
constexpr std::uint64_t kQuickFrom = 16ull << 20;  // quick estimates judge files this big by size alone

// The digest that is compared, when the file lists one.
const std::optional<std::string>& expected_digest(const RemoteFile& file) {
  // sha256 wins when both digests are listed. check_with_progress picks its algorithm by the same
  // preference, so the two must change together. The reference points into `file`, which has to
  // outlive it.
  return file.sha256 ? file.sha256 : file.git_oid;
}

// --- CHECKS: full checks already done in this process -------------------------

struct Check {
  // The listed digest the file was compared with, so a changed listing makes the entry useless.
  std::string digest;
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  bool result = false;
};

Mutex checks_mutex;
// Keyed by target path, one entry each; a newer check of the same path replaces the older one.
std::map<std::string, Check> checks TW_GUARDED_BY(checks_mutex);

}  // namespace

json::Value MissingFile::to_json() const {
  json::Value v = json::Value::object();
  v.set("path", path);
  v.set("bytes", static_cast<unsigned long long>(bytes));
  v.set("reason", reason);
  return v;
}

// False means absent, the wrong size or a different digest; an error means the check itself could
// not be completed or was stopped. With no digest listed, the right size is enough.
Result<bool> RemoteFile::check_with_progress(const fs::path& file, const std::atomic<bool>& stop,
                                             const std::function<void(std::uint64_t)>& on_bytes) const {
  auto length = file_length(file);
  if (!length || *length != size) return false;
  const std::optional<std::string>& expected = expected_digest(*this);
  if (!expected) return true;

  Digest digest(sha256 ? Digest::Kind::sha256 : Digest::Kind::sha1);
  if (!digest.started()) return fail("Could not start a digest");
  if (!sha256) {
    // A git blob id covers a header before the content.
    std::string header = "blob " + std::to_string(size);
    // For a size of 12 the header is the 7 characters "blob 12", and 8 bytes are hashed:
    // std::string keeps a NUL just past its end.
    digest.update(std::string_view(header.data(), header.size() + 1));  // with its NUL byte
  }
  Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(Error::system(errno).context(fmt::format("Cannot open {}", file.string())));
  if (stop) return fail(cancelled());
  // Returning false from the callback ends the read. The result is negative when stopped, a
  // positive errno when reading failed, and zero when the whole file was hashed.
  const int read = digest.update_file(in.get(), [&](std::uint64_t total) {
    if (total % kProgressEvery == 0 && on_bytes) on_bytes(total);
    return !stop;
  });
  if (read < 0) return fail(cancelled());
  if (read > 0) return fail(Error::system(read).context(fmt::format("Cannot read {}", file.string())));
  std::string found = digest.finish_hex();
  if (found.empty()) return fail("Could not finish a digest");
  return found == *expected;
}

// Each segment is checked before it is appended, so the result stays below `models`. "a/../b" is
// refused at its second segment; "/a", "a//b" and "a/" are refused for an empty one.
Result<fs::path> local(const fs::path& models, const RemoteFile& file) {
  fs::path target = models;
  std::string_view rest = file.path;
  for (;;) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == ".." || segment.find_first_of(":\\") != std::string_view::npos) {
      return fail(fmt::format("The hub lists a file with an unusable name: {}", file.path));
    }
    target /= std::string(segment);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return target;
}

// The digest in the name keeps a resumed download from continuing bytes that belong to another
// listing of the same file. The partial file sits beside its target so that activation can use a
// plain rename.
fs::path partial(const fs::path& target, const RemoteFile& file) {
  std::string name = target.filename().string();
  const std::optional<std::string>& digest = expected_digest(file);
  if (digest && (is_hex(*digest, 64) || is_hex(*digest, 40))) name += "." + *digest;
  return target.parent_path() / (name + ".part");
}

std::optional<std::uint64_t> free_bytes(const fs::path& folder) {
  // A folder not made yet will be made on the file system of its nearest
  // existing ancestor.
  fs::path at = folder.empty() ? fs::path(".") : folder;
  for (;;) {
    struct statvfs space {};
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
    if (::statvfs(at.c_str(), &space) == 0) return static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    // Only a missing folder sends the search upwards. If just /data exists, /data/a/b is answered
    // at the third try. The root, or a relative path with no parent left, ends it with no answer.
    if (errno != ENOENT || at == at.parent_path() || at.parent_path().empty()) return std::nullopt;
    at = at.parent_path();
  }
}

Error no_room(NoRoom detail) {
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  // Formatted before `detail` is moved into the error below.
  std::string text = fmt::format("{} has {:.1f} GiB free and the models need {:.1f} GiB more", detail.folder,
                                 static_cast<double>(detail.free) / kGiB, static_cast<double>(detail.needed) / kGiB);
  return Error::typed(std::move(detail), std::move(text));
}

Status check_space(const fs::path& folder, std::uint64_t needed) {
  auto available = free_bytes(folder);
  // Unknown free space does not block a download; a write that then runs out of room is reported
  // by download itself.
  if (!available || *available >= needed) return {};
  NoRoom room;
  room.folder = folder.string();
  room.needed = needed;
  room.free = *available;
  return fail(no_room(std::move(room)));
}

Estimate estimate_file(const fs::path& models, const RemoteFile& file, bool quick) {
  auto target = local(models, file);
  if (!target) return {file.size, "unusable path"};
  struct stat st {};
  const bool exists = ::stat(target->c_str(), &st) == 0;
  const bool right_size = exists && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == file.size;

  // Large files of the wrong size skip the digest too and go on to the partial file below. Smaller
  // ones are hashed even for a quick estimate.
  if (quick && file.size >= kQuickFrom) {
    if (right_size) return {0, "present"};
  } else if (right_size) {
    const std::optional<std::string>& digest = expected_digest(file);
    if (!digest) return {0, "present"};
    const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    const std::string key = target->string();
    std::optional<bool> verdict;
    {
      MutexLock lock(checks_mutex);
      auto found = checks.find(key);
      // A remembered verdict counts only while size, modification time and listed digest are all
      // unchanged.
      if (found != checks.end() && found->second.size == file.size && found->second.mtime_ns == mtime_ns &&
          found->second.digest == *digest) {
        verdict = found->second.result;
      }
    }
    // Hashing runs without the mutex, so other estimates are not held up; two threads may hash the
    // same file, and the later result stays. The modification time was read beforehand, so a write
    // during the hash that changes it forces a new check next time.
    if (!verdict) {
      const std::atomic<bool> never{false};
      auto checked = file.check_with_progress(*target, never, [](std::uint64_t) {});
      verdict = checked && *checked;
      // A check that failed with an error is not remembered: the file counts as not present now
      // and is tried again on the next call.
      if (checked) {
        MutexLock lock(checks_mutex);
        checks[key] = Check{*digest, mtime_ns, file.size, *checked};
      }
    }
    if (*verdict) return {0, "present"};
  }

  // With 30 of 100 bytes already in the partial file, 70 remain. An empty partial file is ignored,
  // so the target itself decides the reason.
  if (auto part = file_length(partial(*target, file)); part && *part > 0) {
    return {*part > file.size ? 0 : file.size - *part, "incomplete download"};
  }
  if (!exists) return {file.size, "missing"};
  return {file.size, "different size or checksum"};
}

std::uint64_t preview_bytes(const fs::path& models, const std::vector<RemoteFile>& files) {
  std::uint64_t bytes = 0;
  for (const RemoteFile& file : files) bytes += estimate_file(models, file, true).bytes;
  return bytes;
}

std::vector<MissingFile> missing_files(const fs::path& models, const std::vector<RemoteFile>& files) {
  std::vector<MissingFile> missing;
  for (const RemoteFile& file : files) {
    // The full check may read whole files on the first call; later calls reuse the remembered
    // verdicts.
    Estimate estimate = estimate_file(models, file, false);
    if (estimate.bytes > 0) missing.push_back({file.path, estimate.bytes, std::move(estimate.reason)});
  }
  return missing;
}
}  // namespace tunewick::fetch
