// Titles, search keys, truncation and display text.
#include "tunewick/daemon/library.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/atomic_file.hpp"
#include "shared/tests/support.hpp"

namespace tunewick::daemon::library {
namespace {

using test_support::js;

// Serves two kinds of table: for search_fold the expected text is the result, for HistoryOffset it
// is the error message.
struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};
// GoogleTest finds this overload by argument type and prints the case's name in failure messages
// instead of the raw bytes of the struct. The other case types below do the same.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
// Turns the case name into the test's name suffix, so names may hold only letters, digits and
// underscores and must be unique within a suite.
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
  // Counted in visible characters, not in bytes or code points.
  std::size_t limit;
  std::string expected;
};
void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }
class Short : public ::testing::TestWithParam<ShortCase> {};

// Marks and invisible characters are copied without being counted, so the result may hold more
// code points than the limit.
TEST_P(Short, CountsOnlyVisibleCharacters) {
  EXPECT_EQ(short_text(GetParam().input, GetParam().limit), GetParam().expected);
}

// The cut falls before the first visible character over the limit, so marks after the last counted
// one are kept: with limit 2, "a", U+200F, "b", U+200B, "c" keeps its first four code points. A
// mark with no letter before it is dropped. Limit 0 gives an empty text.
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
  // Compared as compact JSON text, so the order of the keys counts too.
  const char* expected;
};
void PrintTo(const SongCase& c, std::ostream* os) { *os << c.name; }
class Song : public ::testing::TestWithParam<SongCase> {};

TEST_P(Song, DerivesTheSummary) {
  EXPECT_EQ(song(js(GetParam().options), js(GetParam().metadata)).dump(), GetParam().expected);
}

// The title is the first lyrics line that still has words once closed bracket groups are removed.
// Removal leaves the spaces on both sides, hence the two in "Hello  world". Titles are cut at 40
// characters: 26 letters, a space and 13 more. With no such line the first six words of the
// caption serve, joined by single spaces. A workspace of another type, such as 3, is kept as it
// is, while an empty text or null becomes "default".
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

// An upload key decides alone, even with a null value: the result is just upload true, with no
// model or switches. Otherwise the known options come first in a fixed order, whatever their order
// in the input. A missing or non-text model is filled in as "brevix" after them, which is why it
// follows lora and orv_dit here, and the false switches come last. A scale keeps its spelling,
// 0.50, and a missing one is shown as null.
INSTANTIATE_TEST_SUITE_P(
    Table, SongSource,
    ::testing::Values(
        SourceCase{"upload_null", R"({"upload": null, "model": "yue2"})", R"({"upload":true})"},
        SourceCase{"lora_without_scale", R"({"lora": {"name": "x"}})",
                   R"({"lora":{"name":"x","scale":null},"model":"brevix"})"},
        SourceCase{"model_not_text", R"({"model": 1, "orv_dit": "turbo"})", R"({"orv_dit":"turbo","model":"brevix"})"},
        SourceCase{"order", R"({"audio_kind": "sfx", "orv_lm": "4B", "model": "orvane-1.5", "lora": {"name": "n", "scale": 0.50}})",
                   R"({"model":"orvane-1.5","orv_lm":"4B","audio_kind":"sfx","lora":{"name":"n","scale":0.50}})"},
        // A saved plan is told from a song by what it was asked to make.
        SourceCase{"plan_switches", R"({"music": false, "abc": false, "caption": "c"})",
                   R"({"model":"brevix","abc":false,"music":false})"},
        SourceCase{"switches_not_boolean", R"({"abc": "yes", "music": 1})", R"({"model":"brevix"})"},
        SourceCase{"upload_has_no_switches", R"({"upload": {}, "abc": false, "music": false})", R"({"upload":true})"}),
    case_name);

// ---- display text --------------------------------------------------------

struct ValueCase {
  const char* name;
  const char* value;  // JSON
  std::string expected;
};
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }
// Three suites share one case type, and each needs a class of its own because a table is bound to
// a suite by its class.
class Repr : public ::testing::TestWithParam<ValueCase> {};
class Text : public ::testing::TestWithParam<ValueCase> {};
class PromptText : public ::testing::TestWithParam<ValueCase> {};

// repr quotes a string at the top level too, whereas text shows such a string bare and quotes only
// strings inside lists and objects.
TEST_P(Repr, QuotesLikeALiteral) { EXPECT_EQ(repr(js(GetParam().value)), GetParam().expected); }
TEST_P(Text, RendersForDisplay) { EXPECT_EQ(text(js(GetParam().value)), GetParam().expected); }
// Empty values such as 0, false and [] give an empty text; other values are rendered for display
// and then trimmed at both ends.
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

// Numbers keep their written form, such as 1.50, except that a lower-case exponent gets a sign and
// at least two digits: 1e5 becomes 1e+05, and 1e+005 becomes the same. An upper-case exponent is
// left alone, and so is one too large for 32 bits. Object keys keep their input order.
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

// Trimming works on the finished text, so it removes the ideographic space and newline around
// "warm piano" but not the spaces inside the quoted list element.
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
  // A code point and not a byte, so that marks beyond ASCII can be tested directly.
  char32_t c;
  bool trim;
};
void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }
class TrimMark : public ::testing::TestWithParam<MarkCase> {};

TEST_P(TrimMark, Classifies) { EXPECT_EQ(is_trim_mark(GetParam().c), GetParam().trim); }

// The zero-width space U+200B and the direction marks are trimmed, but the joiner and non-joiner
// that lie between them in Unicode are not. A single range over that block would therefore be
// wrong.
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

// Zero is empty in each spelling tried here, including -0. A text of one space is not empty, since
// nothing is trimmed at this point; prompt_text turns such a text into an empty one only by
// trimming. A list or object with one element is full even if that element is itself empty.
TEST(EmptyValue, FollowsTheLibraryRule) {
  for (const char* empty : {"null", "false", "0", "0.0", "-0", "\"\"", "[]", "{}"}) {
    EXPECT_TRUE(is_empty(js(empty))) << empty;
  }
  for (const char* full : {"true", "0.5", "\" \"", "[0]", "{\"a\":null}"}) {
    EXPECT_FALSE(is_empty(js(full))) << full;
  }
}

// ---- song history --------------------------------------------------------

std::string song_id(int n) { return std::string(30, 'c') + fmt::format("{:02x}", n); }

// The members after song have defaults, so a case names them only when it departs from a finished
// song without a checkpoint. The number n becomes the last two hex digits of the id: 3 gives
// thirty times "c" and then "03".
struct SongSpec {
  int n;
  double updated;
  const char* options;
  const char* song;
  const char* status = "complete";
  const char* checkpoint = nullptr;
  bool admitted = false;
};

Job make_job(const SongSpec& spec) {
  Job job;
  job.id = song_id(spec.n);
  // The status goes through the same type the jobs use, so a text such as "dispatching" is kept
  // here and turned into its listed form later, by history().
  job.status = SongStatus::read(spec.status);
  job.options = js(spec.options);
  job.song = js(spec.song);
  job.updated = spec.updated;
  // At 48 kHz this is two seconds, the value the entry test expects under seconds.
  job.saved_samples = 96000;
  // Assigned only when given, as a std::string must not be built from a null pointer.
  if (spec.checkpoint) job.checkpoint = spec.checkpoint;
  job.admitted = spec.admitted;
  return job;
}

// A small library: every song has lyrics, so only a missing seed reads as
// the text null.
class HistoryLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps tests that run at the same time out of each other's folders.
    versions = std::filesystem::temp_directory_path() / ("history-" + random_hex32());
    std::filesystem::create_directories(versions / song_id(6));
    // Just song 6 gets a checkpoint file. Song 5 names the same file but has no folder, and that
    // difference alone decides which of them is listed.
    std::ofstream(versions / song_id(6) / "compute-1.npz") << "x";
    for (const SongSpec& spec : std::initializer_list<SongSpec>{
             {1, 100, R"({"caption":"Warm  piano\tnight","lyrics":"","seed":42})",
              R"({"title":"\u0623\u062d\u0645\u062f","rating":0,"workspace":"w1"})"},
             {2, 200, R"({"caption":"rock","lyrics":"[Verse] loud"})", R"({"title":"Loud","rating":-1})"},
             {3, 300, R"({"caption":"jazz","lyrics":"","seed":7})", R"({"title":"Jazz","rating":3})", "stopped"},
             {4, 400, R"({"caption":"folk","lyrics":"","seed":1})", R"({"title":"Folk","rating":5,"workspace":"w1"})",
              "queued"},
             // Its checkpoint file is gone: never listed.
             {5, 500, R"({"caption":"gone","lyrics":"","seed":2})", R"({"title":"Gone"})", "paused", "compute-1.npz"},
             {6, 600, R"({"caption":"blues","lyrics":"","seed":3})", R"({"title":"Blues","rating":3})", "dispatching",
              "compute-1.npz", true},
         }) {
      jobs.push_back(make_job(spec));
    }
  }
  void TearDown() override { std::filesystem::remove_all(versions); }

  // Parses the parameters and then lists. A failure in either step comes back as the same kind of
  // error, so a case need not say which of the two refused it.
  Result<json::Value> list(const std::map<std::string, std::string>& params, const char* collections) {
    auto query = history_query(params);
    if (!query) return fail(query.error());
    return history(*query, js(collections), jobs, versions);
  }

  std::filesystem::path versions;
  std::vector<Job> jobs;
};

// Playlist p1 holds songs 3 and 1 by their full ids. The one called bad has a text where its list
// of songs belongs, for the error cases.
constexpr const char* kCollections =
    R"({"workspaces":[{"id":"default","name":""}],"playlists":[{"id":"p1","name":"x","songs":["cccccccccccccccccccccccccccccc03","cccccccccccccccccccccccccccccc01"]},{"id":"bad","name":"y","songs":"none"}]})";

// A case gives either the songs or an error. Both have defaults, so a query that finds nothing and
// one that fails are told apart by error alone.
struct HistoryCase {
  const char* name;
  std::map<std::string, std::string> params;
  std::vector<int> listed = {};  // song numbers in page order
  std::string error = "";        // when the listing fails
  const char* collections = kCollections;
};
void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.name; }
class History : public HistoryLibrary, public ::testing::WithParamInterface<HistoryCase> {};

TEST_P(History, ListsFiltersAndSorts) {
  const HistoryCase& c = GetParam();
  auto page = list(c.params, c.collections);
  // A failing case ends here, as there is no page to read.
  if (!c.error.empty()) {
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(page) << page.error().message();
  std::vector<int> listed;
  for (const json::Value& entry : *(*page)["sessions"].as_array()) {
    const std::string id = *entry["id"].as_string();
    // Reverses song_id(): the two characters after the first thirty are the number in hex.
    listed.push_back(std::stoi(id.substr(30), nullptr, 16));
  }
  // Compares order as well as membership.
  EXPECT_EQ(listed, c.listed);
  // The fixture has fewer songs than one page of twenty, so nothing can follow.
  EXPECT_EQ((*page)["more"], json::Value(false));
}

// Disliked songs go last in every order tried here. Sorting by liked gives 4 with rating 5, then 6
// and 3 with rating 3, newest first, then 1 and 2. The search folds the query as well as the
// stored text, so Arabic digits find seed 42. The playlist is looked up before the sort is
// checked, but its list of songs is read only when a song gets past the workspace filter: with
// workspace "nobody" the damaged playlist causes no error.
INSTANTIATE_TEST_SUITE_P(
    Table, History,
    ::testing::Values(
        HistoryCase{"newest_by_default_disliked_last", {}, {6, 4, 3, 1, 2}},
        HistoryCase{"empty_sort_is_newest", {{"sort", ""}}, {6, 4, 3, 1, 2}},
        HistoryCase{"oldest_keeps_disliked_last", {{"sort", "oldest"}}, {1, 3, 4, 6, 2}},
        HistoryCase{"liked_by_rating_then_newest", {{"sort", "liked"}}, {4, 6, 3, 1, 2}},
        HistoryCase{"unknown_sort", {{"sort", "rating"}}, {}, "Invalid history sort"},
        HistoryCase{"workspace", {{"workspace", "w1"}}, {4, 1}},
        HistoryCase{"empty_workspace_ignored", {{"workspace", ""}}, {6, 4, 3, 1, 2}},
        HistoryCase{"default_workspace_of_songs_without_one", {{"workspace", "default"}}, {6, 3, 2}},
        HistoryCase{"arabic_with_vowel_signs_finds_bare_title",
                    {{"q", "\u0623\u064e\u062d\u0652\u0645\u064e\u062f"}}, {1}},
        HistoryCase{"arabic_indic_digits_find_seed", {{"q", "\u0664\u0662"}}, {1}},
        HistoryCase{"extended_digits_find_seed", {{"q", "\u06f4\u06f2"}}, {1}},
        HistoryCase{"caption_case_folded", {{"q", " PIANO "}}, {1}},
        HistoryCase{"lyrics", {{"q", "loud"}}, {2}},
        HistoryCase{"id_part", {{"q", "c03"}}, {3}},
        HistoryCase{"null_finds_songs_without_seed", {{"q", "null"}}, {2}},
        HistoryCase{"spaces_only_lists_everything", {{"q", "  \t "}}, {6, 4, 3, 1, 2}},
        HistoryCase{"nothing_matches", {{"q", "zzz"}}, {}},
        HistoryCase{"playlist_members_in_listing_order", {{"playlist", "p1"}}, {3, 1}},
        HistoryCase{"playlist_and_workspace", {{"playlist", "p1"}, {"workspace", "w1"}}, {1}},
        HistoryCase{"unknown_playlist", {{"playlist", "p9"}}, {}, "Unknown playlist"},
        HistoryCase{"playlist_songs_not_a_list", {{"playlist", "bad"}}, {}, "Invalid playlist"},
        HistoryCase{"bad_playlist_unseen_when_no_song_reaches_it",
                    {{"playlist", "bad"}, {"workspace", "nobody"}}, {}},
        HistoryCase{"playlists_not_a_list", {{"playlist", "p1"}}, {}, "Invalid playlists",
                    R"({"workspaces":[],"playlists":{}})"},
        HistoryCase{"broken_playlists_unread_without_filter", {}, {6, 4, 3, 1, 2}, "",
                    R"({"workspaces":[],"playlists":{}})"},
        HistoryCase{"bad_sort_after_playlist_check", {{"playlist", "p9"}, {"sort", "x"}}, {}, "Unknown playlist"}),
    case_name);

// The first comparison takes the whole entry as text and so fixes the order of its fields as well
// as their values. Song 4 is queued but not admitted, which marks it orphaned; its 96,000 samples
// are two seconds.
TEST_F(HistoryLibrary, EntriesCarryTheSummaryThenTheListingFields) {
  auto page = list({{"source", "1"}, {"q", "folk"}}, kCollections);
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["sessions"].dump(),
            R"([{"title":"Folk","rating":5,"workspace":"w1","cover":"/api/sessions/cccccccccccccccccccccccccccccc04/cover?v=draft",)"
            R"("id":"cccccccccccccccccccccccccccccc04","caption":"folk","status":"queued","orphaned":true,"updated":400,)"
            R"("seconds":2,"seed":1,"source":{"model":"brevix"}}])");

  // Dispatching reads as queued, admitted in this pass: not orphaned. Words
  // of a caption are joined by single spaces; a stopped song has its final cover.
  page = list({{"q", "blues"}}, kCollections);
  ASSERT_TRUE(page);
  // The reference points into page, so these checks must come before page is assigned again.
  const json::Value& blues = (*page)["sessions"].as_array()->at(0);
  EXPECT_EQ(blues["status"], json::Value("queued"));
  // The flag is left out altogether rather than written as false.
  EXPECT_FALSE(blues.contains("orphaned"));
  // This query has no source parameter, and without it the entry does not name its models.
  EXPECT_FALSE(blues.contains("source"));
  page = list({{"q", "piano"}}, kCollections);
  EXPECT_EQ((*page)["sessions"].as_array()->at(0)["caption"], json::Value("Warm piano night"));
  EXPECT_EQ((*page)["sessions"].as_array()->at(0)["cover"],
            json::Value("/api/sessions/cccccccccccccccccccccccccccccc01/cover?v=final"));
}

struct PageCase {
  const char* name;
  // Kept as text, the form in which a query parameter arrives, so that signs and very large values
  // can be tried.
  std::string offset;
  std::size_t count;
  bool more;
};
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }
class HistoryPages : public ::testing::TestWithParam<PageCase> {};

TEST_P(HistoryPages, CutFortyFiveSongsIntoTwenties) {
  std::vector<Job> jobs;
  // Song 44 has the latest time and leads the first page. The song documents are empty, so neither
  // ratings nor workspaces affect the order.
  for (int n = 0; n < 45; ++n) jobs.push_back(make_job({n, 1000.0 + n, R"({"caption":"x"})", "{}"}));
  auto query = history_query({{"offset", GetParam().offset}});
  ASSERT_TRUE(query);
  // None of these songs has a checkpoint, so any existing folder will do.
  auto page = history(*query, js("{}"), jobs, std::filesystem::temp_directory_path());
  ASSERT_TRUE(page);
  const json::Array& sessions = *(*page)["sessions"].as_array();
  EXPECT_EQ(sessions.size(), GetParam().count);
  EXPECT_EQ((*page)["more"], json::Value(GetParam().more));
  // Newest first: the page starts at the song made offset places before the last.
  if (!sessions.empty()) {
    // With offset "+20" the page starts at song 24, as 44 minus 20. The check for an empty page
    // also keeps std::stoi away from the largest offset, which does not fit an int and would
    // throw.
    EXPECT_EQ(sessions[0]["id"], json::Value(song_id(44 - std::stoi(GetParam().offset))));
  }
}

// Forty-five songs make pages of 20, 20 and 5, and more is false as soon as the page reaches the
// last song. The final offset is the largest 64-bit value: adding the page size to it would wrap
// round, yet it must give an empty page and not the first one.
INSTANTIATE_TEST_SUITE_P(Table, HistoryPages,
                         ::testing::Values(PageCase{"first", "0", 20, true}, PageCase{"second", "+20", 20, true},
                                           PageCase{"last", "40", 5, false}, PageCase{"one_before_the_end", "44", 1, false},
                                           PageCase{"at_the_end", "45", 0, false},
                                           PageCase{"far_beyond", "18446744073709551615", 0, false}),
                         case_name);

// The page keeps both fields with no songs and with a collections document that is empty.
TEST(HistoryEmpty, AnEmptyStoreGivesAnEmptyPage) {
  auto query = history_query({});
  ASSERT_TRUE(query);
  auto page = history(*query, js("{}"), {}, std::filesystem::temp_directory_path());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->dump(), R"({"sessions":[],"more":false})");
}

class HistoryOffset : public ::testing::TestWithParam<TextCase> {};

// The refusal comes from history_query itself, before any song is looked at.
TEST_P(HistoryOffset, RefusesWhatIsNotACount) {
  auto query = history_query({{"offset", GetParam().input}});
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().message(), GetParam().expected);
}

// One leading plus sign is accepted before digits, as the page table shows, but not alone or
// doubled. Surrounding spaces are not skipped. The last value is one more than the largest offset
// that table accepts, and it gets a message of its own.
INSTANTIATE_TEST_SUITE_P(
    Table, HistoryOffset,
    ::testing::Values(TextCase{"empty", "", "cannot parse integer from empty string"},
                      TextCase{"negative", "-1", "invalid digit found in string"},
                      TextCase{"sign_alone", "+", "invalid digit found in string"},
                      TextCase{"two_signs", "++1", "invalid digit found in string"},
                      TextCase{"space", " 1", "invalid digit found in string"},
                      TextCase{"letters", "ten", "invalid digit found in string"},
                      TextCase{"too_large", "18446744073709551616", "number too large to fit in target type"}),
    case_name);

// ---- saved prompts -------------------------------------------------------

constexpr const char* kNewId = "0123456789abcdef0123456789abcdef";
// The fraction shows that the time is stored unrounded.
constexpr double kCreated = 1700000000.5;

struct PromptCase {
  const char* name;
  const char* document;
  // JSON as a client would send it, including values of the wrong type.
  const char* request;
  std::string prompt;  // the result, compact; "" when the action fails
  std::string written;  // the document stored, compact; "" when nothing is written
  std::string error = "";
};
void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }
class PromptActions : public ::testing::TestWithParam<PromptCase> {};

// The document first passes through prompt_listing, which drops repeated prompts, and the action
// then works on that cleaned list. The id and the time are passed in, so the results can be
// compared as exact text.
TEST_P(PromptActions, ChangeTheListAsAsked) {
  const PromptCase& c = GetParam();
  auto listing = prompt_listing(js(c.document));
  ASSERT_TRUE(listing) << listing.error().message();
  auto change = prompt_action(*listing, js(c.request), kNewId, kCreated);
  if (!c.error.empty()) {
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(change) << change.error().message();
  EXPECT_EQ(change->prompt.dump(), c.prompt);
  // The document is absent when the action has nothing to store, which the table writes as an
  // empty text.
  EXPECT_EQ(change->document ? change->document->dump() : "", c.written);
}

// Newest first, the order in which a new prompt is put at the front.
constexpr const char* kTwo =
    R"({"prompts":[{"id":"mnew001","created":2,"name":"b","caption":"b","lyrics":"","language":"","style":""},)"
    R"({"id":"mold001","created":1,"name":"a","caption":"a","lyrics":"la","language":"en","style":"pop"}]})";

// A new id is "m" and the first six characters of the given one. A missing name is made from eight
// caption words, while the caption itself keeps its inner spacing. Null lyrics become empty on
// save but the text "None" on update. Saving a caption and lyrics already stored, compared after
// trimming, returns the old prompt and writes nothing, whatever the new name. The id is looked up
// before the action is judged, so an unknown action with id 7 reports the id.
INSTANTIATE_TEST_SUITE_P(
    Table, PromptActions,
    ::testing::Values(
        PromptCase{"save_goes_first", kTwo, R"({"action":"save","caption":" warm piano ","lyrics":null,"name":"Mine"})",
                   R"({"id":"m012345","created":1700000000.5,"name":"Mine","caption":"warm piano","lyrics":"","language":"","style":""})",
                   R"({"prompts":[{"id":"m012345","created":1700000000.5,"name":"Mine","caption":"warm piano","lyrics":"","language":"","style":""},)"
                   R"({"id":"mnew001","created":2,"name":"b","caption":"b","lyrics":"","language":"","style":""},)"
                   R"({"id":"mold001","created":1,"name":"a","caption":"a","lyrics":"la","language":"en","style":"pop"}]})"},
        PromptCase{"name_from_eight_words_of_the_caption", R"({"prompts":[]})",
                   R"({"action":"save","caption":"one two  three four five six seven eight nine ten eleven","name":"   ","style":4})",
                   R"({"id":"m012345","created":1700000000.5,"name":"one two three four five six seven eight","caption":"one two  three four five six seven eight nine ten eleven","lyrics":"","language":"","style":"4"})",
                   R"({"prompts":[{"id":"m012345","created":1700000000.5,"name":"one two three four five six seven eight","caption":"one two  three four five six seven eight nine ten eleven","lyrics":"","language":"","style":"4"}]})"},
        PromptCase{"caption_of_spaces", kTwo, R"({"action":"save","caption":"   "})", "", "",
                   "A prompt needs a description"},
        PromptCase{"caption_missing", kTwo, R"({"action":"save"})", "", "", "A prompt needs a description"},
        PromptCase{"same_caption_and_lyrics_gives_the_stored_one", kTwo,
                   R"({"action":"save","caption":"a ","lyrics":" la","name":"other"})",
                   R"({"id":"mold001","created":1,"name":"a","caption":"a","lyrics":"la","language":"en","style":"pop"})", ""},
        PromptCase{"update_sets_text_of_any_value", kTwo,
                   R"({"action":"update","id":"mold001","lyrics":null,"style":3,"caption":"  "})",
                   R"({"id":"mold001","created":1,"name":"a","caption":"","lyrics":"None","language":"en","style":"3"})",
                   R"({"prompts":[{"id":"mnew001","created":2,"name":"b","caption":"b","lyrics":"","language":"","style":""},)"
                   R"({"id":"mold001","created":1,"name":"a","caption":"","lyrics":"None","language":"en","style":"3"}]})"},
        PromptCase{"delete_gives_the_removed_prompt", kTwo, R"({"action":"delete","id":"mnew001"})",
                   R"({"id":"mnew001","created":2,"name":"b","caption":"b","lyrics":"","language":"","style":""})",
                   R"({"prompts":[{"id":"mold001","created":1,"name":"a","caption":"a","lyrics":"la","language":"en","style":"pop"}]})"},
        PromptCase{"unknown_id", kTwo, R"({"action":"update","id":"mzzz"})", "", "", "No saved prompt mzzz"},
        PromptCase{"missing_id", kTwo, R"({"action":"delete"})", "", "", "No saved prompt None"},
        PromptCase{"unknown_action_known_id", kTwo, R"({"action":"rename","id":"mold001"})", "", "",
                   "Unknown prompt action rename"},
        PromptCase{"unknown_action_unknown_id", kTwo, R"({"action":"rename","id":7})", "", "", "No saved prompt 7"},
        PromptCase{"action_not_text", kTwo, R"({"action":1,"id":"mold001"})", "", "", "Unknown prompt action "},
        // A damaged entry without an id is the one a request without an id finds.
        PromptCase{"entry_not_an_object_becomes_one", R"({"prompts":[5]})", R"({"action":"update","name":" n "})",
                   R"({"name":"n"})", R"({"prompts":[{"name":"n"}]})"},
        // The later of two equal prompts is dropped at the next write.
        PromptCase{"duplicate_dropped_by_the_next_write",
                   R"({"prompts":[{"id":"m1","caption":"a","lyrics":"b"},{"id":"m2","caption":"a","lyrics":"b"},{"id":"m3","caption":"c"}]})",
                   R"({"action":"delete","id":"m3"})", R"({"id":"m3","caption":"c"})",
                   R"({"prompts":[{"id":"m1","caption":"a","lyrics":"b"}]})"}),
    case_name);

// Null and missing lyrics count as equal, so m2 repeats m1 and is left out, while m3 differs by
// its lyrics and stays. In the refused documents the list is missing, an object, null, or looked
// for in something that is not an object.
TEST(PromptListing, ShowsTheFirstOfEqualPromptsAndRefusesAnythingButAList) {
  auto listing = prompt_listing(js(R"({"prompts":[{"id":"m1","caption":"a"},{"id":"m2","caption":"a","lyrics":null},{"id":"m3","caption":"a","lyrics":"x"}]})"));
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->dump(), R"({"prompts":[{"id":"m1","caption":"a"},{"id":"m3","caption":"a","lyrics":"x"}]})");
  for (const char* bad : {"{}", R"({"prompts":{}})", R"({"prompts":null})", "[]"}) {
    auto refused = prompt_listing(js(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "Invalid prompts");
  }
}

// ---- song edits ----------------------------------------------------------

struct EditCase {
  const char* name;
  // Decides whether the options get an upload key, which is what makes a song's description and
  // lyrics editable.
  bool uploaded;
  std::string request;
  std::string error = "";    // "" when the edit applies
  std::string song = "";     // the song document after it
  std::string caption = "";  // the options' caption after it
  std::string lyrics = "";
  // Either 5, the time the record started with, or 99, the time of the edit.
  double updated = 0;
};
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }
class Edit : public ::testing::TestWithParam<EditCase> {};

TEST_P(Edit, ChangesOnlyWhatMayChange) {
  const EditCase& c = GetParam();
  // Each case gets a fresh record, as edit_song changes the one it is given.
  Job record = make_job({1, 5, c.uploaded ? R"({"caption":"old","lyrics":"old words","upload":"a.wav"})"
                                          : R"({"caption":"old","lyrics":"old words"})",
                         R"({"title":"T","rating":0,"workspace":"default"})"});
  // 99 stands for the present time. It differs from the starting 5, so the last check can tell
  // whether the edit touched the update time.
  auto edited = edit_song(record, js(c.request), 99);
  if (!c.error.empty()) {
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ(record.song.dump(), c.song);
  EXPECT_EQ(*record.options["caption"].as_string(), c.caption);
  EXPECT_EQ(*record.options["lyrics"].as_string(), c.lyrics);
  EXPECT_EQ(record.updated, c.updated);
}

// Repeats one character, which may be several bytes long; n counts characters.
std::string chars(std::size_t n, const char* one = "x") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += one;
  return out;
}
std::string edit_request(std::size_t caption, std::size_t lyrics, const char* one = "x") {
  return fmt::format(R"({{"caption":"{}","lyrics":"{}"}})", chars(caption, one), chars(lyrics, one));
}

// The starting song document, used by the cases that change only the caption or lyrics and must
// leave the song as it was.
constexpr const char* kSong = R"({"title":"T","rating":0,"workspace":"default"})";
constexpr const char* kOnlyUploads = "Only an uploaded song's description and lyrics can be changed";
constexpr const char* kTooLong = "The description and lyrics must fit 4096 characters together";

// Caption and lyrics share 4096 characters: 4000 and 96 fit, 4000 and 97 do not. The same 4096 as
// "é" take 8192 bytes and still fit. In the last case 4088 new characters meet the stored "old
// words", which is nine more and makes 4097. Rating, workspace and title can be changed on a
// generated song and leave the update time at 5, while a new caption or lyrics sets it to 99. A
// request that mixes a title with lyrics for such a song is refused as a whole.
INSTANTIATE_TEST_SUITE_P(
    Table, Edit,
    ::testing::Values(
        EditCase{"rating_of_any_song", false, R"({"rating":5})", "", R"({"title":"T","rating":5,"workspace":"default"})",
                 "old", "old words", 5},
        EditCase{"workspace_not_checked", false, R"({"workspace":"w1","other":1})", "",
                 R"({"title":"T","rating":0,"workspace":"w1"})", "old", "old words", 5},
        EditCase{"title_of_any_type", false, R"({"title":["a"]})", "", R"({"title":["a"],"rating":0,"workspace":"default"})",
                 "old", "old words", 5},
        EditCase{"caption_of_a_generated_song", false, R"({"caption":"x"})", kOnlyUploads},
        EditCase{"title_and_lyrics_of_a_generated_song", false, R"({"title":"new","lyrics":"x"})", kOnlyUploads},
        EditCase{"caption_trimmed", true, R"({"caption":"  word \n"})", "", kSong, "word", "old words", 99},
        EditCase{"lyrics_null", true, R"({"lyrics":null,"rating":-1})", "", R"({"title":"T","rating":-1,"workspace":"default"})",
                 "old", "None", 99},
        EditCase{"at_the_limit", true, edit_request(4000, 96), "", kSong, chars(4000), chars(96), 99},
        EditCase{"one_over_the_limit", true, edit_request(4000, 97), kTooLong},
        EditCase{"limit_counts_characters_not_bytes", true, edit_request(4000, 96, "\u00e9"), "", kSong,
                 chars(4000, "\u00e9"), chars(96, "\u00e9"), 99},
        EditCase{"stored_lyrics_count_too", true, fmt::format(R"({{"caption":"{}"}})", chars(4088)), kTooLong}),
    case_name);

}  // namespace
}  // namespace tunewick::daemon::library
