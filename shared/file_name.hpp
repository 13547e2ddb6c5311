// The file name a song takes from its title, wherever one is made: the
// client's saved audio, the service's download name (which the desktop's
// web view and every browser take as the suggested name).
//
// A title is outside text (an uploaded file's tag, a model's words), so the
// name keeps nothing that a file system refuses or that can mislead:
// - every run of the characters \ / : * ? " < > | and of control characters
//   (C0, DEL, C1) becomes one space;
// - the bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E,
//   U+2066 to U+2069) are dropped, so that "evil\u202Egalf.exe" cannot show
//   as "evilexe.flag";
// - white space goes from both ends, and dots and "-" from the front (no
//   hidden file, no "..", no name a command takes for an option);
// - the name is cut to at most 200 bytes on a character boundary, so that a
//   hidden sibling ".<name>.<number>.tmp" still fits a file name.
// No state.
#pragma once

#include <string>
#include <string_view>

namespace tunewick {

// The name for `title` (invalid UTF-8 replaced first), or `fallback` when
// nothing of the title is left.
std::string song_file_name(std::string_view title, std::string_view fallback);

// Whether `c` is one of the bidirectional controls above, which no name
// derived from outside text keeps (the desktop's save dialog proposes names
// by its own rule, and drops them too).
bool bidirectional_control(char32_t c);

}  // namespace tunewick
