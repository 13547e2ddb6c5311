/*
 * Measures text in glyphs: a string is made valid UTF-8, split into grapheme clusters with
 * utf8proc, and the widths of the clusters are added up. display_width(), fit() and wrap() share
 * this path through glyphs(), so they agree on how wide a text is. The glyphs are views into the
 * string they were made from, so each of these functions keeps that string in a local while it
 * uses them. erase_drawn() does the reverse and turns recorded widths into screen lines.
 */
#include "tunewick/terminal/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include <utf8proc.h>

#include "shared/text.hpp"

namespace tunewick::terminal {
namespace {

// One user-perceived character: a code point and the marks and joiners that
// belong to it.
struct Glyph {
  std::string_view bytes;
  std::size_t width = 0;
};

bool regional_indicator(utf8proc_int32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// The text split into glyphs. Input must be valid UTF-8.
std::vector<Glyph> glyphs(std::string_view text) {
  std::vector<Glyph> out;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t at = 0;
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t state = 0;
  while (at < size) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(bytes + at, size - at, &c);
    // Without a decoded length the offset could not advance, so the loop ends with the glyphs
    // found so far.
    if (n <= 0) break;
    // The first code point starts a glyph without asking, so out.back() below has an element.
    // `state` must live across the loop, because some breaks depend on more than two code points,
    // such as the pairing of regional indicators into flags.
    const bool starts = previous < 0 || utf8proc_grapheme_break_stateful(previous, c, &state);
    if (starts) {
      Glyph g;
      g.bytes = text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(n));
      g.width = static_cast<std::size_t>(std::max(0, utf8proc_charwidth(c)));
      if (regional_indicator(c)) g.width = 2;  // a flag is one wide glyph
      out.push_back(g);
    } else {
      Glyph& g = out.back();
      g.bytes = std::string_view(g.bytes.data(), g.bytes.size() + static_cast<std::size_t>(n));
      // Emoji presentation makes the glyph wide; other joined code points add nothing.
      if (c == 0xFE0F) g.width = 2;
      // A glyph that began with a zero-width code point takes the width of the first joined one
      // that has any.
      if (g.width == 0) g.width = static_cast<std::size_t>(std::max(0, utf8proc_charwidth(c)));
    }
    previous = c;
    at += n;
  }
  return out;
}

// Looks at the first code point only. The no-break space is in category ZS, so wrap() splits there
// too.
bool white_space(std::string_view glyph) {
  utf8proc_int32_t c = 0;
  utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(glyph.data()),
                   static_cast<utf8proc_ssize_t>(glyph.size()), &c);
  const utf8proc_category_t category = utf8proc_category(c);
  return c == ' ' || category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP;
}

// std::from_chars takes no leading plus, so it is removed first: "+120" gives 120. Empty text,
// "0", "-5", "120x" and a number too large give nothing.
std::optional<std::size_t> positive(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

}  // namespace

bool capable_term() {
  const char* term = std::getenv("TERM");
  return term && *term && text::valid_utf8(term) && std::string_view(term) != "dumb";
}

bool enabled(bool quiet, bool json) {
  return !quiet && !json && ::isatty(STDERR_FILENO) && ::isatty(STDOUT_FILENO) && capable_term();
}

Size dimensions() {
  Size size;
  winsize window{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &window) == 0 && window.ws_col > 0) {
    size.columns = window.ws_col;
    size.rows = window.ws_row;
  } else if (const char* columns = std::getenv("COLUMNS")) {
    size.columns = positive(columns).value_or(80);
  }
  // Also covers a terminal that reports columns but 0 rows.
  if (size.rows < 3) size.rows = 2;
  return size;
}

namespace {

std::string cleaned(std::string_view text, bool keep_line_feeds) {
  // Repairing the text first makes the byte tests below sound: in valid UTF-8 a byte under 0x80 is
  // a whole character and 0xC2 is only a lead byte.
  std::string valid = text::lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    if (byte == '\n' && keep_line_feeds) {
      out += '\n';
    } else if (byte < 0x20 || byte == 0x7F) {
      out += ' ';
    } else if (byte == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls.
      out += ' ';
      // Skips the second byte, so the two-byte control becomes one space.
      ++i;
    } else {
      out += valid[i];
    }
  }
  return out;
}

}  // namespace

std::string clean(std::string_view text) { return cleaned(text, false); }

std::string clean_lines(std::string_view text) { return cleaned(text, true); }

std::size_t display_width(std::string_view text) {
  const std::string valid = text::lossy_utf8(text);
  std::size_t width = 0;
  for (const Glyph& g : glyphs(valid)) width += g.width;
  return width;
}

std::string fit(std::string_view text, std::size_t width) {
  if (width == 0) return {};
  std::string cleaned = clean(text);
  const std::vector<Glyph> all = glyphs(cleaned);
  std::size_t total = 0;
  for (const Glyph& g : all) total += g.width;
  if (total <= width) return cleaned;
  std::string out;
  std::size_t used = 0;
  for (const Glyph& g : all) {
    // The extra 1 reserves the column of the ellipsis. "abcdef" in 4 columns gives "abc…"; with
    // wide characters the result can be narrower, as three of them in 4 columns leave one and the
    // ellipsis, 3 columns.
    if (used + g.width + 1 > width) break;
    out += g.bytes;
    used += g.width;
  }
  return out + "…";
}

std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  // Two columns are the least that hold a wide glyph.
  if (width < 3) width = 2;
  const std::string cleaned = clean(text);
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_width = 0;
  auto close = [&] {
    if (!line.empty()) lines.push_back(std::move(line));
    // A moved-from string has unspecified content, so it is emptied explicitly.
    line.clear();
    line_width = 0;
  };
  auto add_word = [&](const std::vector<Glyph>& word, std::size_t word_width) {
    if (word.empty()) return;
    if (!line.empty() && line_width + 1 + word_width <= width) {
      line += ' ';
      line_width += 1;
    } else if (!line.empty()) {
      close();
    }
    for (const Glyph& g : word) {
      // Breaks a word wider than the line: "ab cdefgh" in 4 columns gives "ab", "cdef" and "gh".
      // The last piece stays open, so the next word can still join it.
      if (line_width + g.width > width && line_width > 0) close();
      line += g.bytes;
      line_width += g.width;
    }
  };
  std::vector<Glyph> word;
  std::size_t word_width = 0;
  for (const Glyph& g : glyphs(cleaned)) {
    if (white_space(g.bytes)) {
      // Consecutive spaces pass an empty word, which add_word ignores, so a run of them becomes
      // one space.
      add_word(word, word_width);
      word.clear();
      word_width = 0;
    } else {
      word.push_back(g);
      word_width += g.width;
    }
  }
  add_word(word, word_width);
  close();
  return lines;
}

// The sequences add bytes that take no columns, so widths are measured on the text before it is
// coloured.
std::string colored(std::string_view text, std::string_view code) {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color && *no_color) return std::string(text);
  std::string out = "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

void song(std::string_view label, std::string_view text) {
  const std::size_t columns = dimensions().columns;
  const std::string header = "\n  " + colored("tunewick", "1;36") + "  " + colored(label, "2") + "\n  " +
                             fit(text, columns < 3 ? 0 : columns - 3) + "\n";
  std::fwrite(header.data(), 1, header.size(), stderr);
  std::fflush(stderr);
}

std::string erase_drawn(const std::vector<std::size_t>& widths, std::size_t columns) {
  if (widths.empty()) return {};
  columns = std::max<std::size_t>(columns, 1);
  std::size_t lines = 0;
  // Rounds up, with at least one line for an empty row: widths 100 and 20 on 80 columns take 2 + 1
  // = 3 lines.
  for (std::size_t width : widths) lines += std::max<std::size_t>(1, (width + columns - 1) / columns);
  std::string out;
  // The cursor is already on the last line, so 3 lines need a move of 2. A single line gets no
  // move, since terminals treat a count of 0 as 1.
  if (lines > 1) out += fmt::format("\x1b[{}A", lines - 1);
  return out + "\r\x1b[J\x1b[2K";
}

}  // namespace tunewick::terminal
