#include "tunewick/abc2xml/musicxml.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "shared/text.hpp"

namespace tunewick::abc2xml {
namespace {

// --- lengths -----------------------------------------------------------------

// A length in whole notes. The parser keeps every factor small (lengths and
// tuplet sizes are capped), so products never come near the integer range.
struct Fraction {
  std::int64_t num = 0;
  std::int64_t den = 1;

  Fraction() = default;
  Fraction(std::int64_t n, std::int64_t d = 1) : num(n), den(d) {
    if (den < 0) {
      num = -num;
      den = -den;
    }
    const std::int64_t g = std::gcd(num, den);
    if (g > 1) {
      num /= g;
      den /= g;
    }
  }
  friend Fraction operator*(Fraction a, Fraction b) { return {a.num * b.num, a.den * b.den}; }
  friend Fraction operator+(Fraction a, Fraction b) { return {a.num * b.den + b.num * a.den, a.den * b.den}; }
  friend bool operator==(Fraction a, Fraction b) { return a.num == b.num && a.den == b.den; }
  friend bool operator<(Fraction a, Fraction b) { return a.num * b.den < b.num * a.den; }
  bool positive() const { return num > 0; }
};

// Digit runs longer than this are capped: a length of 9999 units is already
// far beyond any song.
constexpr std::int64_t kLargestNumber = 9999;
constexpr int kLongestSlashRun = 6;

// --- the score's parts -----------------------------------------------------

struct Pitch {
  char step = 'C';
  int alter = 0;
  int octave = 4;
};

struct Meter {
  int beats = 4;
  int beat_type = 4;
  bool none = false;
  Fraction length() const { return none ? Fraction(1) : Fraction(beats, beat_type); }
};

struct Key {
  int fifths = 0;
  std::string mode = "major";
};

struct Clef {
  std::string sign = "G";
  int line = 2;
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
  std::string syllabic;
};

struct Harmony {
  char step = 'C';
  int alter = 0;
  std::string kind;
  std::string text;
  std::optional<std::pair<char, int>> bass;
};

struct Words {
  std::string text;
  bool below = false;
};

struct Tempo {
  Fraction beat{1, 4};
  int per_minute = 120;
};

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

  bool has_notes() const {
    return std::any_of(elements.begin(), elements.end(), [](const Element& e) { return std::holds_alternative<Note>(e); });
  }
};

// Where a note stands: its measure's index in the voice and its place there.
struct NoteAt {
  std::size_t measure = 0;
  std::size_t element = 0;
};

struct Voice {
  std::string id;
  std::string name;
  Key key;
  Meter meter;
  Fraction unit{1, 8};
  Clef clef;
  Key first_key;
  Meter first_meter;
  Clef first_clef;

  std::vector<Measure> measures;
  Measure current;
  std::map<std::pair<char, int>, int> bar_accidentals;  // (step, octave) -> alter, this bar
  std::vector<Pitch> ties;                              // tied from the last group
  std::vector<NoteAt> last_group;                       // the notes of the last note, chord or rest
  std::vector<NoteAt> line_notes;                       // notes of the last music line that take a syllable
  Fraction broken_next{1};                              // the next note's share of a broken rhythm
  int tuplet_left = 0;
  int tuplet_actual = 0;
  int tuplet_normal = 0;

  Note& note_at(NoteAt at) {
    Measure& measure = at.measure < measures.size() ? measures[at.measure] : current;
    return std::get<Note>(measure.elements[at.element]);
  }
  NoteAt next_place() const { return {measures.size(), current.elements.size()}; }
};

struct Declaration {
  std::string id;
  std::string name;
  std::optional<Clef> clef;
};

// --- small readers -----------------------------------------------------------

std::string_view trimmed(std::string_view text) { return text::trim(text); }

// The text before an unescaped "%".
std::string_view without_comment(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '%' && (i == 0 || line[i - 1] != '\\')) return line.substr(0, i);
  }
  return line;
}

std::optional<std::int64_t> read_number(std::string_view text, std::size_t& i) {
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  std::int64_t value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    value = std::min(kLargestNumber, value * 10 + (text[i] - '0'));
    ++i;
  }
  return value;
}

// A note's length after its letter: "2", "/2", "/", "//", "3/2".
Fraction read_length(std::string_view text, std::size_t& i) {
  std::int64_t num = read_number(text, i).value_or(1);
  std::int64_t den = 1;
  int slashes = 0;
  while (i < text.size() && text[i] == '/') {
    ++i;
    if (++slashes > kLongestSlashRun) continue;
    if (auto given = read_number(text, i)) {
      den *= std::max<std::int64_t>(1, std::min<std::int64_t>(*given, 64));
    } else {
      den *= 2;
    }
  }
  return Fraction(std::max<std::int64_t>(num, 0), den);
}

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

// The words of a field value after its first one, as name=value pairs or bare words.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == ' ' || c == '\t')) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string unquoted(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

std::optional<Clef> clef_in(const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    std::string_view value = word;
    if (value.starts_with("clef=")) value.remove_prefix(5);
    if (auto clef = clef_named(value)) return clef;
  }
  return std::nullopt;
}

struct KeyField {
  Key key;
  std::optional<Clef> clef;
};

KeyField read_key(std::string_view value) {
  KeyField field;
  value = trimmed(value);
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
  static const std::pair<const char*, std::pair<int, const char*>> kModes[] = {
      {"maj", {0, "major"}},  {"ion", {0, "ionian"}},   {"min", {-3, "minor"}}, {"aeo", {-3, "aeolian"}},
      {"dor", {-2, "dorian"}}, {"phr", {-4, "phrygian"}}, {"lyd", {1, "lydian"}}, {"mix", {-1, "mixolydian"}},
      {"loc", {-5, "locrian"}}};
  field.key.mode = "major";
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
  field.key.fifths = std::clamp(fifths, -7, 7);
  return field;
}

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

std::optional<Meter> read_meter(std::string_view value) {
  value = trimmed(value);
  Meter meter;
  if (value.empty() || lower(value) == "none") {
    meter.none = true;
    return meter;
  }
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
  while (i < top.size()) {
    if (auto n = read_number(top, i)) {
      beats += static_cast<int>(*n);
    } else {
      ++i;  // "+", "(" and ")" of an additive meter
    }
  }
  std::size_t j = slash + 1;
  const auto below = read_number(value, j);
  if (beats <= 0 || !below || *below <= 0 || (*below & (*below - 1)) != 0) return std::nullopt;
  meter.beats = std::min(beats, 64);
  meter.beat_type = static_cast<int>(std::min<std::int64_t>(*below, 64));
  return meter;
}

std::optional<Fraction> read_fraction(std::string_view value) {
  value = trimmed(value);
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

// "1/4=120", "3/8=60", "120", with texts in quotes around them.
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
  std::string_view rest = trimmed(plain);
  Tempo tempo;
  const std::size_t equals = rest.find('=');
  std::string_view speed = rest;
  if (equals != std::string_view::npos) {
    Fraction beat;
    std::string_view beats = rest.substr(0, equals);
    for (const std::string& part : words_of(beats)) {
      if (auto f = read_fraction(part)) beat = beat.positive() ? beat + *f : *f;
    }
    if (beat.positive()) tempo.beat = beat;
    speed = rest.substr(equals + 1);
  }
  speed = trimmed(speed);
  std::size_t i = 0;
  const auto per_minute = read_number(speed, i);
  if (!per_minute || *per_minute <= 0) return std::nullopt;
  tempo.per_minute = static_cast<int>(*per_minute);
  return tempo;
}

struct ChordKind {
  const char* suffix;
  const char* kind;
};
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

std::optional<std::pair<char, int>> chord_root(std::string_view text, std::size_t& i) {
  if (i >= text.size() || !std::strchr("ABCDEFG", text[i]) || text[i] == '\0') return std::nullopt;
  const char step = text[i++];
  int alter = 0;
  if (i < text.size() && (text[i] == '#' || text[i] == 'b')) alter = text[i++] == '#' ? 1 : -1;
  return std::make_pair(step, alter);
}

// A chord name ("Am7", "F#m7/C#"), or none for an annotation or other text.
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
  harmony.kind = "other";
  for (const ChordKind& kind : kChordKinds) {
    if (suffix == kind.suffix) harmony.kind = kind.kind;
  }
  if (harmony.kind == "other" && suffix.starts_with("7sus")) harmony.kind = "suspended-fourth";
  if (harmony.kind == "other" && suffix.starts_with("add")) harmony.kind = "major";
  if (slash != std::string_view::npos) {
    std::size_t at = slash + 1;
    harmony.bass = chord_root(text, at);
  }
  return harmony;
}

// --- the parser ----------------------------------------------------------------

class Parser {
 public:
  Converted run(std::string_view abc);

 private:
  void line(std::string_view line);
  void header_field(char name, std::string_view value);
  void body_field(char name, std::string_view value);
  void music(std::string_view line);
  void lyrics(std::string_view text);

  Voice& voice();
  Voice& select(const std::string& id, std::string_view rest);
  void declare(std::string_view value);

  std::size_t note(Voice& v, std::string_view text, std::size_t i);
  std::size_t chord(Voice& v, std::string_view text, std::size_t i);
  std::size_t rest(Voice& v, std::string_view text, std::size_t i);
  std::size_t bar(Voice& v, std::string_view text, std::size_t i);
  std::size_t tuplet(Voice& v, std::string_view text, std::size_t i);
  std::size_t inline_field(std::string_view text, std::size_t i);
  void broken(Voice& v, char direction, int count);

  // One note of a group, its lengths set from `length` and the voice's state.
  Note sounding(Voice& v, char letter, std::optional<int> accidental, int octave_marks, Fraction length, bool first);
  void place(Voice& v, std::vector<Note> group, bool tied);
  void change(Voice& v, const Attributes& attributes);
  void close_measure(Voice& v);

  void warn(std::string text) {
    if (warnings_.size() < 50) warnings_.push_back(std::move(text));
  }

  std::string output();

  // The header, and what a voice starts with.
  std::string title_;
  std::string composer_;
  Key key_;
  Meter meter_;
  std::optional<Fraction> unit_;
  Clef clef_;
  std::optional<Tempo> tempo_;
  std::vector<Declaration> declared_;

  bool in_body_ = false;
  bool finished_ = false;  // a second tune began
  std::vector<Voice> voices_;
  std::optional<std::size_t> current_;
  std::vector<std::string> warnings_;
};

Converted Parser::run(std::string_view abc) {
  const std::string text = tunewick::text::lossy_utf8(abc);
  std::string_view rest = text;
  while (!rest.empty() && !finished_) {
    const std::size_t end = rest.find('\n');
    std::string_view one = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!one.empty() && one.back() == '\r') one.remove_suffix(1);
    line(one);
  }
  for (Voice& v : voices_) close_measure(v);
  return {output(), warnings_};
}

void Parser::line(std::string_view line) {
  if (line.starts_with("%%")) return;  // a formatting directive
  const std::string_view content = without_comment(line);
  if (trimmed(content).empty()) return;
  const bool field = content.size() >= 2 && std::isalpha(static_cast<unsigned char>(content[0])) && content[1] == ':';
  if (field) {
    const std::string_view value = content.substr(2);
    if (in_body_) {
      body_field(content[0], value);
    } else {
      header_field(content[0], value);
    }
    return;
  }
  if (!in_body_) {
    warn("the header has no K: line; the music starts here");
    in_body_ = true;
  }
  music(content);
}

void Parser::header_field(char name, std::string_view value) {
  switch (name) {
    case 'T':
      if (title_.empty()) title_ = std::string(trimmed(value));
      break;
    case 'C':
      if (composer_.empty()) composer_ = std::string(trimmed(value));
      break;
    case 'M':
      if (auto meter = read_meter(value)) {
        meter_ = *meter;
      } else {
        warn(fmt::format("unreadable meter '{}'", trimmed(value)));
      }
      break;
    case 'L':
      if (auto unit = read_fraction(value)) {
        unit_ = *unit;
      } else {
        warn(fmt::format("unreadable unit length '{}'", trimmed(value)));
      }
      break;
    case 'Q':
      tempo_ = read_tempo(value);
      break;
    case 'V':
      declare(value);
      break;
    case 'K': {
      KeyField field = read_key(value);
      key_ = field.key;
      if (field.clef) clef_ = *field.clef;
      in_body_ = true;
      break;
    }
    default:
      break;  // X:, R:, S:, N:, Z: and the like carry nothing to render
  }
}

void Parser::body_field(char name, std::string_view value) {
  if (name == 'X') {
    warn("only the first tune is converted");
    finished_ = true;
    return;
  }
  if (name == 'V') {
    const std::vector<std::string> words = words_of(trimmed(value));
    if (!words.empty()) select(words.front(), trimmed(value).substr(words.front().size()));
    return;
  }
  if (name == 'w') {
    lyrics(value);
    return;
  }
  if (name != 'M' && name != 'L' && name != 'K' && name != 'Q') return;  // titles, parts, notes: nothing to render
  // Before any music the header's values still change.
  if (!current_ && voices_.empty()) {
    header_field(name, value);
    return;
  }
  Voice& v = voice();
  Attributes attributes;
  if (name == 'M') {
    if (auto meter = read_meter(value)) attributes.meter = *meter;
  } else if (name == 'K') {
    KeyField field = read_key(value);
    attributes.key = field.key;
    attributes.clef = field.clef;
  } else if (name == 'L') {
    if (auto unit = read_fraction(value)) v.unit = *unit;
  } else if (name == 'Q') {
    if (auto tempo = read_tempo(value)) v.current.elements.push_back(*tempo);
  }
  if (attributes.key || attributes.meter || attributes.clef) change(v, attributes);
}

void Parser::declare(std::string_view value) {
  const std::vector<std::string> words = words_of(trimmed(value));
  if (words.empty()) return;
  Declaration declaration;
  declaration.id = words.front();
  for (const std::string& word : words) {
    if (word.starts_with("name=")) declaration.name = unquoted(word.substr(5));
    if (word.starts_with("nm=") && declaration.name.empty()) declaration.name = unquoted(word.substr(3));
  }
  declaration.clef = clef_in(words);
  for (Declaration& known : declared_) {
    if (known.id == declaration.id) {
      known = declaration;
      return;
    }
  }
  declared_.push_back(std::move(declaration));
}

Voice& Parser::select(const std::string& id, std::string_view rest) {
  if (!rest.empty()) declare(id + " " + std::string(rest));
  for (std::size_t i = 0; i < voices_.size(); ++i) {
    if (voices_[i].id == id) {
      current_ = i;
      return voices_[i];
    }
  }
  Voice v;
  v.id = id;
  v.key = key_;
  v.meter = meter_;
  v.unit = unit_.value_or(meter_.none || !(meter_.length() < Fraction(3, 4)) ? Fraction(1, 8) : Fraction(1, 16));
  v.clef = clef_;
  for (const Declaration& declaration : declared_) {
    if (declaration.id != id) continue;
    v.name = declaration.name;
    if (declaration.clef) v.clef = *declaration.clef;
  }
  v.first_key = v.key;
  v.first_meter = v.meter;
  v.first_clef = v.clef;
  if (tempo_ && voices_.empty()) v.current.elements.push_back(*tempo_);
  voices_.push_back(std::move(v));
  current_ = voices_.size() - 1;
  return voices_.back();
}

// The voice music goes to: the current one, else the first declared, else "1".
Voice& Parser::voice() {
  if (current_) return voices_[*current_];
  return select(declared_.empty() ? std::string("1") : declared_.front().id, "");
}

void Parser::change(Voice& v, const Attributes& attributes) {
  if (attributes.key) v.key = *attributes.key;
  if (attributes.meter) v.meter = *attributes.meter;
  if (attributes.clef) v.clef = *attributes.clef;
  v.current.elements.push_back(attributes);
}

void Parser::close_measure(Voice& v) {
  v.bar_accidentals.clear();
  if (!v.current.has_notes()) return;  // what it holds waits for the next note
  v.measures.push_back(std::move(v.current));
  v.current = Measure();
}

void Parser::music(std::string_view text) {
  Voice* v = &voice();
  v->line_notes.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\\' || c == '`' || c == 'y' || c == ')' || c == ']') {
      ++i;
    } else if (c == '"') {
      const std::size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) {
        warn("a chord name is not closed");
        break;
      }
      const std::string_view inside = text.substr(i + 1, close - i - 1);
      if (auto harmony = read_harmony(inside)) {
        v->current.elements.push_back(*harmony);
      } else if (!inside.empty()) {
        const bool below = inside.front() == '_';
        std::string_view shown = inside;
        if (std::strchr("^_<>@", shown.front())) shown.remove_prefix(1);
        if (!trimmed(shown).empty()) v->current.elements.push_back(Words{std::string(trimmed(shown)), below});
      }
      i = close + 1;
    } else if (c == '!' || c == '+') {
      // A decoration: left out.
      const std::size_t close = text.find(c, i + 1);
      i = close == std::string_view::npos ? i + 1 : close + 1;
    } else if (c == '{') {
      // Grace notes: left out.
      const std::size_t close = text.find('}', i + 1);
      i = close == std::string_view::npos ? text.size() : close + 1;
    } else if (std::strchr(".~HLMOPSTuv", c)) {
      ++i;
    } else if (c == '(') {
      i = (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) ? tuplet(*v, text, i) : i + 1;
    } else if (c == '[') {
      if (i + 2 < text.size() && std::isalpha(static_cast<unsigned char>(text[i + 1])) && text[i + 2] == ':') {
        i = inline_field(text, i);
        v = &voice();
      } else if (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
        // The number of a first or second ending: left out.
        ++i;
        while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == ',' || text[i] == '-')) ++i;
      } else if (i + 1 < text.size() && text[i + 1] == '|') {
        i = bar(*v, text, i);
      } else {
        i = chord(*v, text, i);
      }
    } else if (c == '|' || (c == ':' && i + 1 < text.size() && (text[i + 1] == '|' || text[i + 1] == ':'))) {
      i = bar(*v, text, i);
    } else if (c == '^' || c == '_' || c == '=' || std::strchr("ABCDEFGabcdefg", c)) {
      i = note(*v, text, i);
    } else if (c == 'z' || c == 'x' || c == 'Z' || c == 'X') {
      i = rest(*v, text, i);
    } else if (c == '>' || c == '<') {
      int count = 0;
      while (i < text.size() && text[i] == c) {
        ++count;
        ++i;
      }
      broken(*v, c, count);
    } else if (c == '-') {
      ++i;  // a tie away from its note
    } else if (c == '&') {
      warn("voice overlays are not converted; their notes follow the bar's notes");
      ++i;
    } else {
      // Skip one character, all its UTF-8 bytes.
      std::size_t next = i + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      warn(fmt::format("skipped '{}'", text.substr(i, next - i)));
      i = next;
    }
  }
}

std::size_t Parser::inline_field(std::string_view text, std::size_t i) {
  const std::size_t close = text.find(']', i);
  const std::size_t end = close == std::string_view::npos ? text.size() : close;
  const char name = text[i + 1];
  const std::string_view value = text.substr(i + 3, end - i - 3);
  if (name == 'V') {
    const std::vector<std::string> words = words_of(trimmed(value));
    if (!words.empty()) {
      Voice& v = select(words.front(), "");
      v.line_notes.clear();
    }
  } else {
    body_field(name, value);
  }
  return close == std::string_view::npos ? text.size() : close + 1;
}

Note Parser::sounding(Voice& v, char letter, std::optional<int> accidental, int octave_marks, Fraction length,
                      bool first) {
  Note n;
  n.pitch.step = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  n.pitch.octave = (std::islower(static_cast<unsigned char>(letter)) ? 5 : 4) + octave_marks;
  n.base = v.unit * length * v.broken_next;
  n.duration = n.base;
  if (v.tuplet_left > 0) {
    n.duration = n.base * Fraction(v.tuplet_normal, v.tuplet_actual);
    n.actual = v.tuplet_actual;
    n.normal = v.tuplet_normal;
  }
  const std::pair<char, int> place{n.pitch.step, n.pitch.octave};
  const auto tied = std::find_if(v.ties.begin(), v.ties.end(), [&](const Pitch& p) {
    return p.step == n.pitch.step && p.octave == n.pitch.octave;
  });
  if (accidental) {
    n.pitch.alter = *accidental;
    n.accidental = accidental;
    v.bar_accidentals[place] = *accidental;
  } else if (tied != v.ties.end()) {
    n.pitch.alter = tied->alter;  // a tie carries its accidental across the bar
  } else if (auto seen = v.bar_accidentals.find(place); seen != v.bar_accidentals.end()) {
    n.pitch.alter = seen->second;
  } else {
    n.pitch.alter = signature_alter(v.key, n.pitch.step);
  }
  n.tie_stop = tied != v.ties.end();
  n.chord = !first;
  return n;
}

// Reads accidental, letter and octave marks at `i`; false when no letter follows.
bool read_pitch(std::string_view text, std::size_t& i, char& letter, std::optional<int>& accidental, int& marks) {
  std::size_t at = i;
  if (text.substr(at).starts_with("^^")) {
    accidental = 2;
    at += 2;
  } else if (text.substr(at).starts_with("__")) {
    accidental = -2;
    at += 2;
  } else if (at < text.size() && (text[at] == '^' || text[at] == '_' || text[at] == '=')) {
    accidental = text[at] == '^' ? 1 : text[at] == '_' ? -1 : 0;
    ++at;
  }
  if (at >= text.size() || !std::strchr("ABCDEFGabcdefg", text[at]) || text[at] == '\0') return false;
  letter = text[at++];
  marks = 0;
  while (at < text.size() && (text[at] == '\'' || text[at] == ',')) marks += text[at++] == '\'' ? 1 : -1;
  marks = std::clamp(marks, -4, 4);
  i = at;
  return true;
}

std::size_t Parser::note(Voice& v, std::string_view text, std::size_t i) {
  char letter = 'C';
  std::optional<int> accidental;
  int marks = 0;
  if (!read_pitch(text, i, letter, accidental, marks)) {
    warn(fmt::format("an accidental without a note at '{}'", text.substr(i, 8)));
    return i + 1;
  }
  const Fraction length = read_length(text, i);
  const bool tied = i < text.size() && text[i] == '-';
  if (tied) ++i;
  std::vector<Note> group;
  group.push_back(sounding(v, letter, accidental, marks, length, true));
  place(v, std::move(group), tied);
  return i;
}

std::size_t Parser::chord(Voice& v, std::string_view text, std::size_t i) {
  ++i;  // "["
  std::vector<Note> group;
  std::vector<bool> tied_inside;
  std::optional<Fraction> first_length;
  while (i < text.size() && text[i] != ']') {
    char letter = 'C';
    std::optional<int> accidental;
    int marks = 0;
    if (!read_pitch(text, i, letter, accidental, marks)) {
      ++i;  // decorations and spaces inside a chord
      continue;
    }
    const Fraction length = read_length(text, i);
    if (!first_length) first_length = length;
    const bool tie = i < text.size() && text[i] == '-';
    if (tie) ++i;
    // Every note of a chord sounds as long as its first.
    group.push_back(sounding(v, letter, accidental, marks, *first_length, group.empty()));
    tied_inside.push_back(tie);
  }
  if (i < text.size()) ++i;  // "]"
  const Fraction outer = read_length(text, i);
  const bool tied = i < text.size() && text[i] == '-';
  if (tied) ++i;
  if (group.empty()) return i;
  for (std::size_t k = 0; k < group.size(); ++k) {
    group[k].base = group[k].base * outer;
    group[k].duration = group[k].duration * outer;
    group[k].tie_start = tied_inside[k];
  }
  place(v, std::move(group), tied);
  return i;
}

std::size_t Parser::rest(Voice& v, std::string_view text, std::size_t i) {
  const char c = text[i++];
  if (c == 'Z' || c == 'X') {
    const int bars = static_cast<int>(std::clamp<std::int64_t>(read_number(text, i).value_or(1), 1, 64));
    for (int k = 0; k < bars; ++k) {
      if (k > 0) close_measure(v);
      Note n;
      n.rest = true;
      n.whole_bar = true;
      n.invisible = c == 'X';
      n.base = n.duration = v.meter.length();
      v.current.elements.push_back(n);
    }
    v.last_group.clear();
    return i;
  }
  Note n;
  n.rest = true;
  n.invisible = c == 'x';
  n.base = v.unit * read_length(text, i) * v.broken_next;
  n.duration = n.base;
  if (v.tuplet_left > 0) {
    n.duration = n.base * Fraction(v.tuplet_normal, v.tuplet_actual);
    n.actual = v.tuplet_actual;
    n.normal = v.tuplet_normal;
  }
  place(v, {n}, false);
  return i;
}

void Parser::place(Voice& v, std::vector<Note> group, bool tied) {
  v.broken_next = Fraction(1);
  if (v.tuplet_left > 0) --v.tuplet_left;
  std::vector<Pitch> ties;
  v.last_group.clear();
  bool first = true;
  for (Note& n : group) {
    if (!n.duration.positive()) continue;  // a zero length ("A0") sounds nothing
    n.tie_start = n.tie_start || (tied && !n.rest);
    if (n.tie_start) ties.push_back(n.pitch);
    const NoteAt at = v.next_place();
    if (first && !n.rest && !n.tie_stop) v.line_notes.push_back(at);
    first = false;
    v.last_group.push_back(at);
    v.current.elements.push_back(std::move(n));
  }
  v.ties = std::move(ties);
}

void Parser::broken(Voice& v, char direction, int count) {
  count = std::min(count, 3);
  const Fraction small(1, std::int64_t(1) << count);
  const Fraction large = Fraction(2) + Fraction(-1, std::int64_t(1) << count);
  const Fraction before = direction == '>' ? large : small;
  for (const NoteAt& at : v.last_group) {
    Note& n = v.note_at(at);
    n.base = n.base * before;
    n.duration = n.duration * before;
  }
  v.broken_next = direction == '>' ? small : large;
}

std::size_t Parser::tuplet(Voice& v, std::string_view text, std::size_t i) {
  ++i;  // "("
  const int actual = static_cast<int>(std::clamp<std::int64_t>(read_number(text, i).value_or(3), 2, 9));
  const bool compound = v.meter.beat_type == 8 && v.meter.beats % 3 == 0 && v.meter.beats > 3;
  int normal = actual == 3 || actual == 6 ? 2 : actual == 2 || actual == 4 || actual == 8 ? 3 : compound ? 3 : 2;
  int count = actual;
  if (i < text.size() && text[i] == ':') {
    ++i;
    if (auto q = read_number(text, i)) normal = static_cast<int>(std::clamp<std::int64_t>(*q, 1, 9));
    if (i < text.size() && text[i] == ':') {
      ++i;
      if (auto r = read_number(text, i)) count = static_cast<int>(std::clamp<std::int64_t>(*r, 1, 9));
    }
  }
  v.tuplet_actual = actual;
  v.tuplet_normal = normal;
  v.tuplet_left = count;
  return i;
}

std::size_t Parser::bar(Voice& v, std::string_view text, std::size_t i) {
  const std::size_t start = i;
  while (i < text.size() &&
         (text[i] == '|' || text[i] == ':' || text[i] == ']' || (text[i] == '[' && i + 1 < text.size() && text[i + 1] == '|'))) {
    ++i;
  }
  const std::string_view sign = text.substr(start, i - start);
  // The number of an ending after the bar ("|1", ":|2", "|[1"): left out.
  if (i + 1 < text.size() && text[i] == '[' && std::isdigit(static_cast<unsigned char>(text[i + 1]))) ++i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;

  const bool backward = sign.starts_with(":");
  const bool forward = sign.size() > 1 && sign.ends_with(":");
  std::string style;
  if (sign.find("||") != std::string_view::npos) style = "light-light";
  if (sign.find("|]") != std::string_view::npos) style = "light-heavy";
  if (sign.find("[|") != std::string_view::npos) style = "heavy-light";

  Measure* ended = v.current.has_notes() ? &v.current : (v.measures.empty() ? nullptr : &v.measures.back());
  if (ended) {
    if (backward) ended->repeat_backward = true;
    if (!style.empty() && ended == &v.current) ended->bar_style = style;
  }
  close_measure(v);
  if (forward) v.current.repeat_forward = true;
  return i;
}

void Parser::lyrics(std::string_view text) {
  if (!current_) return;
  Voice& v = voices_[*current_];
  struct Syllable {
    std::string text;
    bool hyphen = false;  // the word goes on after it
    bool skip = false;    // "_" or "*": the note takes no syllable
  };
  std::vector<Syllable> syllables;
  std::string word;
  auto flush = [&](bool hyphen) {
    const std::string shown(trimmed(word));
    if (!shown.empty() || hyphen) syllables.push_back({shown, hyphen, shown.empty()});
    word.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == '-') {
      word += '-';
      ++i;
    } else if (c == ' ' || c == '\t' || c == '|') {
      flush(false);
    } else if (c == '-') {
      flush(true);
    } else if (c == '_' || c == '*') {
      flush(false);
      syllables.push_back({"", false, true});
    } else if (c == '~') {
      word += ' ';
    } else {
      word += c;
    }
  }
  flush(false);

  std::size_t next = 0;
  bool continued = false;
  for (const Syllable& syllable : syllables) {
    if (next >= v.line_notes.size()) break;
    Note& n = v.note_at(v.line_notes[next++]);
    if (syllable.skip) continue;
    n.lyric = syllable.text;
    n.syllabic = continued ? (syllable.hyphen ? "middle" : "end") : (syllable.hyphen ? "begin" : "single");
    continued = syllable.hyphen;
  }
}

// --- writing -----------------------------------------------------------------

std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // XML 1.0 has no place for the other control characters.
        out += byte < 0x20 && c != '\t' && c != '\n' && c != '\r' ? ' ' : c;
    }
  }
  return out;
}

const char* accidental_name(int alter) {
  switch (alter) {
    case 2: return "double-sharp";
    case 1: return "sharp";
    case -1: return "flat";
    case -2: return "flat-flat";
    default: return "natural";
  }
}

// The note type and dots of a written length, when it has one.
std::optional<std::pair<const char*, int>> note_type(Fraction length) {
  static const std::pair<Fraction, const char*> kTypes[] = {
      {Fraction(4), "long"},        {Fraction(2), "breve"},       {Fraction(1), "whole"},
      {Fraction(1, 2), "half"},     {Fraction(1, 4), "quarter"},  {Fraction(1, 8), "eighth"},
      {Fraction(1, 16), "16th"},    {Fraction(1, 32), "32nd"},    {Fraction(1, 64), "64th"},
      {Fraction(1, 128), "128th"}, {Fraction(1, 256), "256th"}};
  for (const auto& [size, name] : kTypes) {
    if (length == size) return std::make_pair(name, 0);
    if (length == size * Fraction(3, 2)) return std::make_pair(name, 1);
    if (length == size * Fraction(7, 4)) return std::make_pair(name, 2);
  }
  // A length such as five eighths: the largest type that fits, no dots.
  for (const auto& [size, name] : kTypes) {
    if (!(length < size)) return std::make_pair(name, 0);
  }
  return std::nullopt;
}

class Writer {
 public:
  explicit Writer(std::int64_t divisions) : divisions_(divisions) {}

  // Divisions of a quarter for a length in whole notes (exact when the
  // divisions were chosen for it).
  std::int64_t units(Fraction length) const {
    const std::int64_t scaled = length.num * 4 * divisions_;
    return std::max<std::int64_t>(1, (scaled + length.den / 2) / length.den);
  }

  void attributes(std::string& out, const Attributes& a, bool with_divisions) const {
    out += "      <attributes>\n";
    if (with_divisions) out += fmt::format("        <divisions>{}</divisions>\n", divisions_);
    if (a.key) {
      out += fmt::format("        <key><fifths>{}</fifths><mode>{}</mode></key>\n", a.key->fifths, a.key->mode);
    }
    if (a.meter && !a.meter->none) {
      out += fmt::format("        <time><beats>{}</beats><beat-type>{}</beat-type></time>\n", a.meter->beats,
                         a.meter->beat_type);
    }
    if (a.clef) {
      out += "        <clef><sign>" + a.clef->sign + "</sign>";
      if (a.clef->line > 0) out += fmt::format("<line>{}</line>", a.clef->line);
      if (a.clef->octave_change) out += fmt::format("<clef-octave-change>{}</clef-octave-change>", a.clef->octave_change);
      out += "</clef>\n";
    }
    out += "      </attributes>\n";
  }

  void note(std::string& out, const Note& n) const {
    out += n.invisible ? "      <note print-object=\"no\">\n" : "      <note>\n";
    if (n.chord) out += "        <chord/>\n";
    if (n.rest) {
      out += n.whole_bar ? "        <rest measure=\"yes\"/>\n" : "        <rest/>\n";
    } else {
      out += fmt::format("        <pitch><step>{}</step>", n.pitch.step);
      if (n.pitch.alter) out += fmt::format("<alter>{}</alter>", n.pitch.alter);
      out += fmt::format("<octave>{}</octave></pitch>\n", n.pitch.octave);
    }
    out += fmt::format("        <duration>{}</duration>\n", units(n.duration));
    if (n.tie_stop) out += "        <tie type=\"stop\"/>\n";
    if (n.tie_start) out += "        <tie type=\"start\"/>\n";
    out += "        <voice>1</voice>\n";
    if (!n.whole_bar) {
      if (auto type = note_type(n.base)) {
        out += fmt::format("        <type>{}</type>\n", type->first);
        for (int d = 0; d < type->second; ++d) out += "        <dot/>\n";
      }
    }
    if (n.accidental) out += fmt::format("        <accidental>{}</accidental>\n", accidental_name(*n.accidental));
    if (n.actual) {
      out += fmt::format(
          "        <time-modification><actual-notes>{}</actual-notes><normal-notes>{}</normal-notes>"
          "</time-modification>\n",
          n.actual, n.normal);
    }
    if (n.tie_start || n.tie_stop) {
      out += "        <notations>";
      if (n.tie_stop) out += "<tied type=\"stop\"/>";
      if (n.tie_start) out += "<tied type=\"start\"/>";
      out += "</notations>\n";
    }
    if (!n.lyric.empty()) {
      out += fmt::format("        <lyric number=\"1\"><syllabic>{}</syllabic><text>{}</text></lyric>\n", n.syllabic,
                         escaped(n.lyric));
    }
    out += "      </note>\n";
  }

  void harmony(std::string& out, const Harmony& h) const {
    out += fmt::format("      <harmony><root><root-step>{}</root-step>", h.step);
    if (h.alter) out += fmt::format("<root-alter>{}</root-alter>", h.alter);
    out += fmt::format("</root><kind text=\"{}\">{}</kind>", escaped(h.text), h.kind);
    if (h.bass) {
      out += fmt::format("<bass><bass-step>{}</bass-step>", h.bass->first);
      if (h.bass->second) out += fmt::format("<bass-alter>{}</bass-alter>", h.bass->second);
      out += "</bass>";
    }
    out += "</harmony>\n";
  }

  void words(std::string& out, const Words& w) const {
    out += fmt::format("      <direction placement=\"{}\"><direction-type><words>{}</words></direction-type></direction>\n",
                       w.below ? "below" : "above", escaped(w.text));
  }

  void tempo(std::string& out, const Tempo& t) const {
    const Fraction quarters = t.beat * Fraction(4);
    const double per_quarter = static_cast<double>(t.per_minute) * static_cast<double>(quarters.num) /
                               static_cast<double>(quarters.den);
    out += "      <direction placement=\"above\"><direction-type>";
    if (auto type = note_type(t.beat); type && type->second <= 1) {
      out += fmt::format("<metronome><beat-unit>{}</beat-unit>{}<per-minute>{}</per-minute></metronome>", type->first,
                         type->second ? "<beat-unit-dot/>" : "", t.per_minute);
    } else {
      out += fmt::format("<words>{} per minute</words>", t.per_minute);
    }
    out += fmt::format("</direction-type><sound tempo=\"{}\"/></direction>\n", fmt::format("{:g}", per_quarter));
  }

 private:
  std::int64_t divisions_;
};

// The divisions of a quarter that make every length a whole number.
std::int64_t divisions_for(const std::vector<Voice>& voices, const std::vector<Fraction>& extra, bool& exact) {
  constexpr std::int64_t kMost = 1'000'000;
  std::int64_t divisions = 1;
  exact = true;
  auto need = [&](Fraction length) {
    const Fraction quarters = length * Fraction(4);
    const std::int64_t next = std::lcm(divisions, quarters.den);
    if (next > kMost) {
      exact = false;
    } else {
      divisions = next;
    }
  };
  for (const Voice& v : voices) {
    for (const Measure& m : v.measures) {
      for (const Element& e : m.elements) {
        if (const Note* n = std::get_if<Note>(&e)) need(n->duration);
      }
    }
  }
  for (Fraction f : extra) need(f);
  return exact ? divisions : 960;
}

std::string Parser::output() {
  if (voices_.empty()) voice();  // a score without music still has its one part
  std::size_t bars = 1;
  for (const Voice& v : voices_) bars = std::max(bars, v.measures.size());
  std::vector<Fraction> padding;
  for (const Voice& v : voices_) padding.push_back(v.meter.length());
  bool exact = true;
  const Writer writer(divisions_for(voices_, padding, exact));
  if (!exact) warn("some lengths are rounded to 1/960 of a quarter");

  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
      "<!DOCTYPE score-partwise PUBLIC \"-//Recordare//DTD MusicXML 3.1 Partwise//EN\" "
      "\"http://www.musicxml.org/dtds/partwise.dtd\">\n"
      "<score-partwise version=\"3.1\">\n";
  if (!title_.empty()) out += "  <work><work-title>" + escaped(title_) + "</work-title></work>\n";
  out += "  <identification>\n";
  if (!composer_.empty()) out += "    <creator type=\"composer\">" + escaped(composer_) + "</creator>\n";
  out += "    <encoding><software>tunewick abc2xml</software></encoding>\n  </identification>\n  <part-list>\n";
  for (std::size_t p = 0; p < voices_.size(); ++p) {
    const Voice& v = voices_[p];
    const std::string name = !v.name.empty() ? v.name : voices_.size() == 1 ? "Music" : "Voice " + v.id;
    out += fmt::format("    <score-part id=\"P{}\"><part-name>{}</part-name></score-part>\n", p + 1, escaped(name));
  }
  out += "  </part-list>\n";

  for (std::size_t p = 0; p < voices_.size(); ++p) {
    const Voice& v = voices_[p];
    out += fmt::format("  <part id=\"P{}\">\n", p + 1);
    for (std::size_t m = 0; m < bars; ++m) {
      out += fmt::format("    <measure number=\"{}\">\n", m + 1);
      const Measure* measure = m < v.measures.size() ? &v.measures[m] : nullptr;
      if (measure && measure->repeat_forward) {
        out += "      <barline location=\"left\"><bar-style>heavy-light</bar-style><repeat direction=\"forward\"/></barline>\n";
      }
      if (m == 0) writer.attributes(out, Attributes{v.first_key, v.first_meter, v.first_clef}, true);
      if (!measure) {
        Note padded;
        padded.rest = padded.whole_bar = true;
        padded.base = padded.duration = v.meter.length();
        writer.note(out, padded);
      } else {
        for (const Element& e : measure->elements) {
          if (const Note* n = std::get_if<Note>(&e)) writer.note(out, *n);
          if (const Harmony* h = std::get_if<Harmony>(&e)) writer.harmony(out, *h);
          if (const Words* w = std::get_if<Words>(&e)) writer.words(out, *w);
          if (const Tempo* t = std::get_if<Tempo>(&e)) writer.tempo(out, *t);
          if (const Attributes* a = std::get_if<Attributes>(&e)) writer.attributes(out, *a, false);
        }
        if (measure->repeat_backward) {
          out += "      <barline location=\"right\"><bar-style>light-heavy</bar-style><repeat direction=\"backward\"/></barline>\n";
        } else if (!measure->bar_style.empty()) {
          out += "      <barline location=\"right\"><bar-style>" + measure->bar_style + "</bar-style></barline>\n";
        }
      }
      out += "    </measure>\n";
    }
    out += "  </part>\n";
  }
  out += "</score-partwise>\n";
  return out;
}

}  // namespace

Converted convert(std::string_view abc) { return Parser().run(abc); }

}  // namespace tunewick::abc2xml
