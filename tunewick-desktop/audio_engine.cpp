/*
 * Installs one pinned engine build and answers whether it is installed and startable. The install
 * picks a destination, prepares everything in a temporary folder beside it and moves that folder
 * into place at the end. The server's bytes go from a Source (a local file or an HTTPS body) into
 * a temporary file, then through gunzip into the prepared folder, where they are verified before
 * the move. The same completeness test is applied to existing folders at the start and to the
 * destination just before the move. The cancel flag is shared with a watchdog thread that lives
 * only as long as an HTTPS source.
 */
#include "tunewick-desktop/audio_engine.hpp"

#include <archive.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shared/fd.hpp"
#include "shared/files.hpp"
#include "shared/text.hpp"
#include "tunewick-desktop/writable.hpp"

namespace tunewick_desktop::audio_engine {

namespace fs = std::filesystem;
using tunewick::Error;
using tunewick::fail;
using tunewick::Fd;
using tunewick::Result;
using tunewick::Status;
using tunewick::audio_install::Asset;
using tunewick::audio_install::Host;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunk = 131'072;
// copy_resources copies these names and laid_out requires them, so one list keeps an install and
// its check in agreement.
constexpr const char* kLicences[] = {"LICENSE.audio.cpp", "NOTICES.audio.cpp"};

Error system_error(int err, std::string_view doing, const fs::path& path) {
  return Error::system(err).context(fmt::format("{} {}", doing, path.string()));
}

// The path's own entry, links not followed.
std::optional<struct stat> entry(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool plain_file(const fs::path& path) {
  auto st = entry(path);
  return st && S_ISREG(st->st_mode);
}

// Only ENOENT counts as absent; a failure such as a permission error is reported, so install does
// not mistake an unreadable path for a free one. lstat makes a dangling link count as present.
Result<bool> present(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(system_error(errno, "Cannot examine", path));
}

// A temporary folder removed when it goes out of scope, unless kept.
class TemporaryFolder {
 public:
  static Result<TemporaryFolder> make(const fs::path& parent, std::string_view prefix) {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string;
    // afterwards it holds the real path.
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return fail(system_error(errno, "Cannot create a folder in", parent));
    return TemporaryFolder(fs::path(pattern));
  }
  // An empty path means there is nothing to remove. The source is cleared explicitly because a
  // moved-from path has no guaranteed value, and its destructor could otherwise delete the folder
  // too early.
  TemporaryFolder(TemporaryFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  explicit TemporaryFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// rename(2) that fails instead of replacing an (empty) folder at `to`.
Status rename_new(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE makes the kernel check and move in one step, so a folder that appears after
  // the caller's own check is still not overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(system_error(errno, "Cannot move the engine to", to));
  }
  return {};
}

// --- the download ------------------------------------------------------------

// One source of the compressed engine: reads of at most a chunk.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
};

class FileSource : public Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buffer, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error::system(errno).context("Cannot read the local audio.cpp package"));
      return static_cast<std::size_t>(n);
    }
  }

 private:
  Fd fd_;
};

// An HTTPS body whose reads end when the cancel flag is set or no byte has
// arrived for the stall time: a watchdog thread tells the response to give up.
class HttpSource : public Source {
 public:
  HttpSource(tunewick::fetch::Response response, const std::atomic<bool>& cancel, std::chrono::milliseconds stall)
      : response_(std::move(response)), cancel_(cancel), stall_(stall), heard_(Clock::now().time_since_epoch().count()) {
    watchdog_ = std::thread([this] { watch(); });
  }
  // The thread uses this object's members, so it has to be joined before they are destroyed. It
  // notices done_ after its current sleep of 50 ms.
  ~HttpSource() override {
    done_ = true;
    watchdog_.join();
  }
  // abandon_ serves both reasons for giving up; the other two flags tell cancel from stall, with
  // cancel winning when both are set. Data that did arrive is returned even if cancel was set
  // meanwhile, and receive tests the flag before its next read.
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    auto got = response_.read(buffer, size, &abandon_);
    heard_ = Clock::now().time_since_epoch().count();
    if (got) return got;
    if (cancel_) return fail(tunewick::fetch::cancelled());
    if (stalled_) return fail(fmt::format("no data arrived for {} s", stall_.count() / 1000));
    return fail(std::move(got.error()));
  }

 private:
  // Polls about every 50 ms. With a stall time of 60,000 ms and the last read finished at second
  // 10, the first poll after second 70 sets stalled_ and abandon_, and a read that then fails
  // reports "no data arrived for 60 s". Neither flag is cleared again, so a stall is final for
  // this source.
  void watch() {
    while (!done_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto since = Clock::now() - Clock::time_point(Clock::duration(heard_.load()));
      if (since > stall_) stalled_ = true;
      if (cancel_ || stalled_) abandon_ = true;
    }
  }

  tunewick::fetch::Response response_;
  // Held by reference, so the caller's flag must outlive this source.
  const std::atomic<bool>& cancel_;
  std::chrono::milliseconds stall_;
  // Steady clock ticks of the last return from read, or of construction before the first one;
  // atomic because the watchdog reads it while the download thread writes it.
  std::atomic<Clock::rep> heard_;
  std::atomic<bool> abandon_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> done_{false};
  std::thread watchdog_;
};

// The local path of a file URL: no host, an empty one or "localhost".
std::optional<fs::path> local_path(std::string_view url) {
  std::string_view rest = url.substr(5);  // after "file:"
  if (rest.rfind("//", 0) == 0) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && tunewick::text::percent_decode(host) != "localhost") return std::nullopt;
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash);
  }
  // Tested before decoding, so a raw ? or # is refused while an encoded %23 can still stand for a
  // # in a file name.
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  fs::path path(tunewick::text::percent_decode(rest));
  if (!path.is_absolute() || path == "/") return std::nullopt;
  return path;
}

std::string scheme_of(std::string_view url) {
  auto colon = url.find(':');
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme;
}

Result<std::unique_ptr<Source>> open_source(const Asset& asset, const std::atomic<bool>& cancel,
                                            const Transport& transport) {
  const std::string scheme = scheme_of(asset.url);
  if (scheme == "file") {
    auto path = local_path(asset.url);
    if (!path) return fail("Invalid local engine location");
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(system_error(errno, "Cannot open", *path).context("Local audio.cpp trial package is missing"));
    return std::unique_ptr<Source>(std::make_unique<FileSource>(fd));
  }
  if (scheme != "https") return fail("Expected HTTPS for audio.cpp");
  tunewick::fetch::Request request;
  request.url = asset.url;
  request.https_only = true;
  request.ca_file = transport.ca_file;
  request.connect_timeout = transport.connect;
  request.head_timeout = transport.head;
  // Asks for the body without a content encoding, because receive counts the bytes against the
  // size of the compressed file itself.
  request.headers.push_back("Accept-Encoding: identity");
  auto response = tunewick::fetch::open(request);
  if (!response) return fail(std::move(response.error()));
  if (long status = response->status(); status != 200) {
    return fail(Error(fmt::format("HTTP {}", status)).context("Incomplete audio.cpp download"));
  }
  return std::unique_ptr<Source>(std::make_unique<HttpSource>(std::move(*response), cancel, transport.body_stall));
}

// Copies at most size + 1 bytes of the source into `out`; the byte count.
Result<std::uint64_t> receive(Source& source, int out, const Asset& asset, const std::atomic<bool>& cancel,
                              tunewick::fetch::Progress& state, const tunewick::fetch::ProgressCallback& progress) {
  std::vector<char> buffer(kChunk);
  std::uint64_t total = 0;
  // One byte more than expected is enough to expose an oversized body without storing all of it.
  // For a size of 200,000 the limit is 200,001: after a full first chunk of 131,072 the next read
  // asks for 68,929, and a total of 200,001 fails the caller's equality test.
  const std::uint64_t limit = asset.size + 1;
  while (total < limit) {
    if (cancel) return fail(tunewick::fetch::cancelled());
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - total));
    auto got = source.read(buffer.data(), want);
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) break;
    if (auto written = tunewick::write_all(out, std::string_view(buffer.data(), *got)); !written) {
      return fail(std::move(written.error()));
    }
    total += *got;
    state.bytes_done = total;
    if (progress) progress(state);
  }
  return total;
}

// Decompresses the gzip stream of `in` into a new file `target` of at most
// binary_size + 1 bytes.
Status gunzip(int in, const fs::path& target, const Asset& asset) {
  // receive leaves the file offset at the end of the data, so reading on from there would find
  // nothing.
  if (::lseek(in, 0, SEEK_SET) < 0) return fail(Error::system(errno).context("Cannot rewind the download"));
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_raw(reader.get());
  auto archive_error = [&](std::string_view doing) {
    const char* why = archive_error_string(reader.get());
    return fail(Error(why ? why : "unknown error").context(fmt::format("{} the audio.cpp engine", doing)));
  };
  if (archive_read_open_fd(reader.get(), in, 65536) != ARCHIVE_OK) return archive_error("Cannot unpack");
  archive_entry* header = nullptr;
  if (archive_read_next_header(reader.get(), &header) != ARCHIVE_OK) return archive_error("Cannot unpack");
  // Without a gzip header the raw reader would pass the bytes through unchanged.
  if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return fail(Error("not gzip data").context("Cannot unpack the audio.cpp engine"));
  }
  // O_EXCL insists on a new file, and the umask can narrow the 0700, which is why unpack sets the
  // mode again.
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
  if (out.get() < 0) return fail(system_error(errno, "Cannot create", target));
  std::vector<char> buffer(kChunk);
  std::uint64_t written = 0;
  // Stops one byte past the expected size, which bounds the disk space a stream can take. With a
  // binary_size of 100 and a first block of 150, keep is 101, the loop ends, and the wrong length
  // is left for asset.verify to report.
  while (written <= asset.binary_size) {
    la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
    if (n < 0) return archive_error("Cannot unpack");
    if (n == 0) break;
    std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n),
                                                                        asset.binary_size + 1 - written));
    if (auto ok = tunewick::write_all(out.get(), std::string_view(buffer.data(), keep)); !ok) {
      return fail(std::move(ok.error()).context(fmt::format("Cannot write {}", target.string())));
    }
    written += keep;
  }
  return {};
}

Status unpack(const Asset& asset, const fs::path& folder, const std::atomic<bool>& cancel,
              const tunewick::fetch::ProgressCallback& progress, const Transport& transport) {
  if (cancel) return fail(tunewick::fetch::cancelled());
  tunewick::fetch::Progress state;
  state.file = fmt::format("audio.cpp · {}", tunewick::audio_install::kPinnedBuild);
  state.files = 1;
  state.bytes = asset.size;
  if (progress) progress(state);

  auto source = open_source(asset, cancel, transport);
  if (!source) return fail(std::move(source.error()));
  auto temporary = writable::unnamed_file(folder);
  if (!temporary) return fail(std::move(temporary.error()));
  Fd download(*temporary);
  auto total = receive(**source, download.get(), asset, cancel, state, progress);
  // Drops the source as soon as its bytes are in, which for HTTPS joins the watchdog and destroys
  // the response instead of keeping both through the decompression.
  source->reset();
  if (!total) return fail(std::move(total.error()));
  if (*total != asset.size) return fail("Incorrect audio.cpp download size");
  state.checking = true;
  if (progress) progress(state);

  const fs::path server = folder / std::string(tunewick::audio_install::kServer);
  if (auto unpacked = gunzip(download.get(), server, asset); !unpacked) return unpacked;
  // gunzip does not look at the flag, so a cancel made during it takes effect here, before the
  // server is verified.
  if (cancel) return fail(tunewick::fetch::cancelled());
  if (auto verified = asset.verify(server); !verified) return verified;
  // laid_out requires exactly 0700, which the umask may have prevented when the file was created.
  if (::chmod(server.c_str(), 0700) != 0) return fail(system_error(errno, "Cannot set the mode of", server));
  return {};
}

// --- the install ---------------------------------------------------------------

Status copy_one(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::none, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("Cannot copy {}", from.string())));
  return {};
}

// The manifest, licences and family model specs of the source folder.
Status copy_resources(const fs::path& source, const fs::path& folder, const std::atomic<bool>& cancel) {
  if (auto copied = copy_one(source / std::string(tunewick::audio_install::kManifest),
                              folder / std::string(tunewick::audio_install::kManifest));
      !copied) {
    return copied;
  }
  for (const char* name : kLicences) {
    if (auto copied = copy_one(source / name, folder / name); !copied) return copied;
  }
  std::error_code ec;
  fs::create_directory(folder / "model_specs", ec);
  if (ec) return fail(Error(ec.message()).context("Cannot create model_specs"));
  fs::directory_iterator specs(source / "model_specs", ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("Cannot list {}", (source / "model_specs").string())));
  for (const fs::directory_entry& spec : specs) {
    if (cancel) return fail(tunewick::fetch::cancelled());
    // Regular files only: a link among the model specs is not copied through.
    if (!spec.is_regular_file(ec) || spec.is_symlink(ec) || spec.path().extension() != ".json") continue;
    if (auto copied = copy_one(spec.path(), folder / "model_specs" / spec.path().filename()); !copied) return copied;
  }
  return {};
}

// Moves the prepared alternate folder over an existing one, putting the old
// one back when the second rename fails.
Status replace_alternate(const fs::path& prepared, const fs::path& destination) {
  // The holding folder sits beside the destination so that the renames stay within one file
  // system. On success its destructor deletes the old install; after a failed second rename that
  // was undone, it is empty and is removed as well.
  auto aside = TemporaryFolder::make(destination.parent_path(), ".tmp");
  if (!aside) return fail(std::move(aside.error()));
  const fs::path previous = aside->path() / "previous";
  if (::rename(destination.c_str(), previous.c_str()) != 0) {
    return fail(system_error(errno, "Cannot move aside", destination));
  }
  if (::rename(prepared.c_str(), destination.c_str()) != 0) {
    Error first = system_error(errno, "Cannot move the engine to", destination);
    if (::rename(previous.c_str(), destination.c_str()) != 0) {
      aside->keep();  // the previous install now lives only there
      return fail(system_error(errno, "Cannot move back", destination));
    }
    return fail(std::move(first));
  }
  return {};
}

}  // namespace

namespace {

// Everything of a complete install but the server's digest: the files and
// folders in place, of the right kinds.
bool laid_out(const fs::path& folder) {
  // The tests look at the entries themselves, so a link in place of the folder, server, manifest,
  // licence or model_specs makes the install incomplete.
  auto st = entry(folder);
  if (!st || !S_ISDIR(st->st_mode)) return false;
  auto server_entry = entry(folder / std::string(tunewick::audio_install::kServer));
  if (!server_entry || !S_ISREG(server_entry->st_mode) || (server_entry->st_mode & 0777) != 0700) return false;
  if (!plain_file(folder / std::string(tunewick::audio_install::kManifest))) return false;
  for (const char* name : kLicences) {
    if (!plain_file(folder / name)) return false;
  }
  auto specs = entry(folder / "model_specs");
  return specs && S_ISDIR(specs->st_mode);
}

}  // namespace

bool complete(const fs::path& folder, const Asset& asset) {
  // The cheap layout test comes first, so that the server is verified only when the rest is in
  // place.
  return laid_out(folder) && asset.verify(folder / std::string(tunewick::audio_install::kServer)).has_value();
}

Result<std::optional<Asset>> pending(const Host& host) {
  auto described = tunewick::audio_install::asset(host);
  if (!described) return fail(std::move(described.error()));
  if (!*described) return std::optional<Asset>();
  auto server = tunewick::audio_install::executable(tunewick::audio_install::kPinnedBuild, host);
  if (server && complete(server->parent_path(), **described)) return std::optional<Asset>();
  return described;
}

bool ready(const Host& host) {
  // Ready means the service would start it: the same check as before a run,
  // which hashes the server against its entry (once: the server is large),
  // and the rest of the install in place.
  auto server = tunewick::audio_install::runnable(tunewick::audio_install::kPinnedBuild, host);
  if (!server) return false;
  auto described = tunewick::audio_install::asset(host);
  // With no described entry, runnable alone decides; with one, the folder layout must hold too. An
  // entry that cannot be read gives false.
  return described && (!*described || laid_out(server->parent_path()));
}

Status install(const Asset& asset, const std::atomic<bool>& cancel, const tunewick::fetch::ProgressCallback& progress,
               const Host& host, const Transport& transport) {
  auto manifest = tunewick::audio_install::catalog_path(host);
  if (!manifest) return fail("Missing audio.cpp catalog");
  if (cancel) return fail(tunewick::fetch::cancelled());
  auto engine = tunewick::audio_install::directory(host);
  if (!engine) return fail(std::move(engine.error()));
  const fs::path target = *engine / std::string(tunewick::audio_install::kPinnedBuild);
  const fs::path alternate = asset.alternate(*engine);
  auto alternate_exists = present(alternate);
  if (!alternate_exists) return fail(std::move(alternate_exists.error()));
  if (*alternate_exists && complete(alternate, asset)) return {};
  auto target_exists = present(target);
  if (!target_exists) return fail(std::move(target_exists.error()));
  // A complete target settles the matter only while no alternate exists. An alternate that is
  // present but incomplete is rebuilt even when the target is complete.
  if (!*alternate_exists && complete(target, asset)) return {};

  // The target is never replaced: an incomplete one sends the build aside.
  const fs::path destination = (*target_exists || *alternate_exists) ? alternate : target;
  const fs::path parent = destination.parent_path();
  if (parent.empty()) return fail("Missing engine directory");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("Cannot create {}", parent.string())));

  // Made in the destination's own parent, because rename cannot move a folder across file systems.
  auto staging = TemporaryFolder::make(parent, ".install-");
  if (!staging) return fail(std::move(staging.error()));
  if (auto unpacked = unpack(asset, staging->path(), cancel, progress, transport); !unpacked) return unpacked;
  if (auto copied = copy_resources(manifest->parent_path(), staging->path(), cancel); !copied) return copied;
  if (auto recorded = tunewick::audio_install::write_record(staging->path(), asset); !recorded) return recorded;
  if (cancel) return fail(tunewick::fetch::cancelled());

  // Preparation can take long, so the destination is examined again: if another install has
  // completed it meanwhile, this copy is dropped and the call succeeds.
  if (complete(destination, asset)) return {};
  auto now = present(destination);
  if (!now) return fail(std::move(now.error()));
  if (!*now) {
    if (auto moved = rename_new(staging->path(), destination); !moved) return moved;
    // The folder now belongs to the destination, and the staging object must no longer try to
    // remove its old path.
    staging->keep();
    return {};
  }
  auto st = entry(destination);
  // Only an entry at the alternate location that is not a link may be replaced. A link there, or
  // an incomplete target that appeared during the download, ends in "Engine directory changed".
  if (destination == alternate && st && !S_ISLNK(st->st_mode)) {
    if (auto replaced = replace_alternate(staging->path(), destination); !replaced) return replaced;
    staging->keep();
    return {};
  }
  return fail("Engine directory changed");
}

}  // namespace tunewick_desktop::audio_engine
