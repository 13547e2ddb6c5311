// The names and formats a song's audio is saved under.
#include "tunewick/client/output.hpp"

#include <gtest/gtest.h>

namespace tunewick::client {
namespace {

// Titles that leave nothing usable fall back to its first eight characters, 01234567.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";

// The name becomes the test's suffix, so it must be unique and free of spaces and punctuation.
struct NameCase {
  std::string name;
  std::string title;
  std::string file;
};
// Makes a failure report show the case's name rather than the struct's bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
class FileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(FileName, FromTheTitle) { EXPECT_EQ(file_name(GetParam().title, kId), GetParam().file); }

// Forbidden and control characters turn into spaces, with runs merged and ends trimmed: "AC/DC?"
// gives "AC DC". Direction controls vanish without leaving a space, and leading dots and dashes
// are stripped.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileName,
    ::testing::Values(NameCase{"ForbiddenRunsBecomeOneSpace", "AC/DC?", "AC DC"},
                      NameCase{"OnlyForbidden", "\\/:*?\"<>|", "01234567"},
                      NameCase{"NonAsciiKept", "Café del Mar 夜", "Café del Mar 夜"},
                      NameCase{"ControlCharacters", "two\nlines\x1b[31m\tred", "two lines [31m red"},
                      NameCase{"C1Controls", "a\xc2\x85" "b", "a b"},
                      NameCase{"NoHiddenFile", "..hidden", "hidden"},
                      NameCase{"NoParentFolder", " .. ", "01234567"},
                      NameCase{"DotsInsideStay", "v1.2 mix", "v1.2 mix"},
                      // Shown right to left, "evil\u202Egalf.exe" reads "evilexe.flag".
                      NameCase{"RightToLeftOverrideDropped", "evil\u202Egalf.exe", "evilgalf.exe"},
                      NameCase{"EveryDirectionControlDropped",
                               "\u200Fa\u200Eb\u061Cc\u202Ad\u202Be\u202Cf\u202Dg\u2066h\u2067i\u2068j\u2069",
                               "abcdefghij"},
                      NameCase{"NoLeadingDash", "-rf song", "rf song"},
                      NameCase{"NoDashBehindDotsAndSpaces", " .-- -.x-y", "x-y"},
                      NameCase{"DashInsideStays", "lo-fi", "lo-fi"},
                      NameCase{"OnlyDashesAndControls", "-\u202E-", "01234567"}),
    [](const auto& info) { return info.param.name; });

// The title is 1 + 150 * 2 = 301 bytes. The leading "x" puts each "é" at an odd offset, so a cut
// at 200 would land inside one; 1 + 99 * 2 = 199 is the longest whole fit.
TEST(FileName, ALongTitleIsCutOnACharacterBoundary) {
  std::string title;
  for (int i = 0; i < 150; ++i) title += "é";  // two bytes each
  const std::string name = file_name("x" + title, kId);
  EXPECT_EQ(name.size(), 199u) << "200 bytes would split a character";
  EXPECT_EQ(name, "x" + title.substr(0, 198));
}

// The extension is lower-cased and taken after the last dot of the final path component, so the
// dot in "out.d" does not count.
TEST(Extension, OfTheFileName) {
  EXPECT_EQ(extension_of("song.MP3"), "mp3");
  EXPECT_EQ(extension_of("out.d/song"), "");
  EXPECT_EQ(extension_of("a/b.tar.ogg"), "ogg");
}

}  // namespace
}  // namespace tunewick::client
