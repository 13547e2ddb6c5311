// The score between the ABC parser and the MusicXML writer: one tune as
// voices of measures, each measure the notes, chord names, texts, tempos and
// attribute changes in the order they sound and show.
//
// Lengths are exact fractions of a whole note. Every note holds the pitch it
// sounds, so the writer needs no key signature or bar accidental to place
// it. Plain values, no state beyond them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tunewick::abc2xml {

// A length in whole notes, always in lowest terms with a positive
// denominator. The parser keeps every factor small (lengths and tuplet sizes
// are capped), so products never come near the integer range.
struct Fraction {
  std::int64_t num = 0;
  std::int64_t den = 1;

  Fraction() = default;
  Fraction(std::int64_t n, std::int64_t d = 1);
  friend Fraction operator*(Fraction a, Fraction b) { return {a.num * b.num, a.den * b.den}; }
  friend Fraction operator+(Fraction a, Fraction b) { return {a.num * b.den + b.num * a.den, a.den * b.den}; }
  friend bool operator==(Fraction a, Fraction b) { return a.num == b.num && a.den == b.den; }
  friend bool operator<(Fraction a, Fraction b) { return a.num * b.den < b.num * a.den; }
  bool positive() const { return num > 0; }
};

struct Pitch {
  char step = 'C';
  int alter = 0;
  int octave = 4;
};

struct Meter {
  int beats = 4;
  int beat_type = 4;
  bool none = false;  // free meter: a bar is as long as a whole note
  // The length of one bar.
  Fraction length() const;
};

struct Key {
  int fifths = 0;
  std::string mode = "major";  // "none" for a key without a signature
};

struct Clef {
  std::string sign = "G";
  int line = 2;  // 0 for a clef without a line
  int octave_change = 0;
};

struct Note {
  bool rest = false;
  bool invisible = false;
  bool whole_bar = false;  // a whole-bar rest
  Pitch pitch;
  std::optional<int> accidental;  // written in the score
  Fraction base;                  // written length, before a tuplet
  Fraction duration;              // sounding length
  int actual = 0;                 // a tuplet: `actual` notes in the time of `normal`
  int normal = 0;
  bool chord = false;  // sounds with the note before it
  bool tie_start = false;
  bool tie_stop = false;
  std::string lyric;
  std::string syllabic;  // "single", "begin", "middle" or "end" beside a lyric
};

// A chord name: its root, its kind as MusicXML names it and the suffix as written.
struct Harmony {
  char step = 'C';
  int alter = 0;
  std::string kind;
  std::string text;
  std::optional<std::pair<char, int>> bass;  // step and alter
};

// A text over or under the staff.
struct Words {
  std::string text;
  bool below = false;
};

struct Tempo {
  Fraction beat{1, 4};
  int per_minute = 120;
};

// What changes from here on; the members left empty stay as they are.
struct Attributes {
  std::optional<Key> key;
  std::optional<Meter> meter;
  std::optional<Clef> clef;
};

using Element = std::variant<Note, Harmony, Words, Tempo, Attributes>;

struct Measure {
  std::vector<Element> elements;
  bool repeat_forward = false;
  bool repeat_backward = false;
  std::string bar_style;  // of the bar line that ends it; empty for a plain one

  bool has_notes() const;
};

struct Voice {
  std::string id;
  std::string name;  // empty when none was declared
  // What the voice's first measure starts with.
  Key first_key;
  Meter first_meter;
  Clef first_clef;
  Meter meter;  // at the voice's end: the length of the bars that pad it
  std::vector<Measure> measures;
};

// The most warnings a score keeps: a file of unreadable text would otherwise
// give one per character.
inline constexpr std::size_t kMostWarnings = 50;

struct Score {
  std::string title;
  std::string composer;
  std::vector<Voice> voices;          // at least one
  std::vector<std::string> warnings;  // one line each, the first kMostWarnings

  // Adds a warning unless kMostWarnings are already kept.
  void warn(std::string text);
};

}  // namespace tunewick::abc2xml
