// The ABC parser: the first tune of a text in ABC notation as a score.
//
// It reads the header (title, composer, meter, unit length, tempo, key,
// voices) and the music: notes with accidentals, octave marks and lengths,
// chords, rests, ties, tuplets, broken rhythm, bar lines and repeats, chord
// names, inline fields and lyric lines. Every note gets the pitch it sounds
// under the key signature, the bar's accidentals and its ties. What it does
// not render (decorations, grace notes, slurs, first and second endings,
// voice overlays) is left out with the notes around it kept; a character it
// cannot read is skipped with a warning. Ill-formed UTF-8 is read as U+FFFD.
//
// Pure function, no state.
#pragma once

#include <string_view>

#include "tunewick/abc2xml/score_model.hpp"

namespace tunewick::abc2xml {

// The score of the first tune; a text without music gives one voice without
// measures. Never fails: what it cannot read becomes a warning.
Score parse(std::string_view abc);

}  // namespace tunewick::abc2xml
