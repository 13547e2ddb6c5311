// Titles, search keys, truncation and display text.
#include "tunewick/daemon/library.hpp"

#include <gtest/gtest.h>
#include "shared/tests/support.hpp"

namespace tunewick::daemon::library {
namespace {

using test_support::js;

struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
auto case_name = [](const auto& info) { return std::string(info.param.name); };

// ---- search_fold ---------------------------------------------------------

class SearchFold : public ::testing::TestWithParam<TextCase> {};

TEST_P(SearchFold, Folds) { EXPECT_EQ(search_fold(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, SearchFold,
    ::testing::Values(
        TextCase{"sharp_s", "Straße", "strasse"},
        TextCase{"accents_stay", "ÀB", "àb"},
        TextCase{"dotted_capital_i_is_not_turkic", "İstanbul", "i\u0307stanbul"},
        TextCase{"capital_i_is_not_turkic", "ISTANBUL", "istanbul"},
        TextCase{"final_sigma", "ΣΊΣΥΦΟΣ", "σίσυφοσ"},
        TextCase{"ligature", "ﬁne", "fine"},
        TextCase{"no_normalisation_form", "e\u0301", "e\u0301"},
        // أَحْمَد: alef with hamza above, fatha, sukun, fatha → bare letters with a plain alef
        TextCase{"arabic_harakat_and_hamza", "\u0623\u064e\u062d\u0652\u0645\u064e\u062f", "\u0627\u062d\u0645\u062f"},
        TextCase{"alef_variants", "\u0622\u0625\u0671", "\u0627\u0627\u0627"},
        TextCase{"tatweel_and_quranic_sign", "\u0643\u0640\u062a\u06d6\u0628", "\u0643\u062a\u0628"},
        TextCase{"arabic_indic_digits", "\u0663\u0664", "34"},
        TextCase{"extended_arabic_indic_digits", "\u06f3\u06f4", "34"},
        TextCase{"no_other_arabic_mapping", "\u0649\u0629", "\u0649\u0629"},
        TextCase{"rtl_mark_inside_a_word", "ab\u200fcd", "abcd"},
        TextCase{"zero_width_space_and_bom", "a\u200bb\ufeffc\u2066d", "abcd"},
        TextCase{"broken_utf8_is_replaced", "A\xff" "B", "a\ufffdb"}),
    case_name);

// ---- short_text ----------------------------------------------------------

struct ShortCase {
  const char* name;
  std::string input;
  std::size_t limit;
  std::string expected;
};
void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }
class Short : public ::testing::TestWithParam<ShortCase> {};

TEST_P(Short, CountsOnlyVisibleCharacters) {
  EXPECT_EQ(short_text(GetParam().input, GetParam().limit), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Short,
    ::testing::Values(ShortCase{"cut", "abcdef", 3, "abc"}, ShortCase{"shorter_than_limit", "ab", 5, "ab"},
                      ShortCase{"marks_stay_with_their_letter", "a\u0301b\u0301c\u0301", 2, "a\u0301b\u0301"},
                      ShortCase{"leading_mark_dropped", "\u0301abc", 2, "ab"},
                      ShortCase{"arabic_marks_not_counted", "\u0643\u064e\u062a\u064e\u0628", 2, "\u0643\u064e\u062a\u064e"},
                      ShortCase{"invisible_marks_not_counted", "a\u200fb\u200bc", 2, "a\u200fb\u200b"},
                      ShortCase{"cjk_counts_one_each", "日本語の歌", 3, "日本語"},
                      ShortCase{"emoji_counts_one", "😀😀😀", 2, "😀😀"},
                      ShortCase{"limit_zero", "abc", 0, ""}),
    case_name);

// ---- song titles ---------------------------------------------------------

struct SongCase {
  const char* name;
  const char* options;
  const char* metadata;
  const char* expected;
};
void PrintTo(const SongCase& c, std::ostream* os) { *os << c.name; }
class Song : public ::testing::TestWithParam<SongCase> {};

TEST_P(Song, DerivesTheSummary) {
  EXPECT_EQ(song(js(GetParam().options), js(GetParam().metadata)).dump(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Song,
    ::testing::Values(
        SongCase{"first_line_with_words", R"({"lyrics": "[Verse 1]\n\nHello there\nsecond"})", "{}",
                 R"({"title":"Hello there","rating":0,"workspace":"default"})"},
        SongCase{"groups_removed_text_joined", R"({"lyrics": "[Verse] Hello [x] world"})", "{}",
                 R"({"title":"Hello  world","rating":0,"workspace":"default"})"},
        SongCase{"unclosed_bracket_kept", R"({"lyrics": "[Intro\nnext"})", "{}",
                 R"({"title":"[Intro","rating":0,"workspace":"default"})"},
        SongCase{"crlf_lines", "{\"lyrics\": \"[Chorus - full band]\\r\\n  \\u200fLa la\\r\\n\"}", "{}",
                 R"({"title":"La la","rating":0,"workspace":"default"})"},
        SongCase{"cut_to_forty", R"({"lyrics": "abcdefghijklmnopqrstuvwxyz abcdefghijklmnopqrstuvwxyz"})", "{}",
                 R"({"title":"abcdefghijklmnopqrstuvwxyz abcdefghijklm","rating":0,"workspace":"default"})"},
        SongCase{"caption_six_words",
                 R"({"lyrics": "[Verse]\n\n[Chorus]\n", "caption": "  warm lo-fi beat with soft piano and rain sounds"})",
                 "{}", R"({"title":"warm lo-fi beat with soft piano","rating":0,"workspace":"default"})"},
        SongCase{"line_of_only_marks_falls_back_to_caption", "{\"lyrics\": \"\\u0301\\u0301\", \"caption\": \"Night\\tdrive\"}",
                 "{}", R"({"title":"Night drive","rating":0,"workspace":"default"})"},
        SongCase{"lyrics_not_text", R"({"lyrics": 5, "caption": 7})", "{}",
                 R"({"title":"","rating":0,"workspace":"default"})"},
        SongCase{"workspace_kept", "{}", R"({"workspace": "ws1"})", R"({"title":"","rating":0,"workspace":"ws1"})"},
        SongCase{"workspace_number_kept", "{}", R"({"workspace": 3})", R"({"title":"","rating":0,"workspace":3})"},
        SongCase{"workspace_empty_text", "{}", R"({"workspace": ""})",
                 R"({"title":"","rating":0,"workspace":"default"})"},
        SongCase{"workspace_null", "{}", R"({"workspace": null})",
                 R"({"title":"","rating":0,"workspace":"default"})"}),
    case_name);

struct SourceCase {
  const char* name;
  const char* options;
  const char* expected;
};
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }
class SongSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SongSource, NamesTheModels) { EXPECT_EQ(song_source(js(GetParam().options)).dump(), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, SongSource,
    ::testing::Values(
        SourceCase{"upload_null", R"({"upload": null, "model": "yue2"})", R"({"upload":true})"},
        SourceCase{"lora_without_scale", R"({"lora": {"name": "x"}})",
                   R"({"lora":{"name":"x","scale":null},"model":"brevix"})"},
        SourceCase{"model_not_text", R"({"model": 1, "orv_dit": "turbo"})", R"({"orv_dit":"turbo","model":"brevix"})"},
        SourceCase{"order", R"({"audio_kind": "sfx", "orv_lm": "4B", "model": "orvane-1.5", "lora": {"name": "n", "scale": 0.50}})",
                   R"({"model":"orvane-1.5","orv_lm":"4B","audio_kind":"sfx","lora":{"name":"n","scale":0.50}})"}),
    case_name);

// ---- display text --------------------------------------------------------

struct ValueCase {
  const char* name;
  const char* value;  // JSON
  std::string expected;
};
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }
class Repr : public ::testing::TestWithParam<ValueCase> {};
class Text : public ::testing::TestWithParam<ValueCase> {};
class PromptText : public ::testing::TestWithParam<ValueCase> {};

TEST_P(Repr, QuotesLikeALiteral) { EXPECT_EQ(repr(js(GetParam().value)), GetParam().expected); }
TEST_P(Text, RendersForDisplay) { EXPECT_EQ(text(js(GetParam().value)), GetParam().expected); }
TEST_P(PromptText, IsEmptyOrTrimmed) { EXPECT_EQ(prompt_text(js(GetParam().value)), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, Repr,
    ::testing::Values(ValueCase{"single_quote_inside", R"("a'b")", R"("a'b")"},
                      ValueCase{"both_quotes", R"("a'b\"c")", R"('a\'b"c')"},
                      ValueCase{"double_quote_only", R"("say \"hi\"")", R"('say "hi"')"},
                      ValueCase{"empty", R"("")", "''"},
                      ValueCase{"no_break_space", R"("\u00a0")", R"('\xa0')"},
                      ValueCase{"ideographic_space_and_line_separator", R"("\u3000\u2028")", R"('\u3000\u2028')"},
                      ValueCase{"controls", R"("\t\n\r\u0001\u007f\u009f\\")", R"('\t\n\r\x01\x7f\x9f\\')"},
                      ValueCase{"zero_width_space_as_is", R"("a\u200bb é")", "'a\u200bb é'"},
                      ValueCase{"not_a_string", "[1]", "[1]"}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Table, Text,
    ::testing::Values(ValueCase{"null", "null", "None"}, ValueCase{"bools", "[true, false]", "[True, False]"},
                      ValueCase{"list", R"([1, "a", null])", "[1, 'a', None]"},
                      ValueCase{"nested", R"({"k": [true]})", "{'k': [True]}"},
                      ValueCase{"quote_in_list", R"(["it's"])", R"(["it's"])"},
                      ValueCase{"string_unquoted", R"("plain 'text'")", "plain 'text'"},
                      ValueCase{"number_as_written", "1.50", "1.50"},
                      ValueCase{"exponent", "1e5", "1e+05"}, ValueCase{"negative_exponent", "2.5e-7", "2.5e-07"},
                      ValueCase{"three_digit_exponent", "1e100", "1e+100"},
                      ValueCase{"exponent_with_plus_and_zeros", "1e+005", "1e+05"},
                      ValueCase{"upper_case_exponent", "1E5", "1E5"},
                      ValueCase{"exponent_beyond_32_bits", "0e9999999999", "0e9999999999"},
                      ValueCase{"object_order", R"({"z": 1, "a": {"b": "c"}})", "{'z': 1, 'a': {'b': 'c'}}"}),
    case_name);

INSTANTIATE_TEST_SUITE_P(Table, PromptText,
                         ::testing::Values(ValueCase{"zero", "0", ""}, ValueCase{"float_zero", "-0.0", ""},
                                           ValueCase{"false", "false", ""}, ValueCase{"spaces", R"("   ")", ""},
                                           ValueCase{"empty_list", "[]", ""},
                                           ValueCase{"trimmed", R"("\u3000 warm piano \n")", "warm piano"},
                                           ValueCase{"true", "true", "True"},
                                           ValueCase{"list", R"([" a "])", "[' a ']"}),
                         case_name);

struct MarkCase {
  const char* name;
  char32_t c;
  bool trim;
};
void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }
class TrimMark : public ::testing::TestWithParam<MarkCase> {};

TEST_P(TrimMark, Classifies) { EXPECT_EQ(is_trim_mark(GetParam().c), GetParam().trim); }

INSTANTIATE_TEST_SUITE_P(
    Table, TrimMark,
    ::testing::Values(MarkCase{"space", U' ', true}, MarkCase{"tab", U'\t', true}, MarkCase{"nel", 0x85, true},
                      MarkCase{"no_break_space", 0xA0, true}, MarkCase{"ideographic_space", 0x3000, true},
                      MarkCase{"arabic_letter_mark", 0x061C, true}, MarkCase{"zero_width_space", 0x200B, true},
                      MarkCase{"rtl_mark", 0x200F, true}, MarkCase{"isolate", 0x2068, true},
                      MarkCase{"bom", 0xFEFF, true}, MarkCase{"non_joiner", 0x200C, false},
                      MarkCase{"joiner", 0x200D, false}, MarkCase{"mongolian_vowel_separator", 0x180E, false},
                      MarkCase{"letter", U'a', false}),
    case_name);

TEST(EmptyValue, FollowsTheLibraryRule) {
  for (const char* empty : {"null", "false", "0", "0.0", "-0", "\"\"", "[]", "{}"}) {
    EXPECT_TRUE(is_empty(js(empty))) << empty;
  }
  for (const char* full : {"true", "0.5", "\" \"", "[0]", "{\"a\":null}"}) {
    EXPECT_FALSE(is_empty(js(full))) << full;
  }
}

}  // namespace
}  // namespace tunewick::daemon::library
