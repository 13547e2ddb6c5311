// Score files: the format a command line names, the conversions through the
// real abc2midi and the project's own abc2xml (and scripted converters that
// misbehave), and the whole-file save.
#include "tunewick/client/score.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "shared/tests/runtime_support.hpp"
#include "shared/tests/support.hpp"

namespace tunewick::score {
namespace {

namespace fs = std::filesystem;
using tunewick::testing::ScopedEnv;
using tunewick::testing::TempDir;

// Two full 4/4 bars counted in eighths: GABc d2 e2 is 4+2+2 = 8, and f2 g2 a4 is 2+2+4 = 8. The
// title Small is looked for again in the MusicXML test.
constexpr const char* kScore = "X:1\nT:Small\nM:4/4\nL:1/8\nK:G\nGABc d2 e2|f2 g2 a4|]\n";

struct FormatCase {
  std::string name;
  // nullopt means the command line did not give the value, which differs from giving "-" as the
  // output.
  std::optional<std::string> option, output;
  std::string format;  // empty: an error
  // The default lets rows that succeed leave the text out.
  std::string error = "";
};

class Format : public ::testing::TestWithParam<FormatCase> {};

// An empty expected format turns the row into a failure case, and its error text is compared in
// full.
TEST_P(Format, FromTheOptionElseTheExtension) {
  const FormatCase& c = GetParam();
  auto chosen = format(c.option, c.output);
  if (c.format.empty()) {
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().chain_text(), c.error);
  } else {
    ASSERT_TRUE(chosen) << chosen.error().chain_text();
    EXPECT_EQ(*chosen, c.format);
  }
}

// The rows pin the order of choice: the option beats the extension (musicxml over x.mid), the
// extension is matched without regard to case (song.MID), and "-", a bare name or no output at all
// falls back to abc. An extension that is not known is an error, not a fallback.
INSTANTIATE_TEST_SUITE_P(
    Cases, Format,
    ::testing::Values(FormatCase{"UpperCaseMid", std::nullopt, "song.MID", "midi"},
                      FormatCase{"StandardOutput", std::nullopt, "-", "abc"},
                      FormatCase{"NoExtension", std::nullopt, "song", "abc"},
                      FormatCase{"Neither", std::nullopt, std::nullopt, "abc"},
                      FormatCase{"Xml", std::nullopt, "out/score.xml", "musicxml"},
                      FormatCase{"OptionWins", "musicxml", "x.mid", "musicxml"},
                      FormatCase{"UnknownExtension", std::nullopt, "a.txt", "",
                                 "Unknown score format 'txt': use abc, midi or musicxml"}),
    [](const auto& info) { return info.param.name; });

// The empty check comes before the choice of format matters, so the three formats must give the
// same message.
TEST(Encode, WhiteSpaceAloneIsNoScoreForAnyFormat) {
  for (const char* name : {"abc", "midi", "musicxml"}) {
    auto bytes = encode(" \n\t\n", name);
    ASSERT_FALSE(bytes) << name;
    EXPECT_EQ(bytes.error().message(),
              "This song has no score. Generate with --abc, or use `tunewick score ID` to transcribe it.");
  }
}

// Blank lines and spaces go from both ends, then one line feed is put back. The line feeds inside
// the score stay.
TEST(Encode, AbcIsTrimmedWithOneLineFeed) {
  EXPECT_EQ(encode("\n\n  X:1\nK:C\nCD|  \n\n\n", "abc").value(), "X:1\nK:C\nCD|\n");
}

// A temporary folder of the test's own for the conversions' working folders.
class Conversion : public ::testing::Test {
 protected:
  // Members are built in this order: scratch must exist before env reads its path into TMPDIR.
  TempDir tools;  // made before TMPDIR moves
  TempDir scratch;
  ScopedEnv env{{"TMPDIR", scratch.path().string()}};

  // Shows that a conversion removed its working folder, after success and after failure alike. It
  // holds because the tests put nothing of their own in scratch.
  bool scratch_empty() const { return fs::is_empty(scratch.path()); }

  // An executable script in the scratch folder's sibling, so it is no working folder.
  std::string script(const std::string& name, const std::string& body) {
    const fs::path path = tools.path() / name;
    // The stream is a temporary, closed at the end of this statement. Linux refuses to execute a
    // file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
};

TEST_F(Conversion, MidiThroughTheRealAbc2midi) {
  auto bytes = encode(kScore, "midi");
  ASSERT_TRUE(bytes) << bytes.error().chain_text();
  EXPECT_EQ(bytes->substr(0, 4), "MThd");
  EXPECT_TRUE(scratch_empty()) << "the working folder is removed";
}

TEST_F(Conversion, AnErrorLineFailsEvenWhenAbc2midiExitsWithSuccess) {
  // abc2midi prints its errors on standard output and still exits with 0.
  auto bytes = encode("X:1\nK:C\nCDEF|\n</abc>\n", "midi");
  // The exit status says nothing here, so the failure has to be found in the printed text, and
  // that text must reach the user's message.
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().message().starts_with("abc2midi failed: ")) << bytes.error().chain_text();
  EXPECT_NE(bytes.error().message().find("Error in line"), std::string::npos) << bytes.error().chain_text();
  EXPECT_TRUE(scratch_empty());
}

TEST_F(Conversion, MusicXmlThroughTheProjectsOwnConverter) {
  // The tests run from the build folder; the converter is found by its variable here.
  env.set("TUNEWICK_ABC2XML", ABC2XML_PROGRAM);
  auto bytes = encode(kScore, "musicxml");
  ASSERT_TRUE(bytes) << bytes.error().chain_text();
  EXPECT_NE(bytes->find("<score-partwise"), std::string::npos);
  // The title comes from the T: line of kScore, which shows that the score itself went through the
  // converter.
  EXPECT_NE(bytes->find("<work-title>Small</work-title>"), std::string::npos);
  EXPECT_TRUE(scratch_empty());
}

TEST_F(Conversion, AMissingConverterNamesTheVariableToSet) {
  // Both ways of finding the converter are closed: the variable is unset, and PATH holds just an
  // empty folder.
  env.set("TUNEWICK_ABC2MIDI", std::nullopt);
  env.set("PATH", tools.path().string());  // nothing there
  auto bytes = encode(kScore, "midi");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "midi export needs abc2midi; install it on PATH or set TUNEWICK_ABC2MIDI to its path");
  EXPECT_TRUE(scratch_empty());
}

TEST_F(Conversion, ConvertersThatMisbehave) {
  struct Case {
    std::string name, body, error;
  };
  // The first three scripts print an acceptable document and must fail all the same: two by what
  // they write to standard error while exiting with 0, the third by its status. The last exits
  // cleanly but its document is no score. The expected texts also show the white space around the
  // complaint trimmed.
  const Case cases[] = {
      {"error-line", "echo '<score-partwise/>'; echo 'ERROR: bad bar' >&2; exit 0\n", "abc2xml failed: ERROR: bad bar"},
      {"dashed-error", "echo '<score-partwise/>'; echo ' -- conversion error here' >&2\n",
       "abc2xml failed: -- conversion error here"},
      {"exit-status", "echo '<score-partwise/>'; echo 'gave up' >&2; exit 3\n", "abc2xml failed: gave up"},
      {"no-document", "echo '<html/>'; echo 'fine' >&2\n", "abc2xml produced no valid musicxml score: fine"},
  };
  for (const Case& c : cases) {
    env.set("TUNEWICK_ABC2XML", script(c.name, c.body));
    auto bytes = encode(kScore, "musicxml");
    ASSERT_FALSE(bytes) << c.name;
    EXPECT_EQ(bytes.error().message(), c.error) << c.name;
  }
  EXPECT_TRUE(scratch_empty());
}

TEST_F(Conversion, AMidiConverterMustWriteAMidiFile) {
  // This script exits with success without creating the file, so its status alone must not count
  // as a conversion.
  env.set("TUNEWICK_ABC2MIDI", script("no-file", "echo 'writing nothing'\n"));
  auto none = encode(kScore, "midi");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "abc2midi produced no MIDI file");
  // The converter gets its output path as the third argument. Four bytes that are not MThd make a
  // file that exists but is refused, and the message ends after its colon because the script
  // printed nothing.
  env.set("TUNEWICK_ABC2MIDI", script("not-midi", "printf 'RIFF' > \"$3\"\n"));
  auto wrong = encode(kScore, "midi");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "abc2midi produced no valid midi score: ");
}

TEST_F(Conversion, TheConverterWorksInAPrivateFolderWithArgumentsAsGiven) {
  // The script reports the mode of its input's folder and the arguments it got.
  env.set("TUNEWICK_ABC2XML", script("probe", "echo '<score-partwise/>'; stat -c %a \"$(dirname \"$1\")\"; echo \"$#\"; "
                                              "cat \"$1\"; echo \"$PYTHONIOENCODING\"\n"));
  // The title holds a command substitution, backquotes and a semicolon. If the score's text passed
  // through a shell they would be expanded, and the echo below would differ.
  auto bytes = encode("X:1\nT:$(touch /tmp/never) `id` ;\nK:C\nC|  \n\n", "musicxml");
  ASSERT_TRUE(bytes) << bytes.error().chain_text();
  // In the script's order: the document, the folder's mode 700, one argument, the score after
  // trimming, and the encoding set for Python.
  EXPECT_EQ(*bytes, "<score-partwise/>\n700\n1\nX:1\nT:$(touch /tmp/never) `id` ;\nK:C\nC|\nutf-8\n");
}

TEST_F(Conversion, AnIncludedFileIsRefusedBeforeAnythingRuns) {
  // The script leaves a mark beside itself when it runs, so the missing marker.ran proves that it
  // was not started.
  env.set("TUNEWICK_ABC2XML", script("marker", "touch \"$0.ran\"; echo '<score-partwise/>'\n"));
  // Both spellings of the directive are covered, one indented by spaces and one by a tab; leading
  // white space must not hide them.
  for (const char* score : {"X:1\nK:C\n  %%abc-include secret.abc\nC|\n", "X:1\n\tI:abc-include x.abc\nK:C\nC|\n"}) {
    auto bytes = encode(score, "musicxml");
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message(), "Score exports do not support external abc-include files");
  }
  EXPECT_FALSE(fs::exists(tools / "marker.ran"));
  EXPECT_TRUE(scratch_empty());
}

// Covers a save that creates its folders, a path without a file name, and a failure late enough
// for a temporary sibling to exist.
TEST(Save, MakesItsFoldersAndLeavesNoSiblingBehind) {
  TempDir dir;
  const std::string target = (dir / "out" / "new" / "song.mid").string();
  auto saved = save(target, "MThd bytes");
  ASSERT_TRUE(saved) << saved.error().chain_text();
  // The answer is the resolved absolute path. canonical needs an existing file, so this comparison
  // has to follow the save.
  EXPECT_EQ(*saved, fs::canonical(target).string());
  EXPECT_EQ(test_support::slurp(target), "MThd bytes");
  // One entry means the saved file and nothing beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out" / "new"), fs::directory_iterator()), 1);

  auto root = save("/", "x");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "Invalid score output path");

  // A folder in the target's place: the rename fails and the sibling goes.
  fs::create_directories(dir / "taken");
  // score.abc is a folder with something in it, so a file cannot be renamed over it.
  fs::create_directories(dir / "taken" / "score.abc" / "inside");
  ASSERT_FALSE(save((dir / "taken" / "score.abc").string(), "abc"));
  // The one entry left is the score.abc folder itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "taken"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tunewick::score
