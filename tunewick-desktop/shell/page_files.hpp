// A table of page files compiled into the program, Brotli-compressed, and
// reading one: what the shell serves its built-in pages from. The table
// itself is the program's (assets.hpp); the shell is handed it in the
// application context.
//
// The table is constant data: read it from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tunewick_desktop::assets {

struct Entry {
  std::string_view key;                     // "/index.html"
  std::span<const unsigned char> compressed;  // Brotli
  std::size_t plain_size = 0;
};

// The entry under exactly `key`.
const Entry* find(std::span<const Entry> table, std::string_view key);

// The plain bytes of an entry; nullopt when its data does not decompress to
// exactly its plain size.
std::optional<std::string> plain(const Entry& entry);

// The content type of a file by its extension: HTML, script, style sheet,
// PNG, JPEG, SVG; anything else is "application/octet-stream". (The web view
// reads image data by its bytes, so a JPEG under a ".png" name still shows.)
std::string_view content_type(std::string_view key);

}  // namespace tunewick_desktop::assets
