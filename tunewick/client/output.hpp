// Saving a song: where its audio and score go and in which format, the
// audio written through a hidden sibling and a rename so that a half-written
// file never carries the final name, and the printed result. The `export`
// command lives here too (Client::export_song).
#pragma once

#include <string>
#include <string_view>

namespace tunewick::client {

// The file name a song's audio takes from its title: every run of the
// characters \ / : * ? " < > | and of control characters becomes one space,
// white space and leading dots go from both ends (no hidden file, no ".."),
// and the name is cut to at most 200 bytes on a character boundary so that
// its hidden sibling still fits a file name. Empty: the id's first 8
// characters.
std::string file_name(std::string_view title, std::string_view id);

// The audio format that a path's extension names ("song.MP3" is "mp3"),
// empty when it has none.
std::string extension_of(std::string_view path);

}  // namespace tunewick::client
