/*
 * Converts UUIDs between text and sixteen bytes, and makes random ones. parse recognises a written
 * form by its length and wrapper, then gives parse_hex the bare digits; format goes the other way.
 * random fills the array from the kernel before it sets the version and variant bits.
 */
#include "shared/uuid.hpp"

#include <sys/random.h>

#include <cerrno>

namespace tunewick::uuid {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Bytes> parse_hex(std::string_view text, bool hyphens) {
  Bytes bytes{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(c);
    if (v < 0) return std::nullopt;
    // The first digit of a pair fills the high half: "6" gives 0x60, then "7" makes 0x67. The
    // length checks in parse keep digit below 32 here, so the index stays inside the array.
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 ? v : v << 4));
    ++digit;
  }
  if (digit != 32) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<Bytes> parse(std::string_view text) {
  if (text.size() == 32) return parse_hex(text, false);
  if (text.size() == 36) return parse_hex(text, true);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_hex(text.substr(1, 36), true);
  if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") return parse_hex(text.substr(9), true);
  return std::nullopt;
}

std::string format(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xF]);
  }
  return out;
}

Result<Bytes> random() {
  Bytes bytes{};
  std::size_t filled = 0;
  // getrandom can return fewer bytes than asked or be interrupted by a signal, so each round
  // continues at filled.
  while (filled < bytes.size()) {
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    filled += static_cast<std::size_t>(got);
  }
  // Only the marked bits change: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF below.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

}  // namespace tunewick::uuid
