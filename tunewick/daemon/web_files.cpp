#include "tunewick/daemon/web_files.hpp"

#include <cstdint>
#include <mutex>
#include <string>

#include "shared/digest.hpp"

namespace tunewick::daemon::web_files {
namespace {

std::string compute_version() {
  Digest digest;
  for (const Row& row : table()) {
    digest.update(row.path);
    // Each body's length before its bytes, so that no two tables read alike.
    std::uint64_t length = row.file.body.size();
    char le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<char>(static_cast<unsigned char>(length >> (8 * i)));
    digest.update(std::string_view(le, sizeof le));
    digest.update(row.file.body);
  }
  // The first 8 bytes of the digest: 16 hexadecimal digits.
  return digest.finish_hex().substr(0, 16);
}

}  // namespace

std::optional<File> static_file(std::string_view path) {
  // Length first, then the bytes: only an exact match counts.
  for (const Row& row : table()) {
    if (row.path.size() == path.size() && row.path == path) return row.file;
  }
  return std::nullopt;
}

std::string_view page_version() {
  static std::once_flag once;
  static std::string version;
  std::call_once(once, [] { version = compute_version(); });
  return version;
}

}  // namespace tunewick::daemon::web_files
