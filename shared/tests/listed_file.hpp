// Files of a hub listing made up for tests: contents of any length that
// differ with a salt, and the listing entry that vouches for a content.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "shared/digest.hpp"
#include "shared/fetch.hpp"

namespace tunewick::testing {

// `size` bytes of letters; another `salt` gives other bytes of the same size.
inline std::string pattern(std::size_t size, char salt = 0) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(salt)) % 26);
  return s;
}

// The entry of `path` listed with the size and SHA-256 of `content`.
inline fetch::RemoteFile listed(std::string path, const std::string& content) {
  return fetch::RemoteFile{std::move(path), content.size(), sha256_hex(content), std::nullopt};
}

}  // namespace tunewick::testing
