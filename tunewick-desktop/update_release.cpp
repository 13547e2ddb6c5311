/*
 * Finds a newer release in a feed, loads its bundle into memory, checks it and puts it in place of
 * the program's file. The steps feed each other: check() yields a Release, whose url drives
 * fetch() and whose signature verify() tests against the fetched bytes. Since install() accepts
 * only what verify() returns, the order cannot be changed by a caller. Nothing is kept between
 * calls, and errors from lower layers are passed up, mostly with a line of context added.
 */
#include "tunewick-desktop/update_release.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "shared/atomic_file.hpp"
#include "shared/fetch.hpp"
#include "shared/json.hpp"
#include "shared/update.hpp"
#include "shared/url.hpp"
#include "tunewick-desktop/minisign.hpp"

namespace tunewick_desktop::update {
namespace {

namespace fs = std::filesystem;
namespace json = tunewick::json;
using tunewick::Error;
using tunewick::fail;

constexpr std::size_t kMaxFeed = 1u << 20;
// fetch() holds the whole bundle in memory, so this bounds memory as well as disk use. Its error
// texts spell out 1 GiB and must change along with it.
constexpr std::uint64_t kMaxBundle = 1ull << 30;

tunewick::Result<json::Value> read_feed(const std::string& feed, std::chrono::seconds timeout) {
  auto address = tunewick::url::parse(feed);
  // Parsing serves only to reject a malformed address with a clear message; the request below uses
  // the original text.
  if (!address) return fail(std::move(address.error()).context("The update feed's address is not a URL"));
  tunewick::fetch::Request request;
  request.url = feed;
  request.connect_timeout = timeout;
  request.head_timeout = timeout;
  request.total_timeout = timeout;
  request.headers = {"Accept: application/json"};
  auto response = tunewick::fetch::open(request);
  if (!response) return fail(std::move(response.error()).context(fmt::format("Could not reach {}", feed)));
  if (response->status() != 200) return fail(fmt::format("{} answered HTTP {}", feed, response->status()));
  auto body = response->read_all(kMaxFeed);
  if (!body) return fail(std::move(body.error()).context(fmt::format("Could not read {}", feed)));
  auto document = json::parse(*body);
  if (!document) return fail(std::move(document.error()).context(fmt::format("{} did not answer with JSON", feed)));
  return std::move(*document);
}

// The whole header must be one decimal number. "1024" gives 1024, while "", "12 KB" or a value
// past 64 bits gives none and counts as no length announced.
std::optional<std::uint64_t> length_of(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), n);
  if (header->empty() || error != std::errc() || end != header->data() + header->size()) return std::nullopt;
  return n;
}

}  // namespace

tunewick::Result<std::optional<Release>> check(const std::string& feed, std::string_view current,
                                               std::chrono::seconds timeout) {
  auto document = read_feed(feed, timeout);
  if (!document) return fail(std::move(document.error()));
  auto found = tunewick::update::parse(*document);
  if (!found) return fail(std::move(found.error()));
  // An up-to-date program is a success holding an empty optional, returned before the platform
  // entry is looked at.
  if (!tunewick::update::newer(found->version, current)) return std::optional<Release>();
  const json::Value& entry = (*document)["platforms"][kPlatform];
  const std::string* url = entry["url"].as_string();
  const std::string* signature = entry["signature"].as_string();
  if (!url || !signature) return fail(fmt::format("The release {} has no signed download for {}", found->version, kPlatform));
  // Release holds its own copies of the strings, so it outlives the parsed document.
  return std::optional<Release>(Release{found->version, *url, *signature});
}

tunewick::Result<Bundle> fetch(const Release& release, const ChunkCallback& on_chunk) {
  tunewick::fetch::Request request;
  request.url = release.url;
  request.connect_timeout = std::chrono::seconds(30);
  request.head_timeout = std::chrono::seconds(30);
  // Unlike read_feed(), this sets no total timeout, because a large bundle on a slow line may
  // rightly take long.
  request.stall_timeout = std::chrono::seconds(60);
  auto response = tunewick::fetch::open(request);
  if (!response) return fail(std::move(response.error()).context(fmt::format("Could not reach {}", release.url)));
  if (response->status() >= 400) return fail(fmt::format("{} answered HTTP {}", release.url, response->status()));
  const auto total = length_of(response->header("Content-Length"));
  if (total && *total > kMaxBundle) return fail("The update is larger than 1 GiB");
  std::string bytes;
  std::array<char, 65536> buffer;
  for (;;) {
    auto got = response->read(buffer.data(), buffer.size());
    if (!got) return fail(std::move(got.error()).context("The update's download broke off"));
    if (*got == 0) break;
    // Tested before the append, so the buffer never passes the limit even when the server
    // announced no length.
    if (bytes.size() + *got > kMaxBundle) return fail("The update is larger than 1 GiB");
    bytes.append(buffer.data(), *got);
    // The callback gets this chunk's length, not a running sum, and runs on the calling thread. It
    // must hold a function, since calling an empty std::function throws.
    on_chunk(*got, total);
  }
  if (total && bytes.size() != *total) return fail("The update's download ended before the whole file arrived");
  return std::make_shared<const std::string>(std::move(bytes));
}

namespace {

// Whether the bytes are a program this platform runs: a 64-bit
// little-endian x86-64 ELF image (an AppImage is one), or a script.
bool runs_here(std::string_view bytes) {
  if (bytes.starts_with("#!")) return true;
  // The machine field ends at byte 19, so 20 bytes are the least that can be indexed below. The
  // literal is split because "E" would otherwise be read as another hex digit of the escape.
  if (bytes.size() < 20 || !bytes.starts_with("\x7f" "ELF")) return false;
  const bool elf64_le = bytes[4] == 2 && bytes[5] == 1;
  // ELF stores the machine number low byte first in bytes 18 and 19; 62 is x86-64.
  const bool x86_64 = static_cast<unsigned char>(bytes[18]) == 62 && bytes[19] == 0;
  return elf64_le && x86_64;
}

}  // namespace

tunewick::Result<Verified> verify(const Release& release, const Bundle& bundle, std::string_view public_key) {
  if (!bundle || bundle->empty()) return fail("The update did not verify: nothing was downloaded");
  // The lambda gathers the key, signature and comparison failures in one status, so all three get
  // the same context below.
  auto checked = [&]() -> tunewick::Status {
    auto key = minisign::PublicKey::parse_base64(public_key);
    if (!key) return fail(std::move(key.error()));
    auto signature = minisign::Signature::parse_base64(release.signature);
    if (!signature) return fail(std::move(signature.error()));
    // Releases are signed by the release key in either form minisign
    // writes; the legacy one signs the whole bundle, not a digest of it.
    return minisign::verify(*key, *signature, *bundle, minisign::Legacy::accept);
  }();
  if (!checked) return fail(std::move(checked.error()).context("The update did not verify"));
  // A valid signature does not say which platform a bundle is for, and installing one for another
  // would leave a program that cannot start.
  if (!runs_here(*bundle)) {
    return fail(fmt::format("The update did not verify: it is not a program for {}", kPlatform));
  }
  return Verified(bundle);
}

tunewick::Result<fs::path> install_target() {
  const char* image = std::getenv("APPIMAGE");
  if (image && fs::path(image).is_absolute()) {
    std::error_code error;
    // Links are resolved so that the later rename replaces the image itself and not a link
    // pointing to it.
    fs::path real = fs::weakly_canonical(image, error);
    return error ? fs::path(image) : real;
  }
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail(Error::system(error.value()).context("The program's own file cannot be found"));
  return self;
}

tunewick::Status install(const Verified& bundle, const fs::path& target) {
  const fs::path folder = target.parent_path();
  // The temporary file sits beside the target because rename() works only within one file system.
  const fs::path temp = folder / ("." + target.filename().string() + "." + tunewick::random_hex32() + ".update");
  // O_EXCL refuses a name that already exists, and mode 0700 keeps the file to its owner until it
  // is complete.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) return fail(Error::system(errno).context("Cannot write the update beside " + target.string()));
  tunewick::Status written;
  std::string_view rest = bundle.bytes();
  while (written && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      written = tunewick::fail_errno(errno);
    } else {
      // write() may take fewer bytes than offered, so the loop goes on with what is left.
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The new program is executable before it takes the old one's place.
  if (written && ::fchmod(fd, 0755) != 0) written = tunewick::fail_errno(errno);
  // Flushed before the rename; otherwise a crash could leave the program's name on a file whose
  // contents never reached the disk.
  if (written) written = tunewick::sync_file(fd);
  // The descriptor is closed on every path, but an earlier error is kept over one from close().
  if (::close(fd) != 0 && written) written = tunewick::fail_errno(errno);
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = tunewick::fail_errno(errno);
  if (!written) {
    ::unlink(temp.c_str());
    return fail(std::move(written.error()).context("Cannot replace " + target.string()));
  }
  // The rename is a change to the folder, so the folder is flushed too for it to last through a
  // power loss.
  return tunewick::sync_folder(folder);
}

}  // namespace tunewick_desktop::update
