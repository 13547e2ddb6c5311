// The client's plain-text tables and the texts it reads from files and
// standard input.
#include "tunewick/client/text.hpp"

#include <gtest/gtest.h>

#include "shared/tests/runtime_support.hpp"

namespace tunewick::client {
namespace {

using testing::TempDir;
using testing::write_file;

// Each column is padded to its widest cell plus three spaces: "0123abcd" has 8 characters, so
// TITLE starts after 11. A row of empty cells becomes an empty line, and the last line has no line
// feed.
TEST(ClientTable, LinesUpWithoutTrailingSpace) {
  EXPECT_EQ(table({"ID", "TITLE", "STATUS"}, {{"0123abcd", "Waltz", "complete"}, {"", "", ""}, {"ff", "Léa", ""}}),
            "ID         TITLE   STATUS\n"
            "0123abcd   Waltz   complete\n"
            "\n"
            "ff         Léa");
}

TEST(ClientTable, ZeroWidthMarksTakeNoColumn) {
  // The same four letters, once with Arabic vowel signs and a direction mark.
  const std::string arabic = "\u0643\u064e\u062a\u064e\u0628\u064e\u0647\u200f";
  // Eight code points: four letters, three vowel signs and one direction mark. Only the letters
  // count.
  EXPECT_EQ(cell_width(arabic), 4u);
  const std::string shown = table({"T", "X"}, {{arabic, "1"}, {"abcd", "2"}});
  EXPECT_EQ(shown, "T      X\n" + arabic + "   1\nabcd   2");
  EXPECT_EQ(cell_width("日本語の歌のタイトルだ"), 11u) << "wide characters count one each";
}

TEST(ClientTable, ACellHoldsOneLine) {
  // The line feed and the escape byte each become a space, so the cell measures 13 columns and N
  // starts after 16.
  EXPECT_EQ(table({"TITLE", "N"}, {{"two\nlines\x1b[2J", "1"}}), "TITLE           N\ntwo lines [2J   1");
}

// The limit counts letters, not code points: two accented letters are four code points and both
// stay whole. A mark with no letter before it is dropped.
TEST(ClientTruncate, KeepsMarksWithTheirLetter) {
  EXPECT_EQ(truncate("hello", 0), "");
  EXPECT_EQ(truncate("\u200fabc", 2), "ab");
  EXPECT_EQ(truncate("e\u0301e\u0301e\u0301", 2), "e\u0301e\u0301");
  EXPECT_EQ(truncate("abc", 10), "abc");
}

TEST(ClientNewlines, BecomeLineFeeds) {
  // The first "\r" stands alone and the second pairs with "\n", so "\r\r\n" gives two line feeds,
  // not three.
  EXPECT_EQ(normalize_newlines("a\r\r\nb\rc\n"), "a\n\nb\nc\n");
}

TEST(ClientReadText, NamesTheFileItCannotRead) {
  TempDir dir;
  write_file(dir / "lyrics.txt", "la\r\nla\r");
  EXPECT_EQ(read_text((dir / "lyrics.txt").string(), kTextInput).value(), "la\nla\n");
  const std::string missing = (dir / "none.txt").string();
  auto failed = read_text(missing, kTextInput);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Cannot read " + missing);
  // The message that names the file, and one cause beneath it.
  EXPECT_EQ(failed.error().chain().size(), 2u) << failed.error().chain_text();
  // These two bytes are not valid UTF-8; the file opens, yet the error begins the same way as for
  // a missing one.
  write_file(dir / "bad.txt", "\xff\xfe");
  EXPECT_TRUE(read_text((dir / "bad.txt").string(), kTextInput).error().chain_text().starts_with("Cannot read "));
}

// The limit itself is allowed: 16384 bytes pass and 16385 are refused.
TEST(ClientReadText, TakesAFileUpToItsLimitAndNoMore) {
  TempDir dir;
  write_file(dir / "full.txt", std::string(kTextInput.bytes, 'a'));
  EXPECT_EQ(read_text((dir / "full.txt").string(), kTextInput).value().size(), kTextInput.bytes);
  write_file(dir / "over.txt", std::string(kTextInput.bytes + 1, 'a'));
  EXPECT_EQ(read_text((dir / "over.txt").string(), kTextInput).error().chain_text(),
            (dir / "over.txt").string() + " is larger than 16384 bytes, more than lyrics or a description can take");
}

TEST(ClientId, OfAReply) {
  EXPECT_EQ(id(*json::parse(R"({"id":"0123456789abcdef0123456789abcdef"})")).value(), "0123456789abcdef0123456789abcdef");
  // An ID that is a number is refused, not converted to text.
  EXPECT_EQ(id(*json::parse(R"({"id":7})")).error().chain_text(), "Service response has no song ID");
  EXPECT_EQ(short_id("0123456789abcdef"), "01234567");
  EXPECT_EQ(short_id("abc"), "abc");
}

TEST(ClientTexts, SpacesQuotesAndLetterCase) {
  EXPECT_EQ(collapse_spaces("  warm \n\n pads\tand  piano "), "warm pads and piano");
  EXPECT_EQ(collapse_spaces(" \t\n"), "");
  // Quotes, backslashes and line feeds get short escapes; the other control character is written
  // as its code point in hex.
  EXPECT_EQ(quoted_text("say \"hi\"\\\n\x01"), "\"say \\\"hi\\\"\\\\\\n\\u{1}\"");
  EXPECT_EQ(lower("ROCK Ärger ΣΟΦΙΑ"), "rock ärger σοφια");
}

}  // namespace
}  // namespace tunewick::client
