/*
 * Builds a file name in one pass over the title's code points, then trims and shortens the result.
 * The title is made valid UTF-8 first, because decode() relies on that and checks no bounds.
 */
#include "shared/file_name.hpp"

#include <cstdint>

#include "shared/text.hpp"

namespace tunewick {
namespace {

constexpr std::size_t kLongestName = 200;

bool forbidden(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || std::u32string_view(U"\\/:*?\"<>|").find(c) != std::u32string_view::npos;
}

// The code point at `at` of valid UTF-8 and its length in bytes.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // The shift masks off the length bits: lead byte 0xE2 of a three-byte character keeps 0xE2 &
  // 0x0F = 2.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return {c, length};
}

}  // namespace

bool bidirectional_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string song_file_name(std::string_view title, std::string_view fallback) {
  const std::string valid = text::lossy_utf8(title);
  std::string name;
  // Remembers forbidden characters until a kept one follows, so "a/?b" becomes "a b" and a
  // trailing run adds nothing.
  bool gap = false;
  for (std::size_t at = 0; at < valid.size();) {
    const auto [c, length] = decode(valid, at);
    const std::string_view bytes = std::string_view(valid).substr(at, length);
    at += length;
    if (bidirectional_control(c)) continue;
    if (forbidden(c)) {
      gap = true;
      continue;
    }
    if (gap) name += ' ';
    gap = false;
    name += bytes;
  }
  std::string_view kept = text::trim(name);
  while (!kept.empty() && (kept.front() == '.' || kept.front() == '-' || kept.front() == ' ')) kept.remove_prefix(1);
  if (kept.size() > kLongestName) {
    // Indexing kept[cut] is in range because the text is longer than 200 bytes. Trimming again
    // removes white space the cut exposed.
    std::size_t cut = kLongestName;
    // Back to the first byte of a character.
    while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
    kept = text::trim(kept.substr(0, cut));
  }
  return kept.empty() ? std::string(fallback) : std::string(kept);
}

}  // namespace tunewick
