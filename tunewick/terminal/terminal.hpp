// The client's terminal: whether live views may be drawn, the window size,
// and text cleaned, cut and wrapped by the columns it takes on screen.
//
// The live views (the start-up tree, the job panel, the benchmark view)
// redraw in place on standard error, so every text from the service passes
// through `clean` (a control character could move the cursor or forge a
// line) and every width is a display width: East Asian wide characters and
// emoji take two columns, combining marks and zero-width characters none.
// Cutting and breaking never split a character from its combining marks.
//
// Plain functions without state; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tunewick::terminal {

// Live views may be drawn: neither --quiet nor --json, standard error and
// standard output are terminals, and TERM is set to something but "dumb".
bool enabled(bool quiet, bool json);

// TERM is set to valid text that is neither empty nor "dumb".
bool capable_term();

struct Size {
  std::size_t columns = 80;
  std::size_t rows = 24;
};

// The window size of standard error; when that cannot be asked (or reports
// 0 columns), COLUMNS (decimal, an optional "+"; 80 when not a positive
// number) by 24 rows. Rows below 3 count as 2.
Size dimensions();

// Every character below U+0020 and from U+007F to U+009F (tabs and line
// feeds included) becomes a space; invalid UTF-8 becomes U+FFFD first.
std::string clean(std::string_view text);

// clean() for a text of several lines: its line feeds stay.
std::string clean_lines(std::string_view text);

// The columns `text` takes on a terminal.
std::size_t display_width(std::string_view text);

// The cleaned text cut to `width` columns: whole when it fits, else the
// characters that fit with one column to spare, then "…"; empty for 0.
std::string fit(std::string_view text, std::size_t width);

// The cleaned text filled greedily into lines of at most `width` columns
// (a width below 3 counts as 2), split at white space; a word wider than a
// line is broken between characters. No words, no lines.
std::vector<std::string> wrap(std::string_view text, std::size_t width);

// The sequence that takes the cursor from the last of the lines a view drew,
// with these display widths, back to the start of its first line (rows the
// terminal wrapped at `columns` included) and erases from there on; empty
// when nothing was drawn.
std::string erase_drawn(const std::vector<std::size_t>& widths, std::size_t columns);

// `text` in an SGR colour ("32", "1;36"), or unchanged when NO_COLOR is set
// to a non-empty value.
std::string colored(std::string_view text, std::string_view code);

// The header of a new song on standard error: a blank line, "  tunewick  "
// and the label, then the text fitted to the terminal's width less 3.
void song(std::string_view label, std::string_view text);

}  // namespace tunewick::terminal
