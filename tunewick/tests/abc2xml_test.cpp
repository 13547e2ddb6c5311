// The project's ABC to MusicXML converter: pitches under key signatures and
// bar accidentals, exact durations, chords, tuplets, broken rhythm, ties,
// voices, lyrics and bar lines; and the program itself on a file.
#include "tunewick/abc2xml/musicxml.hpp"

#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/command.hpp"
#include "shared/tests/runtime_support.hpp"

namespace tunewick::abc2xml {
namespace {

// Every note as "C4", "F#4", "Bb3" or "rest", with "~" for a chord member.
std::vector<std::string> notes(const std::string& xml) {
  std::vector<std::string> out;
  // `[\s\S]` stands in for a dot, which does not match line breaks in this grammar; the lazy
  // repeat stops at the first closing tag, so neighbouring notes do not merge.
  static const std::regex note(R"(<note[^>]*>([\s\S]*?)</note>)");
  // Expects the three elements directly after one another, without white space between them; the
  // alter group is optional.
  static const std::regex pitch(R"(<step>(\w)</step>(?:<alter>(-?\d)</alter>)?<octave>(\d)</octave>)");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), note); it != std::sregex_iterator(); ++it) {
    const std::string body = (*it)[1];
    std::string shown = body.find("<chord/>") != std::string::npos ? "~" : "";
    std::smatch m;
    if (std::regex_search(body, m, pitch)) {
      const int alter = m[2].matched ? std::stoi(m[2]) : 0;
      // An alter of 2 becomes "##" and -1 becomes "b"; an absent alter counts as 0 and adds
      // nothing.
      shown += m[1].str() + (alter > 0 ? std::string(alter, '#') : std::string(-alter, 'b')) + m[3].str();
    } else {
      // Whatever has no matching pitch is shown as a rest, so a change in how pitches are laid out
      // would surface here as "rest".
      shown += "rest";
    }
    out.push_back(shown);
  }
  return out;
}

// Every value of one element, in order.
std::vector<std::string> values(const std::string& xml, const std::string& element) {
  std::vector<std::string> out;
  // Finds only tags without attributes and content without nested elements. Entities are not
  // decoded, so expected values are written in escaped form.
  const std::regex pattern("<" + element + ">([^<]*)</" + element + ">");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), pattern); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

using Texts = std::vector<std::string>;

TEST(Pitches, KeySignatureBarAccidentalsAndOctaves) {
  const std::string xml = convert("X:1\nK:D\nF c ^c =F F | F C, c' _B|\n").xml;
  // D major sharpens F and C, in every octave. The natural on the fourth note also holds for the
  // plain F after it and ends at the bar line, where F is sharp again.
  EXPECT_EQ(notes(xml), (Texts{"F#4", "C#5", "C#5", "F4", "F4", "F#4", "C#3", "C#6", "Bb4"}));
  // One entry for each sign written in the tune: the sharp is printed although the key already has
  // it, and notes altered by the key alone print none.
  EXPECT_EQ(values(xml, "accidental"), (Texts{"sharp", "natural", "flat"}));
  EXPECT_EQ(values(xml, "fifths"), (Texts{"2"}));
}

TEST(Keys, FifthsAndModes) {
  struct Case {
    std::string key, fifths, mode;
  };
  // D dorian and G mixolydian use the notes of C major, so both have 0 fifths while their mode
  // names differ; B flat minor has five flats.
  for (const Case& c : {Case{"Bb minor", "-5", "minor"}, Case{"Am", "0", "minor"}, Case{"F#", "6", "major"},
                        Case{"D dor", "0", "dorian"}, Case{"Eb", "-3", "major"}, Case{"none", "0", "none"},
                        Case{"G mix", "0", "mixolydian"}}) {
    const std::string xml = convert("X:1\nK:" + c.key + "\nC|\n").xml;
    EXPECT_EQ(values(xml, "fifths"), Texts{c.fifths}) << c.key;
    EXPECT_EQ(values(xml, "mode"), Texts{c.mode}) << c.key;
  }
}

TEST(Durations, ExactDivisionsTypesAndDots) {
  const std::string xml = convert("X:1\nL:1/8\nK:C\nA B2 C/2 D3/2 E// F/|\n").xml;
  // Divisions count the parts of a quarter note. The shortest note, E//, is a 32nd, so 8 parts
  // make it 1; the eighth is then 4 and D3/2, three sixteenths, is 6.
  EXPECT_EQ(values(xml, "divisions"), Texts{"8"});
  EXPECT_EQ(values(xml, "duration"), (Texts{"4", "8", "2", "6", "1", "2"}));
  EXPECT_EQ(values(xml, "type"), (Texts{"eighth", "quarter", "16th", "eighth", "32nd", "16th"}));
  EXPECT_EQ(xml.find("<dot/>"), xml.rfind("<dot/>")) << "one dot: D3/2 is a dotted eighth";
  // The comparison above also holds when there is no dot, as both searches then return npos, so
  // this line is what proves that one exists.
  EXPECT_NE(xml.find("<dot/>"), std::string::npos);
}

TEST(Durations, TheUnitFollowsTheMeterWhenNoneIsGiven) {
  // Below 3/4 the unit is a sixteenth.
  EXPECT_EQ(values(convert("X:1\nM:2/4\nK:C\nA|\n").xml, "type"), Texts{"16th"});
  // 4/4 is 1 as a fraction, above the 3/4 threshold, so the unit is an eighth.
  EXPECT_EQ(values(convert("X:1\nM:4/4\nK:C\nA|\n").xml, "type"), Texts{"eighth"});
}

TEST(Rhythm, TupletsBrokenRhythmAndChords) {
  const std::string tuplet = convert("X:1\nL:1/8\nK:C\n(3ABc d|\n").xml;
  // A triplet eighth is a third of a quarter and the plain eighth is half of one; 6 is the
  // smallest count that makes both whole, as 2 and 3.
  EXPECT_EQ(values(tuplet, "divisions"), Texts{"6"});
  EXPECT_EQ(values(tuplet, "duration"), (Texts{"2", "2", "2", "3"}));
  // Three entries for four notes: the d after the triplet carries no time modification.
  EXPECT_EQ(values(tuplet, "actual-notes"), (Texts{"3", "3", "3"}));
  EXPECT_EQ(values(tuplet, "normal-notes"), (Texts{"2", "2", "2"}));

  const std::string broken = convert("X:1\nL:1/8\nK:C\nA>B C<D|\n").xml;
  // The sign moves half a unit from one note to the other: A>B is three sixteenths and one, C<D
  // the reverse.
  EXPECT_EQ(values(broken, "duration"), (Texts{"3", "1", "1", "3"}));

  const std::string chord = convert("X:1\nL:1/8\nK:C\n[CEG]2 [c^d]/ z|\n").xml;
  EXPECT_EQ(notes(chord), (Texts{"C4", "~E4", "~G4", "C5", "~D#5", "rest"}));
  // The length after the bracket applies to each member, and every member repeats it: three 4s for
  // the quarter chord, two 1s for the sixteenth chord, then 2 for the rest.
  EXPECT_EQ(values(chord, "duration"), (Texts{"4", "4", "4", "1", "1", "2"}));
}

TEST(Ties, CarryTheAccidentalAcrossTheBar) {
  const std::string xml = convert("X:1\nK:C\n^F2-|F2 F2|\n").xml;
  // The second F has no sign of its own and is sharp only because it is tied; the third, in the
  // same bar, follows the key and is natural.
  EXPECT_EQ(notes(xml), (Texts{"F#4", "F#4", "F4"}));
  EXPECT_NE(xml.find("<tie type=\"start\"/>"), std::string::npos);
  EXPECT_NE(xml.find("<tie type=\"stop\"/>"), std::string::npos);
}

TEST(Voices, EachIsAPartOfTheSameLength) {
  const Converted converted =
      convert("X:1\nM:3/4\nL:1/4\nV:1 name=\"Vocals\"\nV:2 clef=bass name=\"Piano\"\nK:C\nV:1\nABc|cBA|\nV:2\nC,3|\n");
  EXPECT_EQ(values(converted.xml, "part-name"), (Texts{"Vocals", "Piano"}));
  // The first voice names no clef and gets the G clef; the second asks for bass.
  EXPECT_EQ(values(converted.xml, "sign"), (Texts{"G", "F"}));
  // Two bars in each part: the piano's second is a whole-bar rest.
  EXPECT_EQ(notes(converted.xml), (Texts{"A4", "B4", "C5", "C5", "B4", "A4", "C3", "rest"}));
  EXPECT_NE(converted.xml.find("<rest measure=\"yes\"/>"), std::string::npos);
}

TEST(Lyrics, SyllablesGoToTheNotesOfTheLineAbove) {
  const std::string xml = convert("X:1\nK:C\nC D E z F|\nw: hel-lo world * end\n").xml;
  // The rest takes no syllable and the star uses up F, so "end" has no note left and is dropped.
  // If the rest took the star, "end" would land on F and appear here.
  EXPECT_EQ(values(xml, "text"), (Texts{"hel", "lo", "world"}));
  EXPECT_EQ(values(xml, "syllabic"), (Texts{"begin", "end", "single"}));
}

TEST(Bars, RepeatsAndFinalBar) {
  const std::string xml = convert("X:1\nK:C\n|:AB:|cd|]\n").xml;
  EXPECT_NE(xml.find("<repeat direction=\"forward\"/>"), std::string::npos);
  EXPECT_NE(xml.find("<repeat direction=\"backward\"/>"), std::string::npos);
  // The closing tag in the searched text ties the style to a bar line with nothing after it, such
  // as a repeat element.
  EXPECT_NE(xml.find("<bar-style>light-heavy</bar-style></barline>"), std::string::npos);
  // Four steps for A, B, c and d show that the bar signs neither swallow nor add notes.
  EXPECT_EQ(values(xml, "step").size(), 4u);
}

TEST(Texts, ChordNamesTitlesAndWhatIsLeftOut) {
  const Converted converted = convert("X:1\nT:Rock & <Roll> \"live\"\nK:C\n\"Am7/G\"A !trill!B {g}c \"^Chorus\"d ? |\n");
  EXPECT_EQ(values(converted.xml, "work-title"), Texts{"Rock &amp; &lt;Roll&gt; &quot;live&quot;"});
  EXPECT_EQ(values(converted.xml, "root-step"), Texts{"A"});
  EXPECT_EQ(values(converted.xml, "bass-step"), Texts{"G"});
  EXPECT_NE(converted.xml.find("<kind text=\"m7\">minor-seventh</kind>"), std::string::npos);
  // The caret marks the quoted text as an annotation, so it becomes words and is not read as a
  // chord name.
  EXPECT_EQ(values(converted.xml, "words"), Texts{"Chorus"});
  EXPECT_EQ(notes(converted.xml), (Texts{"A4", "B4", "C5", "D5"})) << "no grace note";
  // The whole list is compared, so the decoration and the grace note must be left out without a
  // warning.
  EXPECT_EQ(converted.warnings, Texts{"skipped '?'"});
}

TEST(Texts, AScoreWithoutMusicIsOneBarOfRest) {
  const Converted converted = convert("X:1\nK:C\n");
  EXPECT_EQ(notes(converted.xml), Texts{"rest"});
  EXPECT_NE(converted.xml.find("<score-partwise version=\"3.1\">"), std::string::npos);
}

TEST(Program, WritesAWellFormedDocument) {
  tunewick::testing::TempDir dir;
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before the program reads it.
  std::ofstream(dir / "song.abc") << "X:1\nT:Song\nM:6/8\nL:1/8\nQ:3/8=60\nK:Bb minor\nV:1 name=\"Vocals\"\n"
                                     "\"Bbm\"B2c d>e f | (3fga [Bdf]2 z | ^c'2- c'/2 =B,/ _e3 |:A4 B2:|\n"
                                     "w: la-la lu li lo ah oh\nV:2 clef=bass\nB,,6 | Z | F,,6 |]\n";
  runtime::Command convert_file;
  convert_file.program = ABC2XML_PROGRAM;
  convert_file.arg((dir / "song.abc").string());
  auto ran = runtime::capture(convert_file);
  ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error().chain_text());
  std::ofstream(dir / "song.xml") << ran->out;
  runtime::Command check;
  // Python's own XML parser checks the output independently of the regular expressions above; a
  // document that is not well formed raises an exception and fails the exit status.
  check.program = TUNEWICK_TEST_PYTHON;
  check.arg("-c")
      .arg("import sys, xml.dom.minidom as m; d = m.parse(sys.argv[1]); "
           "print(len(d.getElementsByTagName('part')), len(d.getElementsByTagName('measure')))")
      .arg((dir / "song.xml").string());
  auto parsed = runtime::capture(check);
  ASSERT_TRUE(parsed && parsed->status.success()) << (parsed ? parsed->err : parsed.error().chain_text());
  // The first voice has four bars, counting the one between the repeat signs; the second has three
  // and is filled up to four, so 2 parts give 8 measures.
  EXPECT_EQ(parsed->out, "2 8\n") << "two parts of four bars each";

  runtime::Command missing;
  missing.program = ABC2XML_PROGRAM;
  missing.arg((dir / "none.abc").string());
  auto failed = runtime::capture(missing);
  // A program that exits with an error still counts as a completed run, so the result must hold a
  // value before its status and error text are checked.
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->status.success());
  EXPECT_TRUE(failed->err.starts_with("Error: cannot read ")) << failed->err;
}

}  // namespace
}  // namespace tunewick::abc2xml
