/*
 * Checks, repairs, percent-codes and trims text, keeping no state between calls. The strict check
 * and the Unicode trim let utf8proc read each character, while the repair walks the bytes by its
 * own ranges so that it knows how far a broken sequence runs. The percent coder and decoder work
 * on plain bytes and do not look at UTF-8, so decoded text can be ill-formed and needs the repair
 * before it is used as text.
 */
#include "shared/text.hpp"

#include <utf8proc.h>

namespace tunewick::text {

bool valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  auto left = static_cast<utf8proc_ssize_t>(bytes.size());
  while (left > 0) {
    utf8proc_int32_t codepoint;
    // Gives the number of bytes read, or a negative error for an ill-formed or cut-off sequence,
    // so the first bad one ends the walk. Empty input never gets here and counts as valid.
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &codepoint);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte, as in
    // the table of well-formed UTF-8 byte sequences.
    std::size_t length = 0;
    // Only the second byte can have a narrower range than 80 to BF. E0 and F0 raise the low end
    // against overlong forms, ED lowers the high end against surrogates, and F4 lowers it to stop
    // at U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    // A stray continuation byte, C0, C1 and F5 to FF begin no sequence, so each is replaced alone.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t good = 1;  // bytes of a valid prefix so far
    while (good < length && i + good < n) {
      unsigned char b = p[i + good];
      unsigned char lo = good == 1 ? low : 0x80;
      unsigned char hi = good == 1 ? high : 0xBF;
      if (b < lo || b > hi) break;
      ++good;
    }
    if (good == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += "\xEF\xBF\xBD";  // one replacement for the whole maximal subpart
    }
    // At least 1, so the loop always advances. The byte that broke a sequence is not consumed: E2
    // 82 41 gives one replacement for the first two bytes, then 41 is read afresh as "A".
    i += good;
  }
  return out;
}

std::string percent_encode(std::string_view bytes, std::string_view also_keep) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 7F too: C3
  // becomes "%C3".
  for (unsigned char c : bytes) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || (c < 0x80 && also_keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xF]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Decoded bytes are not read again, so "%2541" gives "%41" and not "A".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else if (plus_as_space && text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kSpace) - start + 1);
}

namespace {

// Unicode White_Space: the separators of categories Zs, Zl and Zp, the ASCII
// controls tab to carriage return, and U+0085.
bool white_space(utf8proc_int32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  utf8proc_category_t cat = utf8proc_category(c);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is not white space
  bool seen = false;
  std::size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t c;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &c);
    if (n <= 0) {  // not UTF-8: a byte that is certainly not white space
      c = -1;
      n = 1;
    }
    if (c < 0 || !white_space(c)) {
      if (!seen) begin = at;
      seen = true;
      // Moves only past characters that stay, so white space inside the text is kept and a
      // trailing run falls away.
      end = at + static_cast<std::size_t>(n);
    }
    at += static_cast<std::size_t>(n);
  }
  return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

}  // namespace tunewick::text
