// A song's ABC score as a file: ABC itself, a standard MIDI file or MusicXML.
//
// The conversions are done by outside programs, abc2midi and abc2xml, found
// through TUNEWICK_ABC2MIDI / TUNEWICK_ABC2XML, else beside this program's
// executable (a ".py" script runs on the worker's interpreter), else on the
// PATH. Each conversion works in a private folder of its own (mode 0700,
// named by a new UUID, removed at the end), so that conversions of several
// processes never meet and no other user reads or swaps the score on its
// way. A converter gets an argument vector, never a shell, and a score that
// asks to include an outside file is refused before anything runs: the text
// comes from the service and must not make a converter read the user's files.
//
// A converter that prints an error line fails the conversion even when it
// exits with success (abc2midi does, and prints its errors on standard
// output), and its output file is checked before it is used.
//
// It lives with the client commands, the only ones that save scores.
#pragma once

#include <optional>
#include <string>

#include "shared/error.hpp"

namespace tunewick::score {

// "abc", "midi" or "musicxml": the option when given, else the output's
// extension (not for "-"), else "abc". "mid" and "xml" are accepted as
// names; anything else is "Unknown score format '<name>': use abc, midi or
// musicxml".
Result<std::string> format(const std::optional<std::string>& option, const std::optional<std::string>& output);

// The score in the format: ABC trimmed with one line feed, or a converter's
// bytes. A score of white space only is "This song has no score. ...".
Result<std::string> encode(const std::string& abc, const std::string& format);

// Writes the bytes as a whole file (through a hidden sibling and a rename);
// the canonical absolute path written. "Invalid score output path" for a
// path without a file name.
Result<std::string> save(const std::string& path, const std::string& bytes);

}  // namespace tunewick::score
