/*
 * Writes a Score as one MusicXML document by appending to a single string. It first looks through
 * all lengths for a number of divisions per quarter that makes them whole, then writes the part
 * list and each part measure by measure. Voices with fewer measures than the longest are filled up
 * with whole-bar rests, so all parts have the same count. Writer turns one score element at a time
 * into markup and holds only the divisions. MusicXML fixes the order of child elements, so the
 * lines within its methods can't be rearranged freely.
 */
#include "tunewick/abc2xml/musicxml.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "tunewick/abc2xml/abc_parser.hpp"

namespace tunewick::abc2xml {
namespace {

// Serves both element text and attribute values, which is why quotes are replaced too. Apply it
// once per text, or the "&" of an entity is escaped again.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, bytes of a multi-byte UTF-8 character are negative and would pass for
    // control characters without this cast.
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
    // Reached for 0, a natural written in the source. A note without a written accidental never
    // gets here from note().
    default: return "natural";
  }
}

// The note type and dots of a written length, when it has one.
std::optional<std::pair<const char*, int>> note_type(Fraction length) {
  // Must stay sorted from longest to shortest, because the second loop takes the first entry that
  // isn't longer than the length.
  static const std::pair<Fraction, const char*> kTypes[] = {
      {Fraction(4), "long"},        {Fraction(2), "breve"},       {Fraction(1), "whole"},
      {Fraction(1, 2), "half"},     {Fraction(1, 4), "quarter"},  {Fraction(1, 8), "eighth"},
      {Fraction(1, 16), "16th"},    {Fraction(1, 32), "32nd"},    {Fraction(1, 64), "64th"},
      {Fraction(1, 128), "128th"}, {Fraction(1, 256), "256th"}};
  for (const auto& [size, name] : kTypes) {
    if (length == size) return std::make_pair(name, 0);
    // One dot adds half and two dots add three quarters: 3/16 is a dotted eighth, 7/16 a
    // double-dotted quarter.
    if (length == size * Fraction(3, 2)) return std::make_pair(name, 1);
    if (length == size * Fraction(7, 4)) return std::make_pair(name, 2);
  }
  // A length such as five eighths: the largest type that fits, no dots.
  for (const auto& [size, name] : kTypes) {
    // Five eighths comes out as a half. The duration element still carries the exact length.
    if (!(length < size)) return std::make_pair(name, 0);
  }
  // Shorter than a 256th: note() then leaves the type out.
  return std::nullopt;
}

class Writer {
 public:
  explicit Writer(std::int64_t divisions) : divisions_(divisions) {}

  // Divisions of a quarter for a length in whole notes (exact when the
  // divisions were chosen for it).
  std::int64_t units(Fraction length) const {
    const std::int64_t scaled = length.num * 4 * divisions_;
    // Adding half the denominator rounds to the nearest unit: with 4 divisions, 3/16 is (48 + 8) /
    // 16 = 3. The floor of 1 keeps a very short note from getting a zero duration.
    return std::max<std::int64_t>(1, (scaled + length.den / 2) / length.den);
  }

  void attributes(std::string& out, const Attributes& a, bool with_divisions) const {
    out += "      <attributes>\n";
    // Needed once per part, in its first measure; the value holds for later measures, so changes
    // leave it out.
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
      // A clef whose line is 0 is written by its sign alone.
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
    // Playback uses the duration, while the type below comes from the base, so an eighth in a
    // triplet lasts 1/12 but is still drawn as an eighth.
    out += fmt::format("        <duration>{}</duration>\n", units(n.duration));
    // tie is the sound and tied, in the notations below, is the drawn curve; both are needed. A
    // note in the middle of a chain has both stop and start.
    if (n.tie_stop) out += "        <tie type=\"stop\"/>\n";
    if (n.tie_start) out += "        <tie type=\"start\"/>\n";
    out += "        <voice>1</voice>\n";
    // A whole-bar rest fits any meter and has no note type of its own.
    if (!n.whole_bar) {
      if (auto type = note_type(n.base)) {
        out += fmt::format("        <type>{}</type>\n", type->first);
        for (int d = 0; d < type->second; ++d) out += "        <dot/>\n";
      }
    }
    if (n.accidental) out += fmt::format("        <accidental>{}</accidental>\n", accidental_name(*n.accidental));
    // Zero means the note is in no tuplet.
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
    // The kind tells programs what the chord is, while the text attribute keeps the spelling to
    // show.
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
    // The sound element counts quarters per minute whatever the beat: 3/8=60 is 60 * 3/2 = 90.
    const Fraction quarters = t.beat * Fraction(4);
    const double per_quarter = static_cast<double>(t.per_minute) * static_cast<double>(quarters.num) /
                               static_cast<double>(quarters.den);
    out += "      <direction placement=\"above\"><direction-type>";
    // A beat with two dots is written as words, since the markup below has room for one dot.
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
      // The length is passed over, so the divisions stay within the limit, and the flag makes the
      // function fall back on 960 at the end.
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

}  // namespace

Converted write_musicxml(Score score) {
  const std::vector<Voice>& voices = score.voices;
  // At least one, so that a voice without measures still gets a bar, filled with a rest.
  std::size_t bars = 1;
  for (const Voice& v : voices) bars = std::max(bars, v.measures.size());
  std::vector<Fraction> padding;
  // The filling rests aren't in the score, so their lengths have to be passed in or the divisions
  // might not fit them.
  for (const Voice& v : voices) padding.push_back(v.meter.length());
  bool exact = true;
  // Sets exact, so the warning has to come after this line.
  const Writer writer(divisions_for(voices, padding, exact));
  if (!exact) score.warn("some lengths are rounded to 1/960 of a quarter");

  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
      "<!DOCTYPE score-partwise PUBLIC \"-//Recordare//DTD MusicXML 3.1 Partwise//EN\" "
      "\"http://www.musicxml.org/dtds/partwise.dtd\">\n"
      "<score-partwise version=\"3.1\">\n";
  if (!score.title.empty()) out += "  <work><work-title>" + escaped(score.title) + "</work-title></work>\n";
  out += "  <identification>\n";
  if (!score.composer.empty()) out += "    <creator type=\"composer\">" + escaped(score.composer) + "</creator>\n";
  out += "    <encoding><software>tunewick abc2xml</software></encoding>\n  </identification>\n  <part-list>\n";
  for (std::size_t p = 0; p < voices.size(); ++p) {
    const Voice& v = voices[p];
    const std::string name = !v.name.empty() ? v.name : voices.size() == 1 ? "Music" : "Voice " + v.id;
    out += fmt::format("    <score-part id=\"P{}\"><part-name>{}</part-name></score-part>\n", p + 1, escaped(name));
  }
  out += "  </part-list>\n";

  for (std::size_t p = 0; p < voices.size(); ++p) {
    const Voice& v = voices[p];
    out += fmt::format("  <part id=\"P{}\">\n", p + 1);
    for (std::size_t m = 0; m < bars; ++m) {
      out += fmt::format("    <measure number=\"{}\">\n", m + 1);
      const Measure* measure = m < v.measures.size() ? &v.measures[m] : nullptr;
      if (measure && measure->repeat_forward) {
        out += "      <barline location=\"left\"><bar-style>heavy-light</bar-style><repeat direction=\"forward\"/></barline>\n";
      }
      // Opens the part with the values the voice started with; later changes come from the
      // measure's own elements.
      if (m == 0) writer.attributes(out, Attributes{v.first_key, v.first_meter, v.first_clef}, true);
      if (!measure) {
        Note padded;
        padded.rest = padded.whole_bar = true;
        // Uses the voice's last meter, because these bars follow the ones it has.
        padded.base = padded.duration = v.meter.length();
        writer.note(out, padded);
      } else {
        // Elements go out in the order they were read, which puts a chord name right before the
        // note it stands over.
        for (const Element& e : measure->elements) {
          if (const Note* n = std::get_if<Note>(&e)) writer.note(out, *n);
          if (const Harmony* h = std::get_if<Harmony>(&e)) writer.harmony(out, *h);
          if (const Words* w = std::get_if<Words>(&e)) writer.words(out, *w);
          if (const Tempo* t = std::get_if<Tempo>(&e)) writer.tempo(out, *t);
          if (const Attributes* a = std::get_if<Attributes>(&e)) writer.attributes(out, *a, false);
        }
        // A repeat brings its own bar style, so one read from the sign is used only without a
        // repeat.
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
  // Only the warnings are moved out of the score; voices is a reference into it and has to stay
  // valid up to here.
  return {std::move(out), std::move(score.warnings)};
}

Converted convert(std::string_view abc) { return write_musicxml(parse(abc)); }

}  // namespace tunewick::abc2xml
