#include "tunewick/daemon/web_files.hpp"

#include <cstdint>
#include <mutex>
#include <string>

#include <openssl/evp.h>

namespace tunewick::daemon::web_files {
namespace {

std::string compute_version() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const Row& row : table()) {
    EVP_DigestUpdate(ctx, row.path.data(), row.path.size());
    std::uint64_t length = row.file.body.size();
    unsigned char le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(length >> (8 * i));
    EVP_DigestUpdate(ctx, le, sizeof le);
    EVP_DigestUpdate(ctx, row.file.body.data(), row.file.body.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, digest, &size);
  EVP_MD_CTX_free(ctx);
  static const char hex[] = "0123456789abcdef";
  std::string version;
  for (int i = 0; i < 8; ++i) {
    version += hex[digest[i] >> 4];
    version += hex[digest[i] & 15];
  }
  return version;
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
