// Plan files: what the reader takes from each line and field, its exact
// errors (the first faulty line is reported), and the writer's files read back.
#include "tunewick/client/songs.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "shared/tests/runtime_support.hpp"

namespace tunewick::client::songs {
namespace {

using tunewick::testing::TempDir;

// One row of the table below. An empty `fields` sends the row to the error branch of the test, so
// a plan that reads to nothing can't be expressed here: its `fields` would have to be "[]".
struct ReadCase {
  std::string name;
  std::string file;
  std::string fields;  // the fields read, as compact JSON of [name, value] pairs; empty: an error
  // Must contain "P:" when `fields` is empty. The P stands for the path of the plan file, which
  // isn't known until the test makes its folder.
  std::string error = "";
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReadCase. Failures then print the row's name.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Pairs in an array, not an object, keep the order of the fields visible in the comparison. Types
// show too: a bpm of 120 prints bare, while a time signature of "3" prints in quotes.
std::string shown(const PlanFields& fields) {
  json::Value pairs = json::Value::array();
  for (const auto& [name, value] : fields) {
    json::Value pair = json::Value::array();
    pair.push_back(name);
    pair.push_back(value);
    pairs.push_back(std::move(pair));
  }
  return pairs.dump();
}

class ReadPlan : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadPlan, FieldsOrTheFirstFault) {
  const ReadCase& c = GetParam();
  TempDir dir;
  const std::string path = (dir / "p.txt").string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before read_plan opens it. A named stream could leave the text in its buffer.
  std::ofstream(path) << c.file;
  auto read = read_plan(path);
  if (c.fields.empty()) {
    // The streamed message is evaluated only when the assertion fails, so `*read` is touched only
    // if there is a value. A failure also leaves the test before `read.error()` is reached.
    ASSERT_FALSE(read) << shown(*read);
    std::string error = c.error;
    // Swaps just the P and keeps the colon, so "P: bpm is given twice" becomes the full path
    // followed by ": bpm is given twice". Without "P:" in the text, find returns npos and replace
    // throws std::out_of_range.
    error.replace(error.find("P:"), 1, path);
    EXPECT_EQ(read.error().chain_text(), error);
  } else {
    ASSERT_TRUE(read) << read.error().chain_text();
    EXPECT_EQ(shown(*read), c.fields);
  }
}

// The lambda turns row names into test names, so they must be unique and free of spaces and
// punctuation. In QuotedValues the outer quotes go and each doubled quote inside becomes one. In
// the last row bpm 400 is out of range, yet the malformed second line is the one reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadPlan,
    ::testing::Values(
        ReadCase{"NumbersAndTheirForms", "bpm: 120\nduration: 92.5\n", R"([["bpm",120],["duration",92.5]])"},
        ReadCase{"BoundsIncluded", "bpm: 0.08\nduration: 600\n", R"([["bpm",0.08],["duration",600]])"},
        ReadCase{"DurationAboveTheMost", "duration: 600.5\n", "", "P: duration must be a number from 0.08 to 600"},
        ReadCase{"BpmBelowTheLeast", "bpm: 0.05\n", "", "P: bpm must be a number from 0.08 to 300"},
        ReadCase{"BpmAboveTheMost", "bpm: 301\n", "", "P: bpm must be a number from 0.08 to 300"},
        ReadCase{"BpmNotANumber", "bpm: fast\n", "", "P: bpm must be a number from 0.08 to 300"},
        ReadCase{"TimeSignatureCutAtTheSlash", "timesignature: 3/4\n", R"([["timesignature","3"]])"},
        ReadCase{"TimeSignatureBeats", "timesignature: 6\n", R"([["timesignature","6"]])"},
        ReadCase{"TimeSignatureWords", "timesignature: three\n", "", "P: timesignature must be a number such as 3 or 4"},
        ReadCase{"LanguageLowered", "language: EN\n", R"([["language","en"]])"},
        ReadCase{"LanguageLeftToTheModel", "language: unknown\nbpm: 90\n", R"([["bpm",90]])"},
        ReadCase{"LanguageOpen", "language: N/A\nbpm: 90\n", R"([["bpm",90]])"},
        ReadCase{"TwoLanguages", "language: en, ko\n", "",
                 "P: language must be one code such as en or ko, found \"en, ko\""},
        ReadCase{"SharpKey", "keyscale: c# minor\n", R"([["keyscale","C# minor"]])"},
        ReadCase{"FlatKey", "keyscale: Eb major\n", R"([["keyscale","E♭ major"]])"},
        ReadCase{"FlatKeyInCapitals", "keyscale: bb MINOR\n", R"([["keyscale","B♭ minor"]])"},
        ReadCase{"SignedKey", "keyscale: F♯ major\n", R"([["keyscale","F# major"]])"},
        ReadCase{"UnknownLetter", "keyscale: H minor\n", "",
                 "P: keyscale must read like \"B♭ minor\" or \"F# major\", found \"H minor\""},
        ReadCase{"ThreeWordKey", "keyscale: C minor blues\n", "",
                 "P: keyscale must read like \"B♭ minor\" or \"F# major\", found \"C minor blues\""},
        ReadCase{"NamesAreCaseSensitive", "Bpm: 120\n", "",
                 "P: unknown plan field \"Bpm\"; fields are bpm, caption, duration, keyscale, language, timesignature"},
        ReadCase{"NoColon", "bpm 120\n", "", "P: expected `field: value`, found \"bpm 120\""},
        ReadCase{"IndentedFirst", "  caption: x\n", "", "P: indented line before any field"},
        ReadCase{"GivenTwice", "bpm: 1\nbpm: 2\n", "", "P: bpm is given twice"},
        ReadCase{"CommentsAndContinuations",
                 "# a comment\n\ncaption: warm   pads\n  # not a comment\n\tand a piano\nbpm: 70\n",
                 R"([["caption","warm pads # not a comment and a piano"],["bpm",70]])"},
        ReadCase{"QuotedValues", "caption: '''Live'' at the Apollo'\nkeyscale: \"D major\"\n",
                 R"([["caption","'Live' at the Apollo"],["keyscale","D major"]])"},
        ReadCase{"EmptyValuesAreLeftOut", "caption: ''\nbpm:\nduration: 30\n", R"([["duration",30]])"},
        ReadCase{"LineFaultsComeBeforeValueFaults", "bpm: 400\nnope\n", "", "P: expected `field: value`, found \"nope\""}),
    [](const auto& info) { return info.param.name; });

// The table's tests register as "Cases/ReadPlan", so this plain test can share the fixture's name
// without a clash.
TEST(ReadPlan, StandardInputAndMissingFiles) {
  EXPECT_EQ(read_plan("-").error().chain_text(), "--plan needs a file; stdin is for the lyrics");
  EXPECT_EQ(read_plan("/nonexistent/p.txt").error().chain_text(),
            "Cannot read /nonexistent/p.txt: No such file or directory");
}

TEST(PlanText, ReadsBackIntoTheSameFields) {
  // Values the writer must change to fit the format: two languages, which the reader refuses, are
  // cut to "en", the newline in the caption becomes a space, and "extra" is dropped.
  json::Value song = json::parse(R"({"id": "0123456789abcdef0123456789abcdef", "seed": 42, "plan": {
      "language": "en, ko", "caption": "'Live' at the\nApollo", "bpm": 120, "keyscale": "B♭ minor",
      "timesignature": "4", "duration": 30.5, "extra": 1}})")
                         .value();
  const std::string text = plan_text(song);
  EXPECT_EQ(text,
            "# Plan of song 01234567 (seed 42). Edit any value; delete a line to let the model choose it.\n"
            "# Use with: tunewick run \"description\" --lyrics-file words.txt --plan this-file\n"
            "bpm: 120\n"
            "caption: '''Live'' at the Apollo'\n"
            "duration: 30.5\n"
            "keyscale: B♭ minor\n"
            "language: en\n"
            "timesignature: 4\n");
  TempDir dir;
  std::ofstream(dir / "p.txt") << text;
  // The two heading lines start with # and are skipped on reading. The time signature returns as
  // the string "4", while bpm and duration return as numbers.
  EXPECT_EQ(shown(read_plan((dir / "p.txt").string()).value()),
            R"([["bpm",120],["caption","'Live' at the Apollo"],["duration",30.5],["keyscale","B♭ minor"],)"
            R"(["language","en"],["timesignature","4"]])");

  // With no id, the heading has nothing between its two spaces. A language that is a number is
  // left out, so only the heading remains.
  json::Value bare = json::parse(R"({"seed": null, "plan": {"language": 3}})").value();
  EXPECT_EQ(plan_text(bare),
            "# Plan of song  (seed null). Edit any value; delete a line to let the model choose it.\n"
            "# Use with: tunewick run \"description\" --lyrics-file words.txt --plan this-file\n");
}

}  // namespace
}  // namespace tunewick::client::songs
