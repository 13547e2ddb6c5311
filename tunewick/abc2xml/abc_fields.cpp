/*
 * Reads the values of ABC fields (key, meter, tempo, lengths, clefs) and chord symbols into the
 * structures the MusicXML side uses. The small readers take a text and a position that they move
 * past what they consumed, and the field readers trim their value and build on them. Numbers are
 * capped as they are read, so odd input cannot overflow the arithmetic. Text that cannot be read
 * mostly gives an empty optional, while read_key() and read_length() fall back to defaults. No
 * state is kept between calls.
 */
#include "tunewick/abc2xml/abc_fields.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "shared/text.hpp"

namespace tunewick::abc2xml {
namespace {

// Digit runs longer than this are capped: a length of 9999 units is already
// far beyond any song.
constexpr std::int64_t kLargestNumber = 9999;
// Bounds the denominator in read_length(): six bare slashes give 2^6 = 64, and six numbered ones,
// each held to 64, give at most 2^36, which fits 64 bits.
constexpr int kLongestSlashRun = 6;

// The major key's place on the circle of fifths: sharps count up, flats down. read_key() passes
// only A to G, so the default case can only be B.
int tonic_fifths(char letter) {
  switch (letter) {
    case 'F': return -1;
    case 'C': return 0;
    case 'G': return 1;
    case 'D': return 2;
    case 'A': return 3;
    case 'E': return 4;
    default: return 5;  // B
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<Clef> clef_named(std::string_view word) {
  std::string name = lower(word);
  int octave = 0;
  if (name.ends_with("-8") || name.ends_with("+8")) {
    octave = name.ends_with("-8") ? -1 : 1;
    name.resize(name.size() - 2);
  }
  Clef clef;
  clef.octave_change = octave;
  if (name == "treble") {
    clef.sign = "G";
    clef.line = 2;
  } else if (name == "bass") {
    clef.sign = "F";
    clef.line = 4;
  } else if (name == "alto") {
    clef.sign = "C";
    clef.line = 3;
  } else if (name == "tenor") {
    clef.sign = "C";
    clef.line = 4;
  } else if (name == "perc" || name == "percussion") {
    clef.sign = "percussion";
    clef.line = 0;
  } else {
    return std::nullopt;
  }
  return clef;
}

struct ChordKind {
  const char* suffix;
  const char* kind;
};
// A suffix is compared whole and with its case, since "M7" is a major seventh and "m7" a minor
// one. The empty suffix makes a bare letter a major chord.
constexpr ChordKind kChordKinds[] = {
    {"", "major"},
    {"m", "minor"},
    {"min", "minor"},
    {"-", "minor"},
    {"7", "dominant"},
    {"maj7", "major-seventh"},
    {"M7", "major-seventh"},
    {"m7", "minor-seventh"},
    {"min7", "minor-seventh"},
    {"-7", "minor-seventh"},
    {"dim", "diminished"},
    {"o", "diminished"},
    {"dim7", "diminished-seventh"},
    {"o7", "diminished-seventh"},
    {"m7b5", "half-diminished"},
    {"aug", "augmented"},
    {"+", "augmented"},
    {"6", "major-sixth"},
    {"m6", "minor-sixth"},
    {"9", "dominant-ninth"},
    {"maj9", "major-ninth"},
    {"m9", "minor-ninth"},
    {"11", "dominant-11th"},
    {"13", "dominant-13th"},
    {"sus", "suspended-fourth"},
    {"sus4", "suspended-fourth"},
    {"sus2", "suspended-second"},
    {"5", "power"},
};

// Reads a capital letter and at most one accidental: "Bb7" gives B and -1 and leaves i at the "7".
// Without a root letter i does not move.
std::optional<std::pair<char, int>> chord_root(std::string_view text, std::size_t& i) {
  // strchr() also finds the string's closing null, so a null character in the text has to be ruled
  // out separately.
  if (i >= text.size() || !std::strchr("ABCDEFG", text[i]) || text[i] == '\0') return std::nullopt;
  const char step = text[i++];
  int alter = 0;
  if (i < text.size() && (text[i] == '#' || text[i] == 'b')) alter = text[i++] == '#' ? 1 : -1;
  return std::make_pair(step, alter);
}

}  // namespace

std::optional<std::int64_t> read_number(std::string_view text, std::size_t& i) {
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  std::int64_t value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    // Capping at each digit prevents overflow while the loop still consumes the whole run:
    // "123456" gives 9999 with i after the 6.
    value = std::min(kLargestNumber, value * 10 + (text[i] - '0'));
    ++i;
  }
  return value;
}

// A missing number counts as 1 and each bare slash halves: "3/2" is 3/2, "/" is 1/2, "3//" is 3/4
// and an empty text is 1.
Fraction read_length(std::string_view text, std::size_t& i) {
  std::int64_t num = read_number(text, i).value_or(1);
  std::int64_t den = 1;
  int slashes = 0;
  while (i < text.size() && text[i] == '/') {
    ++i;
    // Slashes past the limit are consumed but no longer change the length.
    if (++slashes > kLongestSlashRun) continue;
    if (auto given = read_number(text, i)) {
      // A given 0 becomes 1, so the denominator is never zero.
      den *= std::max<std::int64_t>(1, std::min<std::int64_t>(*given, 64));
    } else {
      den *= 2;
    }
  }
  return Fraction(std::max<std::int64_t>(num, 0), den);
}

// Splits at spaces and tabs outside quotes and leaves the quotes in the word: name="Right hand"
// clef=bass gives two words. An unclosed quote runs to the end of the text.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == ' ' || c == '\t')) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has unspecified contents, so it is cleared before reuse.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string unquoted(std::string_view text) {
  // The size test keeps a lone quote from being taken as both the opening and the closing one.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

// The first word that names a clef wins, with or without "clef=" before it.
std::optional<Clef> clef_in(const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    std::string_view value = word;
    if (value.starts_with("clef=")) value.remove_prefix(5);
    if (auto clef = clef_named(value)) return clef;
  }
  return std::nullopt;
}

// Adds up fifths from the tonic, 7 for a sharp or flat, and the mode's offset: "F#m" is -1 + 7 - 3
// = 3 sharps, "Ddor" is 2 - 2 = 0.
KeyField read_key(std::string_view value) {
  KeyField field;
  value = text::trim(value);
  // Read before the tonic test, so a field that holds only a clef still returns it.
  field.clef = clef_in(words_of(value));
  if (value.empty() || value.front() == '\0' || !std::strchr("ABCDEFG", value.front())) {
    // K:none and the bagpipe keys have no signature; "K:clef=bass" keeps C major.
    if (value.starts_with("none") || value.starts_with("HP") || value.starts_with("Hp")) field.key.mode = "none";
    return field;
  }
  int fifths = tonic_fifths(value.front());
  std::size_t i = 1;
  if (i < value.size() && value[i] == '#') {
    fifths += 7;
    ++i;
  } else if (i < value.size() && value[i] == 'b') {
    fifths -= 7;
    ++i;
  }
  while (i < value.size() && value[i] == ' ') ++i;
  std::size_t end = i;
  while (end < value.size() && std::isalpha(static_cast<unsigned char>(value[end]))) ++end;
  const std::string mode = lower(value.substr(i, end - i));
  // Offsets are relative to the major key on the same tonic. Three lower-case letters are enough
  // to match, so "Dorian" and "dor" are the same.
  static const std::pair<const char*, std::pair<int, const char*>> kModes[] = {
      {"maj", {0, "major"}},  {"ion", {0, "ionian"}},   {"min", {-3, "minor"}}, {"aeo", {-3, "aeolian"}},
      {"dor", {-2, "dorian"}}, {"phr", {-4, "phrygian"}}, {"lyd", {1, "lydian"}}, {"mix", {-1, "mixolydian"}},
      {"loc", {-5, "locrian"}}};
  field.key.mode = "major";
  // A lone "m" is compared whole, because "maj" and "mix" begin with it too.
  if (mode == "m") {
    fifths -= 3;
    field.key.mode = "minor";
  } else if (!mode.empty() && !clef_named(mode)) {
    for (const auto& [prefix, offset] : kModes) {
      if (mode.starts_with(prefix)) {
        fifths += offset.first;
        field.key.mode = offset.second;
        break;
      }
    }
  }
  // A signature holds at most seven sharps or flats: "G#" comes to 1 + 7 = 8 and is held at 7.
  field.key.fifths = std::clamp(fifths, -7, 7);
  return field;
}

// Accidentals join a signature in a fixed order, so the first |fifths| letters are the altered
// ones: with 2 sharps, F and C give 1 and every other step 0.
int signature_alter(const Key& key, char step) {
  constexpr std::string_view kSharps = "FCGDAEB";
  constexpr std::string_view kFlats = "BEADGCF";
  if (key.fifths > 0 && kSharps.substr(0, static_cast<std::size_t>(key.fifths)).find(step) != std::string_view::npos) {
    return 1;
  }
  if (key.fifths < 0 && kFlats.substr(0, static_cast<std::size_t>(-key.fifths)).find(step) != std::string_view::npos) {
    return -1;
  }
  return 0;
}

// No meter is a valid answer with `none` set; an empty optional means the text could not be read.
std::optional<Meter> read_meter(std::string_view value) {
  value = text::trim(value);
  Meter meter;
  if (value.empty() || lower(value) == "none") {
    meter.none = true;
    return meter;
  }
  // Returns Meter's defaults untouched, so "C" depends on what they are.
  if (value == "C") return meter;
  if (value == "C|") {
    meter.beats = meter.beat_type = 2;
    return meter;
  }
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  int beats = 0;
  std::string_view top = value.substr(0, slash);
  std::size_t i = 0;
  // Sums every number above the slash, so "(2+3)/8" gives 5 beats of an eighth.
  while (i < top.size()) {
    if (auto n = read_number(top, i)) {
      beats += static_cast<int>(*n);
    } else {
      ++i;  // "+", "(" and ")" of an additive meter
    }
  }
  std::size_t j = slash + 1;
  const auto below = read_number(value, j);
  // The bit test accepts only powers of two: 8 & 7 is 0, but 6 & 5 is 4, so "3/6" is refused.
  if (beats <= 0 || !below || *below <= 0 || (*below & (*below - 1)) != 0) return std::nullopt;
  meter.beats = std::min(beats, 64);
  meter.beat_type = static_cast<int>(std::min<std::int64_t>(*below, 64));
  return meter;
}

// Stricter than read_length(): a missing or zero number on either side of the slash gives none. A
// whole number such as "1" is 1/1, and text after the fraction is ignored.
std::optional<Fraction> read_fraction(std::string_view value) {
  value = text::trim(value);
  std::size_t i = 0;
  const auto num = read_number(value, i);
  if (!num || *num <= 0) return std::nullopt;
  std::int64_t den = 1;
  if (i < value.size() && value[i] == '/') {
    ++i;
    const auto below = read_number(value, i);
    if (!below || *below <= 0) return std::nullopt;
    den = std::min<std::int64_t>(*below, 256);
  }
  return Fraction(*num, den);
}

// Quoted words are dropped first, so "Allegro" 1/4=120 gives a quarter-note beat at 120. A bare
// 120 leaves Tempo's default beat, and a field with only quoted text gives none.
std::optional<Tempo> read_tempo(std::string_view value) {
  std::string plain;
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted) {
      plain += c;
    }
  }
  std::string_view rest = text::trim(plain);
  Tempo tempo;
  const std::size_t equals = rest.find('=');
  std::string_view speed = rest;
  if (equals != std::string_view::npos) {
    Fraction beat;
    std::string_view beats = rest.substr(0, equals);
    for (const std::string& part : words_of(beats)) {
      // Several beat lengths add up: "1/4 1/8=60" counts in 3/8. Words that are not fractions are
      // skipped.
      if (auto f = read_fraction(part)) beat = beat.positive() ? beat + *f : *f;
    }
    if (beat.positive()) tempo.beat = beat;
    speed = rest.substr(equals + 1);
  }
  speed = text::trim(speed);
  std::size_t i = 0;
  const auto per_minute = read_number(speed, i);
  if (!per_minute || *per_minute <= 0) return std::nullopt;
  tempo.per_minute = static_cast<int>(*per_minute);
  return tempo;
}

// Splits a symbol into root, suffix and bass: "Bbm7/D" gives B with -1, "m7" as minor-seventh, and
// bass D. Only a missing root makes it fail.
std::optional<Harmony> read_harmony(std::string_view text) {
  std::size_t i = 0;
  auto root = chord_root(text, i);
  if (!root) return std::nullopt;
  Harmony harmony;
  harmony.step = root->first;
  harmony.alter = root->second;
  const std::size_t slash = text.find('/', i);
  const std::string_view suffix = text.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
  harmony.text = std::string(suffix);
  // An unlisted suffix stays "other", with its wording kept in `text`. The table's suffixes are
  // distinct, so its order does not matter.
  harmony.kind = "other";
  for (const ChordKind& kind : kChordKinds) {
    if (suffix == kind.suffix) harmony.kind = kind.kind;
  }
  // These prefixes catch longer forms the table lacks, such as "7sus4" and "add9".
  if (harmony.kind == "other" && suffix.starts_with("7sus")) harmony.kind = "suspended-fourth";
  if (harmony.kind == "other" && suffix.starts_with("add")) harmony.kind = "major";
  if (slash != std::string_view::npos) {
    std::size_t at = slash + 1;
    // A slash with no note letter after it leaves the bass empty and the chord still counts.
    harmony.bass = chord_root(text, at);
  }
  return harmony;
}

}  // namespace tunewick::abc2xml
