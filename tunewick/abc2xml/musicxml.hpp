// The MusicXML writer, and ABC notation to MusicXML in one call.
//
// Each voice of the score becomes a part of a partwise MusicXML 3.1 score,
// its measures the measures; the parts are padded with whole-bar rests to the
// same number of measures. Durations are exact: the divisions of a quarter
// are the least common multiple that every length needs, unless that would
// pass a million, when lengths are rounded to 1/960 of a quarter with a
// warning. A score whose voices have no measure still gives a valid document
// with one bar of rest. What the ABC reading leaves out and warns about is
// said in tunewick/abc2xml/abc_parser.hpp.
//
// Pure functions, no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tunewick/abc2xml/score_model.hpp"

namespace tunewick::abc2xml {

struct Converted {
  std::string xml;                    // the MusicXML document, UTF-8
  std::vector<std::string> warnings;  // one line each, without "Warning: "
};

// The document of `score`, with the score's warnings and the writer's own.
Converted write_musicxml(Score score);

// The MusicXML of the first tune of an ABC text: write_musicxml(parse(abc)).
Converted convert(std::string_view abc);

}  // namespace tunewick::abc2xml
