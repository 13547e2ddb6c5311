/*
 * Reads ABC text in one forward pass: run() cuts it into lines, line() sends fields to the header
 * or body handler and everything else to music(), which picks a reader by the next character.
 * These readers take the index where their symbol starts and return the index after it. The parser
 * holds the header's defaults and the current voice's index, while a Reading holds what one voice
 * carries from symbol to symbol. Notes pass through sounding() and place() into the open measure,
 * which close_measure() moves into the voice. A lyric line fills notes recorded by the music line
 * before it, so the order of lines matters.
 */
#include "tunewick/abc2xml/abc_parser.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "shared/text.hpp"
#include "tunewick/abc2xml/abc_fields.hpp"

namespace tunewick::abc2xml {
namespace {

// Where a note stands: its measure's index in the voice and its place there.
struct NoteAt {
  // Equals the number of closed measures while the note's measure is still open. The index stays
  // right after closing, because the open measure is then pushed at exactly that position.
  std::size_t measure = 0;
  std::size_t element = 0;
};

// A voice while its music is read: the voice so far, the measure being
// filled, and what the notes ahead take from those behind them.
struct Reading {
  Voice voice;
  Key key;
  Meter meter;
  Fraction unit{1, 8};
  Clef clef;

  // Kept outside voice.measures until close_measure() moves it there. It can hold chord names,
  // words or changes before its first note.
  Measure current;
  std::map<std::pair<char, int>, int> bar_accidentals;  // (step, octave) -> alter, this bar
  // Replaced as a whole by each place(), so a tie reaches only the very next note, chord or rest.
  std::vector<Pitch> ties;                              // tied from the last group
  std::vector<NoteAt> last_group;                       // the notes of the last note, chord or rest
  std::vector<NoteAt> line_notes;                       // notes of the last music line that take a syllable
  Fraction broken_next{1};                              // the next note's share of a broken rhythm
  // Groups still to be scaled, a chord counting once. The two numbers below keep old values after
  // a tuplet ends and mean something only while this is above zero.
  int tuplet_left = 0;
  int tuplet_actual = 0;
  int tuplet_normal = 0;

  // The place must hold a Note, or std::get throws. Places are kept as indexes because pushing
  // elements or measures can move the notes in memory.
  Note& note_at(NoteAt at) {
    Measure& measure = at.measure < voice.measures.size() ? voice.measures[at.measure] : current;
    return std::get<Note>(measure.elements[at.element]);
  }
  // Names the slot that the next push_back fills, so it has to be asked for before the push.
  NoteAt next_place() const { return {voice.measures.size(), current.elements.size()}; }
};

struct Declaration {
  std::string id;
  std::string name;
  std::optional<Clef> clef;
};

// The text before an unescaped "%".
std::string_view without_comment(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '%' && (i == 0 || line[i - 1] != '\\')) return line.substr(0, i);
  }
  return line;
}

class Parser {
 public:
  Score run(std::string_view abc);

 private:
  void line(std::string_view line);
  void header_field(char name, std::string_view value);
  void body_field(char name, std::string_view value);
  void music(std::string_view line);
  void lyrics(std::string_view text);

  // The reference points into voices_; a later call that adds a voice can move the vector's
  // contents and leave it dangling.
  Reading& voice();
  Reading& select(const std::string& id, std::string_view rest);
  void declare(std::string_view value);

  std::size_t note(Reading& v, std::string_view text, std::size_t i);
  std::size_t chord(Reading& v, std::string_view text, std::size_t i);
  std::size_t rest(Reading& v, std::string_view text, std::size_t i);
  std::size_t bar(Reading& v, std::string_view text, std::size_t i);
  std::size_t tuplet(Reading& v, std::string_view text, std::size_t i);
  std::size_t inline_field(std::string_view text, std::size_t i);
  void broken(Reading& v, char direction, int count);

  // One note of a group, its lengths set from `length` and the voice's state.
  Note sounding(Reading& v, char letter, std::optional<int> accidental, int octave_marks, Fraction length, bool first);
  void place(Reading& v, std::vector<Note> group, bool tied);
  void change(Reading& v, const Attributes& attributes);
  void close_measure(Reading& v);

  // The title, the composer and the warnings; the voices come at the end.
  Score score_;
  // The header, and what a voice starts with.
  Key key_;
  Meter meter_;
  // Empty until an L: is read, so that select() can derive a default from whatever meter the
  // header ends up with.
  std::optional<Fraction> unit_;
  Clef clef_;
  std::optional<Tempo> tempo_;
  std::vector<Declaration> declared_;

  bool in_body_ = false;
  bool finished_ = false;  // a second tune began
  std::vector<Reading> voices_;
  // An index rather than a pointer, since voices_ may reallocate as voices are added.
  std::optional<std::size_t> current_;
};

Score Parser::run(std::string_view abc) {
  // The views in the loop point into this string, so it must outlive them.
  const std::string text = tunewick::text::lossy_utf8(abc);
  std::string_view rest = text;
  while (!rest.empty() && !finished_) {
    const std::size_t end = rest.find('\n');
    std::string_view one = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!one.empty() && one.back() == '\r') one.remove_suffix(1);
    line(one);
  }
  // A last bar without a closing bar line is still open here and would be lost. An open measure
  // without notes is dropped.
  for (Reading& v : voices_) close_measure(v);
  if (voices_.empty()) voice();  // a score without music still has its one part
  for (Reading& v : voices_) {
    // The meter in force at the end, which the writer uses to fill up a voice that has fewer
    // measures than the others.
    v.voice.meter = v.meter;
    score_.voices.push_back(std::move(v.voice));
  }
  return std::move(score_);
}

void Parser::line(std::string_view line) {
  if (line.starts_with("%%")) return;  // a formatting directive
  const std::string_view content = without_comment(line);
  if (text::trim(content).empty()) return;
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
    score_.warn("the header has no K: line; the music starts here");
    in_body_ = true;
  }
  music(content);
}

void Parser::header_field(char name, std::string_view value) {
  switch (name) {
    case 'T':
      // The first title that isn't blank wins; later T: lines are ignored.
      if (score_.title.empty()) score_.title = std::string(text::trim(value));
      break;
    case 'C':
      if (score_.composer.empty()) score_.composer = std::string(text::trim(value));
      break;
    case 'M':
      // An unreadable value leaves the earlier meter in force.
      if (auto meter = read_meter(value)) {
        meter_ = *meter;
      } else {
        score_.warn(fmt::format("unreadable meter '{}'", text::trim(value)));
      }
      break;
    case 'L':
      if (auto unit = read_fraction(value)) {
        unit_ = *unit;
      } else {
        score_.warn(fmt::format("unreadable unit length '{}'", text::trim(value)));
      }
      break;
    case 'Q':
      tempo_ = read_tempo(value);
      break;
    case 'V':
      // Only notes the name and clef. The voice itself is created when the body selects it or
      // music first needs it.
      declare(value);
      break;
    case 'K': {
      KeyField field = read_key(value);
      key_ = field.key;
      // A key without a clef keeps the clef set before.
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
    score_.warn("only the first tune is converted");
    // Ends the loop in run() after this line; the voices read so far are still finished there.
    finished_ = true;
    return;
  }
  if (name == 'V') {
    const std::vector<std::string> words = words_of(text::trim(value));
    // The trimmed value starts with the id, so cutting its length leaves the properties: "1
    // name=Alto" gives id "1" and rest " name=Alto".
    if (!words.empty()) select(words.front(), text::trim(value).substr(words.front().size()));
    return;
  }
  if (name == 'w') {
    lyrics(value);
    return;
  }
  if (name != 'M' && name != 'L' && name != 'K' && name != 'Q') return;  // titles, parts, notes: nothing to render
  // Before any music the header's values still change.
  if (!current_ && voices_.empty()) {
    // An M:3/4 between K: and the first note thus becomes the voice's opening meter instead of a
    // change inside its first measure.
    header_field(name, value);
    return;
  }
  Reading& v = voice();
  Attributes attributes;
  if (name == 'M') {
    if (auto meter = read_meter(value)) attributes.meter = *meter;
  } else if (name == 'K') {
    KeyField field = read_key(value);
    attributes.key = field.key;
    attributes.clef = field.clef;
  } else if (name == 'L') {
    // Only later notes are scaled by the new unit, and nothing is added to the measure, because
    // stored lengths are already in whole notes.
    if (auto unit = read_fraction(value)) v.unit = *unit;
  } else if (name == 'Q') {
    if (auto tempo = read_tempo(value)) v.current.elements.push_back(*tempo);
  }
  if (attributes.key || attributes.meter || attributes.clef) change(v, attributes);
}

void Parser::declare(std::string_view value) {
  const std::vector<std::string> words = words_of(text::trim(value));
  if (words.empty()) return;
  Declaration declaration;
  declaration.id = words.front();
  for (const std::string& word : words) {
    // name= overwrites whatever was found, while nm= fills only an empty name, so name= wins in
    // either order.
    if (word.starts_with("name=")) declaration.name = unquoted(word.substr(5));
    if (word.starts_with("nm=") && declaration.name.empty()) declaration.name = unquoted(word.substr(3));
  }
  declaration.clef = clef_in(words);
  for (Declaration& known : declared_) {
    if (known.id == declaration.id) {
      // Replaces the earlier declaration entirely but keeps its position, which matters because
      // voice() falls back on the first one declared.
      known = declaration;
      return;
    }
  }
  declared_.push_back(std::move(declaration));
}

Reading& Parser::select(const std::string& id, std::string_view rest) {
  // Must run before a new voice is built below, which takes its name and clef from declared_. A
  // voice that already exists is only selected; its name and clef stay as they are.
  if (!rest.empty()) declare(id + " " + std::string(rest));
  for (std::size_t i = 0; i < voices_.size(); ++i) {
    if (voices_[i].voice.id == id) {
      current_ = i;
      return voices_[i];
    }
  }
  Reading v;
  v.voice.id = id;
  v.key = key_;
  v.meter = meter_;
  // Without an L:, a meter shorter than 3/4 gives sixteenths and others give eighths: 2/4 is 1/2,
  // so 1/16; 6/8 is exactly 3/4, so 1/8. No meter also gives 1/8. A later meter change doesn't
  // alter the unit.
  v.unit = unit_.value_or(meter_.none || !(meter_.length() < Fraction(3, 4)) ? Fraction(1, 8) : Fraction(1, 16));
  v.clef = clef_;
  for (const Declaration& declaration : declared_) {
    if (declaration.id != id) continue;
    v.voice.name = declaration.name;
    if (declaration.clef) v.clef = *declaration.clef;
  }
  // Copies of the opening values, since v.key, v.meter and v.clef move on with each change while
  // the writer needs these for the first measure.
  v.voice.first_key = v.key;
  v.voice.first_meter = v.meter;
  v.voice.first_clef = v.clef;
  // The header's tempo goes to the first voice alone, ahead of its first note.
  if (tempo_ && voices_.empty()) v.current.elements.push_back(*tempo_);
  voices_.push_back(std::move(v));
  current_ = voices_.size() - 1;
  return voices_.back();
}

// The voice music goes to: the current one, else the first declared, else "1".
Reading& Parser::voice() {
  if (current_) return voices_[*current_];
  return select(declared_.empty() ? std::string("1") : declared_.front().id, "");
}

void Parser::change(Reading& v, const Attributes& attributes) {
  if (attributes.key) v.key = *attributes.key;
  if (attributes.meter) v.meter = *attributes.meter;
  if (attributes.clef) v.clef = *attributes.clef;
  // Stored among the notes, so the writer puts the change exactly where it was read, even inside a
  // bar.
  v.current.elements.push_back(attributes);
}

void Parser::close_measure(Reading& v) {
  v.bar_accidentals.clear();
  // Keeps a leading bar line or two bar lines in a row from making empty measures. A forward
  // repeat already set on the open measure survives too.
  if (!v.current.has_notes()) return;  // what it holds waits for the next note
  v.voice.measures.push_back(std::move(v.current));
  // A moved-from measure has no dependable contents, so the next bar starts from a fresh one with
  // its repeat and style flags unset.
  v.current = Measure();
}

void Parser::music(std::string_view text) {
  Reading* v = &voice();
  // A w: line fills only the music line just before it.
  v->line_notes.clear();
  std::size_t i = 0;
  // Each branch has to move i forward or leave the loop; a reader that returned its own start
  // index would hang here.
  while (i < text.size()) {
    const char c = text[i];
    // A line's end closes neither the measure nor its accidentals, so the backslash that joins
    // lines needs no action.
    if (c == ' ' || c == '\t' || c == '\\' || c == '`' || c == 'y' || c == ')' || c == ']') {
      ++i;
    } else if (c == '"') {
      const std::size_t close = text.find('"', i + 1);
      // Without the closing quote nothing tells text from notes, so the rest of the line is
      // dropped.
      if (close == std::string_view::npos) {
        score_.warn("a chord name is not closed");
        break;
      }
      const std::string_view inside = text.substr(i + 1, close - i - 1);
      if (auto harmony = read_harmony(inside)) {
        v->current.elements.push_back(*harmony);
      } else if (!inside.empty()) {
        // The placement mark is read before it is cut off: "_slow" becomes the words "slow" below
        // the staff, and the other marks place them above.
        const bool below = inside.front() == '_';
        std::string_view shown = inside;
        if (std::strchr("^_<>@", shown.front())) shown.remove_prefix(1);
        if (!text::trim(shown).empty()) v->current.elements.push_back(Words{std::string(text::trim(shown)), below});
      }
      i = close + 1;
    } else if (c == '!' || c == '+') {
      // A decoration: left out.
      const std::size_t close = text.find(c, i + 1);
      // An unclosed mark costs just one character, so the notes after it are kept. An unclosed
      // grace group below drops the rest of the line instead.
      i = close == std::string_view::npos ? i + 1 : close + 1;
    } else if (c == '{') {
      // Grace notes: left out.
      const std::size_t close = text.find('}', i + 1);
      i = close == std::string_view::npos ? text.size() : close + 1;
    } else if (std::strchr(".~HLMOPSTuv", c)) {
      // A NUL byte lands here as well, because strchr also matches the terminator of its list.
      ++i;
    } else if (c == '(') {
      i = (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) ? tuplet(*v, text, i) : i + 1;
    } else if (c == '[') {
      // The order of these tests tells the uses of "[" apart: letter and colon for a field, a
      // digit for an ending, "|" for a bar line, and what remains is a chord, such as "[CEG]".
      if (i + 2 < text.size() && std::isalpha(static_cast<unsigned char>(text[i + 1])) && text[i + 2] == ':') {
        i = inline_field(text, i);
        // The field may have switched voices or grown voices_, so the old pointer can't be used
        // any more.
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
      score_.warn("voice overlays are not converted; their notes follow the bar's notes");
      ++i;
    } else {
      // Skip one character, all its UTF-8 bytes.
      std::size_t next = i + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      // The message takes the whole character: "é" is two bytes, and one of them alone would be
      // ill-formed UTF-8.
      score_.warn(fmt::format("skipped '{}'", text.substr(i, next - i)));
      i = next;
    }
  }
}

std::size_t Parser::inline_field(std::string_view text, std::size_t i) {
  const std::size_t close = text.find(']', i);
  const std::size_t end = close == std::string_view::npos ? text.size() : close;
  const char name = text[i + 1];
  // The caller has checked that a letter and a colon follow "[", so i + 3 is at most the text's
  // size and substr can't throw. An unclosed field runs to the end of the line.
  const std::string_view value = text.substr(i + 3, end - i - 3);
  if (name == 'V') {
    const std::vector<std::string> words = words_of(text::trim(value));
    if (!words.empty()) {
      Reading& v = select(words.front(), "");
      // music() cleared only the voice that was current when the line began. Notes of this voice's
      // earlier line would otherwise take the next syllables.
      v.line_notes.clear();
    }
  } else {
    body_field(name, value);
  }
  return close == std::string_view::npos ? text.size() : close + 1;
}

// Builds one note but uses up neither the broken rhythm nor the tuplet count; place() does that
// once per group, so all notes of a chord are scaled alike.
Note Parser::sounding(Reading& v, char letter, std::optional<int> accidental, int octave_marks, Fraction length,
                      bool first) {
  Note n;
  n.pitch.step = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  // "C" is octave 4 and "c" is octave 5, so "C," gives 3 and "c'" gives 6.
  n.pitch.octave = (std::islower(static_cast<unsigned char>(letter)) ? 5 : 4) + octave_marks;
  n.base = v.unit * length * v.broken_next;
  n.duration = n.base;
  if (v.tuplet_left > 0) {
    // The base keeps the written length and only the duration shrinks: an eighth in a triplet has
    // base 1/8 and duration 1/8 * 2/3 = 1/12.
    n.duration = n.base * Fraction(v.tuplet_normal, v.tuplet_actual);
    n.actual = v.tuplet_actual;
    n.normal = v.tuplet_normal;
  }
  const std::pair<char, int> place{n.pitch.step, n.pitch.octave};
  // Compares step and octave only, since this note's alter isn't known yet and may come from the
  // tie itself.
  const auto tied = std::find_if(v.ties.begin(), v.ties.end(), [&](const Pitch& p) {
    return p.step == n.pitch.step && p.octave == n.pitch.octave;
  });
  // The order is the rule of precedence: a written accidental, then the tie, then the bar so far,
  // then the key signature.
  if (accidental) {
    n.pitch.alter = *accidental;
    n.accidental = accidental;
    v.bar_accidentals[place] = *accidental;
  } else if (tied != v.ties.end()) {
    // Not recorded for the bar: in C major, "^F-|F F" gives a sharp tied F and then a natural one.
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
  // Works on a copy so that i moves only when a whole pitch was read; callers rely on that to skip
  // a single character.
  std::size_t at = i;
  if (text.substr(at).starts_with("^^")) {
    accidental = 2;
    at += 2;
  } else if (text.substr(at).starts_with("__")) {
    accidental = -2;
    at += 2;
  } else if (at < text.size() && (text[at] == '^' || text[at] == '_' || text[at] == '=')) {
    // "=" gives 0, a written natural, which differs from no accidental at all and overrides the
    // signature.
    accidental = text[at] == '^' ? 1 : text[at] == '_' ? -1 : 0;
    ++at;
  }
  // strchr would accept a NUL byte by matching the list's terminator, hence the last test.
  if (at >= text.size() || !std::strchr("ABCDEFGabcdefg", text[at]) || text[at] == '\0') return false;
  letter = text[at++];
  marks = 0;
  while (at < text.size() && (text[at] == '\'' || text[at] == ',')) marks += text[at++] == '\'' ? 1 : -1;
  // Keeps the octave between 0 ("C,,,,") and 9 ("c''''"), the range MusicXML allows.
  marks = std::clamp(marks, -4, 4);
  i = at;
  return true;
}

std::size_t Parser::note(Reading& v, std::string_view text, std::size_t i) {
  char letter = 'C';
  std::optional<int> accidental;
  int marks = 0;
  if (!read_pitch(text, i, letter, accidental, marks)) {
    score_.warn(fmt::format("an accidental without a note at '{}'", text.substr(i, 8)));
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

std::size_t Parser::chord(Reading& v, std::string_view text, std::size_t i) {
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
  // A length after the bracket multiplies the inner one: "[C2E2]3/2" lasts three units.
  const Fraction outer = read_length(text, i);
  const bool tied = i < text.size() && text[i] == '-';
  if (tied) ++i;
  if (group.empty()) return i;
  for (std::size_t k = 0; k < group.size(); ++k) {
    group[k].base = group[k].base * outer;
    group[k].duration = group[k].duration * outer;
    // A tie inside the brackets holds for its own note; place() adds one written after them to the
    // whole chord.
    group[k].tie_start = tied_inside[k];
  }
  place(v, std::move(group), tied);
  return i;
}

std::size_t Parser::rest(Reading& v, std::string_view text, std::size_t i) {
  const char c = text[i++];
  if (c == 'Z' || c == 'X') {
    const int bars = static_cast<int>(std::clamp<std::int64_t>(read_number(text, i).value_or(1), 1, 64));
    for (int k = 0; k < bars; ++k) {
      // Closes between the bars only. The last one stays open for the bar line that follows.
      if (k > 0) close_measure(v);
      Note n;
      n.rest = true;
      n.whole_bar = true;
      n.invisible = c == 'X';
      n.base = n.duration = v.meter.length();
      // Pushed without place(), so neither a tuplet nor a broken rhythm scales a bar-long rest.
      // Emptying last_group keeps a following ">" from stretching an earlier note.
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
  // Going through place() makes the rest count towards a tuplet and end any pending tie.
  place(v, {n}, false);
  return i;
}

void Parser::place(Reading& v, std::vector<Note> group, bool tied) {
  // Safe to reset only now, since the group's lengths were already computed from it.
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
    // A chord takes one syllable, on its first note. Rests and notes held by a tie take none, so
    // the syllable stays where the note was struck.
    if (first && !n.rest && !n.tie_stop) v.line_notes.push_back(at);
    first = false;
    v.last_group.push_back(at);
    v.current.elements.push_back(std::move(n));
  }
  v.ties = std::move(ties);
}

void Parser::broken(Reading& v, char direction, int count) {
  count = std::min(count, 3);
  const Fraction small(1, std::int64_t(1) << count);
  // The two shares add up to 2, so the pair keeps its total: ">" gives 3/2 and 1/2, ">>" gives 7/4
  // and 1/4, ">>>" gives 15/8 and 1/8. "<" swaps them.
  const Fraction large = Fraction(2) + Fraction(-1, std::int64_t(1) << count);
  const Fraction before = direction == '>' ? large : small;
  for (const NoteAt& at : v.last_group) {
    Note& n = v.note_at(at);
    n.base = n.base * before;
    n.duration = n.duration * before;
  }
  // The note after the sign hasn't been read yet, so its share waits for sounding() or rest().
  v.broken_next = direction == '>' ? small : large;
}

std::size_t Parser::tuplet(Reading& v, std::string_view text, std::size_t i) {
  ++i;  // "("
  const int actual = static_cast<int>(std::clamp<std::int64_t>(read_number(text, i).value_or(3), 2, 9));
  // True for 6/8, 9/8 and 12/8 but not 3/8. It decides only for 5, 7 and 9: "(5" takes the time of
  // 3 in 6/8 and of 2 in 4/4.
  const bool compound = v.meter.beat_type == 8 && v.meter.beats % 3 == 0 && v.meter.beats > 3;
  int normal = actual == 3 || actual == 6 ? 2 : actual == 2 || actual == 4 || actual == 8 ? 3 : compound ? 3 : 2;
  int count = actual;
  if (i < text.size() && text[i] == ':') {
    ++i;
    // Each part may be left out and then keeps its default: "(3::2" is three in the time of two,
    // for the next two groups.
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

std::size_t Parser::bar(Reading& v, std::string_view text, std::size_t i) {
  const std::size_t start = i;
  // "[" joins the sign only before "|", so in "|[CE]" the chord is left for music().
  while (i < text.size() &&
         (text[i] == '|' || text[i] == ':' || text[i] == ']' || (text[i] == '[' && i + 1 < text.size() && text[i + 1] == '|'))) {
    ++i;
  }
  const std::string_view sign = text.substr(start, i - start);
  // The number of an ending after the bar ("|1", ":|2", "|[1"): left out.
  if (i + 1 < text.size() && text[i] == '[' && std::isdigit(static_cast<unsigned char>(text[i + 1]))) ++i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;

  // "::" satisfies both tests: it ends one repeat and starts the next.
  const bool backward = sign.starts_with(":");
  const bool forward = sign.size() > 1 && sign.ends_with(":");
  std::string style;
  if (sign.find("||") != std::string_view::npos) style = "light-light";
  if (sign.find("|]") != std::string_view::npos) style = "light-heavy";
  if (sign.find("[|") != std::string_view::npos) style = "heavy-light";

  // With no notes in the open measure, a backward repeat belongs to the bar closed last, as in "C4
  // | :|". The style is set only on a measure that ends here.
  Measure* ended = v.current.has_notes() ? &v.current : (v.voice.measures.empty() ? nullptr : &v.voice.measures.back());
  if (ended) {
    if (backward) ended->repeat_backward = true;
    if (!style.empty() && ended == &v.current) ended->bar_style = style;
  }
  // Marks for the ended bar must be set before this call and the forward repeat after it, when
  // v.current is the new bar.
  close_measure(v);
  if (forward) v.current.repeat_forward = true;
  return i;
}

void Parser::lyrics(std::string_view text) {
  if (!current_) return;
  Reading& v = voices_[*current_];
  struct Syllable {
    std::string text;
    bool hyphen = false;  // the word goes on after it
    bool skip = false;    // "_" or "*": the note takes no syllable
  };
  std::vector<Syllable> syllables;
  std::string word;
  auto flush = [&](bool hyphen) {
    const std::string shown(text::trim(word));
    // A blank without a word before it adds nothing, so double blanks use up no note. A hyphen
    // without a word does take a note and leaves it without text.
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
      // Puts several words under one note, since only "~" adds a blank inside a syllable.
      word += ' ';
    } else {
      word += c;
    }
  }
  flush(false);

  std::size_t next = 0;
  bool continued = false;
  for (const Syllable& syllable : syllables) {
    // Surplus syllables are dropped, and surplus notes stay without text.
    if (next >= v.line_notes.size()) break;
    Note& n = v.note_at(v.line_notes[next++]);
    // The note is already used up, and continued is left alone, so a word goes on across a held
    // note: in "A-_men" the last part is still "end".
    if (syllable.skip) continue;
    n.lyric = syllable.text;
    // "al-le-lu" gives "begin", "middle", "end"; a word without hyphens is "single".
    n.syllabic = continued ? (syllable.hyphen ? "middle" : "end") : (syllable.hyphen ? "begin" : "single");
    continued = syllable.hyphen;
  }
}
}  // namespace

Score parse(std::string_view abc) { return Parser().run(abc); }

}  // namespace tunewick::abc2xml
