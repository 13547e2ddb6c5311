// The client's text helpers: plain-text tables that line up in a terminal,
// also with scripts that carry zero-width marks, and user texts read from
// files or standard input in one normalised form.
//
// A table's widths count code points, the zero-width marks (combining
// diacritics, Arabic marks and vowel signs, direction and joining marks)
// counting none; these are the song library's own rules, so a title lines up
// and is cut exactly as the library counts it. No state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "tunewick/client/input.hpp"

namespace tunewick::client {

// The columns a table cell takes: its code points but the zero-width marks.
std::size_t cell_width(std::string_view text);

// The text cut after `n` visible characters; marks after the last kept
// character stay, marks before the first are dropped; no ellipsis.
std::string truncate(std::string_view text, std::size_t n);

// The header line, then one line per row: each cell padded to its column's
// width, cells joined by three spaces, no white space at a line's end and
// no final line feed. A row has at most as many cells as there are headers;
// control characters in a cell become spaces.
std::string table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);

// Every "\r\n", then every remaining "\r", becomes "\n".
std::string normalize_newlines(std::string text);

// The whole UTF-8 text of a file, or of standard input for "-", with its
// line ends normalised, read as far as `limit` allows (input.hpp). A file's
// error carries "Cannot read <path>".
Result<std::string> read_text(const std::string& path, InputLimit limit);

// A reply's `id` text, else "Service response has no song ID".
Result<std::string> id(const json::Value& reply);

// The library's search key of a text, to compare a typed title with titles.
std::string search_fold(std::string_view text);

// The first 8 characters of a song id, as tables and messages show it.
std::string short_id(std::string_view id);

// The text in lower case, by the full Unicode mapping of each character.
std::string lower(std::string_view text);

// Every run of white space becomes one space, none at either end.
std::string collapse_spaces(std::string_view text);

// A text as a quoted literal: in double quotes, with backslash escapes for
// quotes, backslashes and control characters.
std::string quoted_text(std::string_view text);

// A JSON value's text when it is a string, else empty.
std::string text_of(const json::Value& value);

}  // namespace tunewick::client
