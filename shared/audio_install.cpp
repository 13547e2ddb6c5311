#include "shared/audio_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shared/atomic_file.hpp"
#include "shared/digest.hpp"
#include "shared/fd.hpp"
#include "shared/files.hpp"
#include "shared/json_fields.hpp"
#include "shared/text.hpp"
#include "shared/thread_safety.hpp"

namespace tunewick::audio_install {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBundled = "bundled:engine.gz";

// Whether the folder's last two components are `first` and `second`.
bool ends_with(const fs::path& folder, std::string_view first, std::string_view second) {
  std::vector<std::string> parts;
  for (const fs::path& part : folder) {
    if (!part.empty() && part != "/") parts.push_back(part.string());
  }
  return parts.size() >= 2 && parts[parts.size() - 2] == first && parts.back() == second;
}

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The file URL of an absolute path, each segment percent-encoded so that no
// character of a folder name reads as part of the URL's syntax.
std::string file_url(const fs::path& path) {
  std::string url = "file://";
  for (const fs::path& part : path.relative_path()) {
    url += '/';
    url += text::percent_encode(part.string(), "-._~");
  }
  return url;
}

std::optional<fs::path> program_folder(const Host& host) {
  if (!host.program) return std::nullopt;
  return host.program->parent_path();
}

// The file as a full hash last saw it, and that hash.
struct Hashed {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  std::string digest;
};

bool same_file(const Hashed& seen, const struct stat& st) {
  auto same_time = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  return seen.device == st.st_dev && seen.inode == st.st_ino && seen.size == st.st_size &&
         same_time(seen.modified, st.st_mtim) && same_time(seen.changed, st.st_ctim);
}

// The digests of full hashes in this process, by the path hashed. Builds
// are few, so entries are never dropped; a changed file's is replaced.
struct HashedFiles {
  Mutex mutex;
  std::map<std::string, Hashed, std::less<>> files TW_GUARDED_BY(mutex);
};

HashedFiles& hashed_files() {
  static HashedFiles kept;
  return kept;
}

// The digest of the last full hash of `path`, when the file is the same one,
// unchanged since (`st` is how it is now).
std::optional<std::string> hashed_before(const fs::path& path, const struct stat& st) {
  HashedFiles& kept = hashed_files();
  MutexLock lock(kept.mutex);
  auto it = kept.files.find(path.string());
  if (it == kept.files.end() || !same_file(it->second, st)) return std::nullopt;
  return it->second.digest;
}

// Keeps the digest of a full hash of the open file `fd`, which was as `st`
// says when the hash began. A file written while it was read is not kept:
// its digest may be of neither content.
void remember_hash(const fs::path& path, int fd, const struct stat& st, const std::string& digest) {
  struct stat after {};
  if (::fstat(fd, &after) != 0) return;
  Hashed seen{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, digest};
  if (!same_file(seen, after)) return;
  HashedFiles& kept = hashed_files();
  MutexLock lock(kept.mutex);
  kept.files.insert_or_assign(path.string(), std::move(seen));
}

}  // namespace

Host Host::current() {
  Host host;
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) host.program = std::move(program);
  for (const char* name : {"HOME", "USERPROFILE"}) {
    // Only an unset variable passes to the next one, as a shell would read it.
    if (const char* value = std::getenv(name)) {
      if (*value) host.home = fs::path(value);
      break;
    }
  }
  return host;
}

Result<Asset> Asset::parse(std::string_view text) {
  json::ParseOptions options;
  options.reject_duplicate_keys = true;
  auto document = json::parse(text, options);
  if (!document) return fail(std::move(document.error()));
  auto fields = json::Fields::of(*document, "struct Asset");
  if (!fields) return fail(std::move(fields.error()));
  Asset asset;
  auto url = fields->text("url");
  if (!url) return fail(std::move(url.error()));
  auto sha256 = fields->text("sha256");
  if (!sha256) return fail(std::move(sha256.error()));
  auto size = fields->unsigned_integer("size");
  if (!size) return fail(std::move(size.error()));
  auto binary_size = fields->unsigned_integer("binary_size");
  if (!binary_size) return fail(std::move(binary_size.error()));
  asset.url = std::move(*url);
  asset.sha256 = std::move(*sha256);
  asset.size = *size;
  asset.binary_size = *binary_size;
  if (!is_hex(asset.sha256, 64) || asset.size < 1 || asset.size > kMaxDownload || asset.binary_size < 1 ||
      asset.binary_size > kMaxBinary) {
    return fail("Invalid audio.cpp engine manifest");
  }
  return asset;
}

Result<Asset> Asset::read(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("Cannot read {}", path.string())));
  if (!*bytes) return fail(Error::system(ENOENT).context(fmt::format("Cannot read {}", path.string())));
  return parse(**bytes);
}

Status Asset::verify(const fs::path& path, Check check) const {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(Error::system(errno).context(fmt::format("Cannot open {}", path.string())));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(Error::system(errno).context(fmt::format("Cannot examine {}", path.string())));
  if (static_cast<std::uint64_t>(st.st_size) != binary_size) return fail("Wrong audio.cpp engine size");

  std::optional<std::string> found;
  if (check == Check::listing) found = hashed_before(path, st);
  if (!found) {
    Digest digest;
    if (!digest.started()) return fail("Could not start a digest");
    if (int err = digest.update_file(in.get()); err != 0) {
      return fail(Error::system(err).context(fmt::format("Cannot read {}", path.string())));
    }
    found = digest.finish_hex();
    if (found->empty()) return fail("Could not finish a digest");
    remember_hash(path, in.get(), st, *found);
  }
  // An entry may be written in either case; the digest is the same number.
  if (*found != lower(sha256)) return fail("audio.cpp engine checksum mismatch");
  return {};
}

fs::path Asset::alternate(const fs::path& engine_folder) const {
  return engine_folder / ".managed" / std::string(kPinnedBuild) / sha256;
}

json::Value Asset::record() const {
  json::Value v = json::Value::object();
  v.set("sha256", lower(sha256));
  v.set("binary_size", static_cast<unsigned long long>(binary_size));
  return v;
}

Result<fs::path> directory(const Host& host) {
  if (!host.home || !host.home->is_absolute()) {
    return fail("No home folder is set (HOME), so there is no audio.cpp engine folder");
  }
  return *host.home / ".local" / "share" / "tunewick" / "audiocpp";
}

std::optional<fs::path> resources(const Host& host) {
  auto folder = program_folder(host);
  if (!folder || !ends_with(*folder, "usr", "bin")) return std::nullopt;
  return *folder / ".." / "lib" / "Tunewick" / "audiocpp";
}

Result<std::optional<Asset>> asset(const Host& host) {
  auto folder = resources(host);
  if (!folder) return std::optional<Asset>();
  const fs::path entry = *folder / "download.json";
  std::error_code ec;
  const bool exists = fs::exists(entry, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("Cannot examine {}", entry.string())));
  if (!exists) return std::optional<Asset>();
  auto read = Asset::read(entry);
  if (!read) return fail(std::move(read.error()));
  if (read->url == kBundled) {
    const fs::path bundled = *folder / "engine.gz";
    if (!bundled.is_absolute()) return fail("Invalid bundled engine path");
    read->url = file_url(bundled);
  }
  return std::optional<Asset>(std::move(*read));
}

Result<fs::path> executable(std::string_view build, const Host& host) {
  auto engine = directory(host);
  if (build == kPinnedBuild) {
    auto entry = asset(host);
    if (entry && *entry && engine) {
      fs::path managed = (*entry)->alternate(*engine) / std::string(kServer);
      if (regular_file(managed)) return managed;
    } else if (!entry || !*entry) {
      auto folder = program_folder(host);
      if (folder && ends_with(*folder, "Contents", "MacOS") && regular_file(*folder / std::string(kServer))) {
        return *folder / std::string(kServer);
      }
    }
  }
  if (!engine) return fail(std::move(engine.error()));
  return *engine / std::string(build) / std::string(kServer);
}

Result<fs::path> manifest_path(std::string_view build, const Host& host) {
  auto server = executable(build, host);
  if (!server) return fail(std::move(server.error()));
  const fs::path folder = server->parent_path();
  if (ends_with(folder, "Contents", "MacOS")) return folder / ".." / "Resources" / "audiocpp" / std::string(kManifest);
  return folder / std::string(kManifest);
}

std::optional<fs::path> catalog_path(const Host& host) {
  if (auto folder = resources(host); folder && regular_file(*folder / "download.json")) {
    return *folder / std::string(kManifest);
  }
  auto server = executable(kPinnedBuild, host);
  if (!server || !regular_file(*server)) return std::nullopt;
  auto manifest = manifest_path(kPinnedBuild, host);
  if (!manifest) return std::nullopt;
  return *manifest;
}

Status write_record(const fs::path& folder, const Asset& asset) {
  return write_atomic(folder / std::string(kRecord), asset.record().dump_pretty());
}

namespace {

// The install record beside `server`: none when there is no record file.
Result<std::optional<Asset>> install_record(std::string_view build, const fs::path& server) {
  auto recorded = read_file(server.parent_path() / std::string(kRecord));
  if (!recorded) return fail(std::move(recorded.error()));
  if (!*recorded) return std::optional<Asset>();
  auto document = json::parse(**recorded);
  const std::string* sha256 = document ? (*document)["sha256"].as_string() : nullptr;
  auto size = document ? (*document)["binary_size"].as_u64() : std::nullopt;
  if (!sha256 || !is_hex(*sha256, 64) || !size) {
    return fail(fmt::format("audio.cpp engine {} has an unreadable install record", build));
  }
  Asset expected;
  expected.sha256 = *sha256;
  expected.binary_size = *size;
  return std::optional<Asset>(std::move(expected));
}

}  // namespace

Result<fs::path> runnable(std::string_view build, const Host& host, Check check) {
  auto server = executable(build, host);
  if (!server) return fail(std::move(server.error()));
  std::optional<Asset> verified;  // the entry the server was hashed against
  if (build == kPinnedBuild) {
    auto entry = asset(host);
    if (!entry) return fail(std::move(entry.error()));
    if (*entry) {
      if (auto checked = (*entry)->verify(*server, check); !checked) {
        return fail(std::move(checked.error()).context("Install the pinned audio.cpp engine in Setup"));
      }
      verified = std::move(*entry);
    }
  }
  if (!server->is_absolute() || !regular_file(*server)) {
    return fail(fmt::format("Missing audio.cpp server. Install build {} or select another installed build", build));
  }
  // A build this program installed carries its record, so a server changed
  // since never runs; a build without one is the user's own, placed in the
  // engine folder by hand, and runs as it is.
  auto record = install_record(build, *server);
  if (!record) return fail(std::move(record.error()));
  // A record of the very entry just checked needs no second hash.
  const bool same = verified && *record && lower((*record)->sha256) == lower(verified->sha256) &&
                    (*record)->binary_size == verified->binary_size;
  if (*record && !same) {
    if (auto checked = (*record)->verify(*server, check); !checked) return fail(std::move(checked.error()));
  }
  return *server;
}

}  // namespace tunewick::audio_install
