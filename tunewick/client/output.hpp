// Saving a song: where its audio and score go and in which format, the
// audio written through a hidden sibling and a rename so that a half-written
// file never carries the final name, and the printed result. The `export`
// command lives here too (Client::export_song).
#pragma once

#include <string>
#include <string_view>

namespace tunewick::client {

// The file name a song's audio takes from its title, by the rule of
// shared/file_name.hpp; the id's first 8 characters when nothing is left.
std::string file_name(std::string_view title, std::string_view id);

// The audio format that a path's extension names ("song.MP3" is "mp3"),
// empty when it has none.
std::string extension_of(std::string_view path);

}  // namespace tunewick::client
