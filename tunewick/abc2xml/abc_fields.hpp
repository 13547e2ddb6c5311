// Readers of the small texts of ABC notation: numbers and note lengths, the
// values of the K:, M:, L:, Q: and V: fields, and chord names in quotes.
//
// Each reader is lenient the way a score from a language model needs: what
// it cannot read gives none (or the default its comment names), never an
// error, and numbers are capped so that no length or count grows beyond what
// a song can hold. Pure functions, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tunewick/abc2xml/score_model.hpp"

namespace tunewick::abc2xml {

// The digits at `i`, capped at 9999, with `i` moved past them; none (and `i`
// unmoved) when no digit is there.
std::optional<std::int64_t> read_number(std::string_view text, std::size_t& i);

// A note's length in units after its letter ("2", "/2", "/", "//", "3/2"),
// with `i` moved past it; 1 when nothing is written.
Fraction read_length(std::string_view text, std::size_t& i);

// The words of a field value split at blanks outside quotes, as name=value
// pairs or bare words.
std::vector<std::string> words_of(std::string_view text);

// `text` without the quotes around it, when it has them.
std::string unquoted(std::string_view text);

// The first clef the words name ("bass", "clef=treble-8").
std::optional<Clef> clef_in(const std::vector<std::string>& words);

struct KeyField {
  Key key;
  std::optional<Clef> clef;
};

// A K: value: a tonic with its mode ("Dmix", "F#m", "Bb dorian"), "none",
// or only a clef (C major).
KeyField read_key(std::string_view value);

// The alter that `key`'s signature gives `step`: 1, -1 or 0.
int signature_alter(const Key& key, char step);

// An M: value ("6/8", "C", "C|", "2+3/8", "none"); none when unreadable.
std::optional<Meter> read_meter(std::string_view value);

// An L: value ("1/8"); none when unreadable.
std::optional<Fraction> read_fraction(std::string_view value);

// A Q: value ("1/4=120", "3/8=60", "120", with texts in quotes around them);
// none without a speed.
std::optional<Tempo> read_tempo(std::string_view value);

// A chord name ("Am7", "F#m7/C#"), or none for an annotation or other text.
std::optional<Harmony> read_harmony(std::string_view text);

}  // namespace tunewick::abc2xml
