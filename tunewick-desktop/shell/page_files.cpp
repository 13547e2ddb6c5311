/*
 * Finds page files by a linear search, unpacks them into a fresh string and picks content types by
 * suffix. A found entry is a pointer into the caller's table, not a copy.
 */
#include "tunewick-desktop/shell/page_files.hpp"

#include <brotli/decode.h>

namespace tunewick_desktop::assets {

const Entry* find(std::span<const Entry> table, std::string_view key) {
  for (const Entry& entry : table) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

std::optional<std::string> plain(const Entry& entry) {
  std::string out(entry.plain_size, '\0');
  // Goes in as the room in the buffer and comes back as the bytes written. Longer data fails for
  // lack of room; shorter data is caught by the comparison with plain_size.
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(entry.compressed.size(), entry.compressed.data(), &size,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != entry.plain_size) {
    return std::nullopt;
  }
  return out;
}

std::string_view content_type(std::string_view key) {
  auto ends = [&](std::string_view suffix) { return key.ends_with(suffix); };
  // Bare types: the web view takes the whole text as the type, and the
  // pages declare their encoding themselves.
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".svg")) return "image/svg+xml";
  // Suffixes are matched by case, so "/A.PNG" ends up here.
  return "application/octet-stream";
}

}  // namespace tunewick_desktop::assets
