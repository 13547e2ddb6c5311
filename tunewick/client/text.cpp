/*
 * Lays out tables, reads and normalises input text, and folds, shortens or quotes strings for
 * display and comparison. Width, cutting and search folding are passed on to the daemon's library
 * functions, so client and library follow one set of rules. table measures its cells with
 * cell_width, and read_text sends what it has read through normalize_newlines once it is known to
 * be UTF-8.
 */
#include "tunewick/client/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <utf8proc.h>

#include "shared/text.hpp"
#include "tunewick/daemon/library_text.hpp"
#include "tunewick/terminal/terminal.hpp"

namespace tunewick::client {

std::size_t cell_width(std::string_view text) { return daemon::library::visible_length(text); }

std::string truncate(std::string_view text, std::size_t n) { return daemon::library::short_text(text, n); }

std::string table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& given) {
  // A cell holds one line: a line feed or tab in a title would break its row.
  std::vector<std::vector<std::string>> rows;
  // Cells are cleaned before any width is taken, so the padding is worked out from the text that
  // is printed.
  for (const auto& row : given) {
    std::vector<std::string>& cleaned = rows.emplace_back();
    for (const std::string& cell : row) cleaned.push_back(terminal::clean(cell));
  }
  std::vector<std::size_t> widths;
  for (const std::string& header : headers) widths.push_back(cell_width(header));
  for (const auto& row : rows) {
    // A column is as wide as its widest cell or header: "NOW" over "idle" gives 4. Cells beyond
    // the last header are left out here and in `line`.
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], cell_width(row[i]));
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t i = 0; i < cells.size() && i < widths.size(); ++i) {
      if (i) text += "   ";
      text += cells[i];
      // The widths cover every printed cell, so this unsigned subtraction cannot wrap. Padding
      // goes by visible width, not by bytes.
      text.append(widths[i] - cell_width(cells[i]), ' ');
    }
    // For a line of spaces only, the search gives npos, and npos + 1 is 0, so the whole line is
    // erased.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
  };
  std::string out = line(headers);
  for (const auto& row : rows) out += '\n' + line(row);
  return out;
}

std::string normalize_newlines(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the line feed of a "\r\n" pair, so it yields one line end: "a\r\n\rb" becomes
      // "a\n\nb".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

Result<std::string> read_text(const std::string& path, InputLimit limit) {
  std::string bytes;
  if (path == "-") {
    auto read = read_standard_input(limit);
    if (!read) return fail(std::move(read.error()));
    bytes = std::move(*read);
    if (!text::valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  } else {
    auto read = read_input_file(path, limit);
    if (!read) return fail(std::move(read.error()));
    bytes = std::move(*read);
    // Only this failure gets its context here; errors from read_input_file are passed on as they
    // come.
    if (!text::valid_utf8(bytes)) {
      return fail(Error("stream did not contain valid UTF-8").context(fmt::format("Cannot read {}", path)));
    }
  }
  return normalize_newlines(std::move(bytes));
}

Result<std::string> id(const json::Value& reply) {
  if (const std::string* text = reply["id"].as_string()) return *text;
  return fail("Service response has no song ID");
}

std::string search_fold(std::string_view text) { return daemon::library::search_fold(text); }

// substr stops at the end, so a shorter id comes back whole.
std::string short_id(std::string_view id) { return std::string(id.substr(0, 8)); }

std::string lower(std::string_view text) {
  // Invalid bytes are replaced first; otherwise the loop below would stop at the first one and
  // lose the rest.
  const std::string valid = text::lossy_utf8(text);
  std::string out;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(valid.data());
  utf8proc_ssize_t at = 0;
  const auto size = static_cast<utf8proc_ssize_t>(valid.size());
  while (at < size) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(bytes + at, size - at, &c);
    if (n <= 0) break;
    // Four bytes are the longest UTF-8 form. The result is built anew because a lower-case letter
    // may take a different number of bytes.
    utf8proc_uint8_t encoded[4];
    const utf8proc_ssize_t written = utf8proc_encode_char(utf8proc_tolower(c), encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(written));
    at += n;
  }
  return out;
}

std::string collapse_spaces(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // A space is only noted here and written before the next visible character, so trailing ones
      // vanish; with `out` still empty, leading ones do too. "  a \t b " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // char may be signed; without the cast, bytes of non-ASCII characters would be negative, pass
    // the test below 0x20 and be escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Numbers give an empty text too, unlike value_text in status.cpp.
std::string text_of(const json::Value& value) {
  const std::string* text = value.as_string();
  return text ? *text : std::string();
}

}  // namespace tunewick::client
