// ABC notation to MusicXML, for the scores this system writes: one tune with
// its header (title, meter, unit length, tempo, key, voices), notes with
// accidentals, octave marks, lengths, chords, rests, ties, tuplets, broken
// rhythm, bar lines and repeats, chord names, inline fields and lyric lines.
//
// Each voice becomes a part of a partwise score, its bars the measures; the
// parts are padded with whole-bar rests to the same number of measures.
// Durations are exact: the divisions of a quarter are the least common
// multiple that every note needs. What the converter does not render
// (decorations, grace notes, slurs, first and second endings, voice
// overlays) is left out, the notes around it kept; a character it cannot
// read is skipped with a warning. A score without any note still gives a
// valid document with one bar of rest.
//
// Pure functions, no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tunewick::abc2xml {

struct Converted {
  std::string xml;                    // the MusicXML document, UTF-8
  std::vector<std::string> warnings;  // one line each, without "Warning: "
};

Converted convert(std::string_view abc);

}  // namespace tunewick::abc2xml
