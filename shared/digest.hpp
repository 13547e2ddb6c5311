// Hexadecimal digests. Depends on OpenSSL only, so that the build-time worker
// packer compiles it too without linking the shared library it feeds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tunewick {

// Lower-case hexadecimal of `length` bytes.
std::string hex(const unsigned char* bytes, std::size_t length);

// Lower-case hexadecimal SHA-256 of `bytes`; empty when OpenSSL fails.
std::string sha256_hex(std::string_view bytes);

}  // namespace tunewick
