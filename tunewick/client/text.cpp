#include "tunewick/client/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "shared/files.hpp"
#include "shared/text.hpp"
#include "tunewick/daemon/library.hpp"

namespace tunewick::client {

std::size_t cell_width(std::string_view text) { return daemon::library::visible_length(text); }

std::string truncate(std::string_view text, std::size_t n) { return daemon::library::short_text(text, n); }

std::string table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const std::string& header : headers) widths.push_back(cell_width(header));
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], cell_width(row[i]));
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t i = 0; i < cells.size() && i < widths.size(); ++i) {
      if (i) text += "   ";
      text += cells[i];
      text.append(widths[i] - cell_width(cells[i]), ' ');
    }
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
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

Result<std::string> read_text(const std::string& path) {
  std::string bytes;
  if (path == "-") {
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) bytes.append(buffer, n);
    if (std::ferror(stdin)) return fail(Error::system(errno));
    if (!text::valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  } else {
    auto read = read_file(path);
    const std::string context = fmt::format("Cannot read {}", path);
    if (!read) return fail(std::move(read.error()).context(context));
    if (!*read) return fail(Error::system(ENOENT).context(context));
    bytes = std::move(**read);
    if (!text::valid_utf8(bytes)) return fail(Error("stream did not contain valid UTF-8").context(context));
  }
  return normalize_newlines(std::move(bytes));
}

Result<std::string> id(const json::Value& reply) {
  if (const std::string* text = reply["id"].as_string()) return *text;
  return fail("Service response has no song ID");
}

std::string search_fold(std::string_view text) { return daemon::library::search_fold(text); }

std::string short_id(std::string_view id) { return std::string(id.substr(0, 8)); }

}  // namespace tunewick::client
