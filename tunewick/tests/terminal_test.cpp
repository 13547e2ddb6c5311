// Terminal text: cleaning, cutting and wrapping by display width, colours
// and the window size when the terminal cannot be asked.
#include "tunewick/terminal/terminal.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "shared/tests/runtime_support.hpp"

namespace tunewick::terminal {
namespace {

// One row of the `fit` table. `name` becomes the test's suffix, so it must be unique and hold only
// letters, digits or underscores, as GoogleTest requires.
struct FitCase {
  std::string name;
  std::string text;
  std::size_t width;
  std::string expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }
class Fit : public ::testing::TestWithParam<FitCase> {};

TEST_P(Fit, NeverWiderThanTheWidth) {
  const FitCase& c = GetParam();
  const std::string fitted = fit(c.text, c.width);
  EXPECT_EQ(fitted, c.expected);
  // Checked apart from the exact text, so a row whose own expected value is too wide fails as
  // well.
  EXPECT_LE(display_width(fitted), c.width);
}

// The ellipsis takes one column of the width. At 7, three wide characters fill 6 columns and the
// ellipsis the last; at 6, a third character would make 7, so two remain and the result is 5
// columns wide. Each heart with U+FE0F counts as two: 2 + 2 + 1 = 5. Only the escape byte turns
// into a space; the "[2J" after it stays as plain text.
INSTANTIATE_TEST_SUITE_P(
    Table, Fit,
    ::testing::Values(FitCase{"Cut", "abcdef", 4, "abc…"}, FitCase{"Fits", "abc", 3, "abc"},
                      FitCase{"ZeroWidth", "abc", 0, ""},
                      FitCase{"WideCharacters", "日本語のうた", 7, "日本語…"},
                      FitCase{"WideCharactersUneven", "日本語のうた", 6, "日本…"},
                      FitCase{"CombiningMarksStayWithTheirLetter", "cafe\u0301 noir", 5, "cafe\u0301…"},
                      FitCase{"EmojiPresentationIsWide", "\u2764\ufe0f\u2764\ufe0f\u2764\ufe0f", 5, "\u2764\ufe0f\u2764\ufe0f…"},
                      FitCase{"ControlsBecomeSpaces", "a\tb\nc\x1b[2J", 20, "a b c [2J"},
                      FitCase{"C1ControlsBecomeSpaces", "a\u0085b\u009bc", 10, "a b c"}),
    [](const auto& info) { return info.param.name; });

struct WrapCase {
  std::string name;
  std::string text;
  std::size_t width;
  std::vector<std::string> lines;
};
void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }
class Wrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(Wrap, FillsGreedily) { EXPECT_EQ(wrap(GetParam().text, GetParam().width), GetParam().lines); }

// "one two" fills its 7 columns exactly, so "three" starts a new line. At width 0, taken as 2,
// "abc" breaks into "ab" and "c", and "de" no longer fits beside "c". Text without words gives no
// lines at all, not one empty line.
INSTANTIATE_TEST_SUITE_P(
    Table, Wrap,
    ::testing::Values(WrapCase{"Words", "one two three", 7, {"one two", "three"}},
                      WrapCase{"ALongWordIsBroken", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
                      WrapCase{"NoWords", "", 10, {}}, WrapCase{"OnlySpaces", " \t \n", 10, {}},
                      WrapCase{"WidthZeroActsAsTwo", "abc de", 0, {"ab", "c", "de"}},
                      WrapCase{"WideCharactersCountTwice", "日本 語", 4, {"日本", "語"}},
                      WrapCase{"AnyWhiteSpaceSplits", "a\u3000b\u00a0c", 1, {"a", "b", "c"}}),
    [](const auto& info) { return info.param.name; });

TEST(Colored, NoColorDecidesOnlyWhenItHoldsSomething) {
  testing::ScopedEnv env;
  env.set("NO_COLOR", std::nullopt);
  EXPECT_EQ(colored("ok", "32"), "\x1b[32mok\x1b[0m");
  env.set("NO_COLOR", "");
  EXPECT_EQ(colored("ok", "1;36"), "\x1b[1;36mok\x1b[0m");
  env.set("NO_COLOR", "1");
  EXPECT_EQ(colored("ok", "32"), "ok");
}

TEST(Dimensions, FromColumnsWhenTheTerminalCannotBeAsked) {
  // With a terminal there, the real window size could decide and the numbers below would depend on
  // it.
  if (::isatty(STDERR_FILENO)) GTEST_SKIP() << "standard error is a terminal here";
  testing::ScopedEnv env;
  env.set("COLUMNS", "120");
  EXPECT_EQ(dimensions().columns, 120u);
  EXPECT_EQ(dimensions().rows, 24u);
  env.set("COLUMNS", "+90");
  EXPECT_EQ(dimensions().columns, 90u);
  // A leading plus is accepted above, but text, zero, an empty value and a negative number all
  // fall back to 80.
  for (const char* bad : {"abc", "0", "", "-5"}) {
    env.set("COLUMNS", bad);
    EXPECT_EQ(dimensions().columns, 80u) << bad;
  }
  env.set("COLUMNS", std::nullopt);
  EXPECT_EQ(dimensions().columns, 80u);
}

TEST(Enabled, NeedsBothStreamsOnATerminalAndAUsableTerm) {
  testing::ScopedEnv env;
  env.set("TERM", "xterm");
  EXPECT_FALSE(enabled(true, false));
  EXPECT_FALSE(enabled(false, true));
  // Checked only when a stream is not a terminal, since the answer otherwise depends on where the
  // tests run.
  if (!::isatty(STDERR_FILENO) || !::isatty(STDOUT_FILENO)) {
    EXPECT_FALSE(enabled(false, false));
  }
  for (const char* term : {"dumb", ""}) {
    env.set("TERM", term);
    EXPECT_FALSE(capable_term()) << term;
  }
  env.set("TERM", std::nullopt);
  EXPECT_FALSE(capable_term());
  env.set("TERM", "screen");
  EXPECT_TRUE(capable_term());
}

}  // namespace
}  // namespace tunewick::terminal
