// The native texts: the catalogue's shape, the choice of language and the
// filling of placeholders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "shared/json.hpp"
#include "tunewick-desktop/menu_text.hpp"

namespace tunewick_desktop::menu_text {
namespace {

namespace json = tunewick::json;

// A multiset keeps repeats but not order, so a translation may move its placeholders but may not
// drop, add or double one. Only braces around lowercase letters count: "{error}" is found, "{}"
// and "{Name}" are not.
std::multiset<std::string> placeholders(const std::string& text) {
  std::multiset<std::string> found;
  static const std::regex pattern(R"(\{[a-z]+\})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    found.insert(it->str());
  }
  return found;
}

TEST(MenuText, EveryLanguageHasEveryTextWithTheSamePlaceholders) {
  EXPECT_EQ(languages(), (std::vector<std::string>{"en", "zh", "ja", "ko", "es", "fr", "pt-BR", "ru", "ar", "hi"}));
  auto catalogue = json::parse(catalogue_text());
  ASSERT_TRUE(catalogue);
  const json::Object& english = *(*catalogue)["en"].as_object();
  EXPECT_EQ(english.size(), 35u);
  for (const std::string& language : languages()) {
    const json::Value& texts = (*catalogue)[language];
    // Equal sizes close the gap the loop below leaves: the loop proves that each English key is
    // present, and with the same number of keys there is then no extra one either.
    EXPECT_EQ(texts.size(), english.size()) << language;
    for (const auto& [key, text] : english) {
      const std::string* translated = texts[key].as_string();
      // This has to be an ASSERT, because the checks after it dereference the pointer.
      ASSERT_NE(translated, nullptr) << language << " " << key;
      EXPECT_EQ(placeholders(*translated), placeholders(*text.as_string())) << language << " " << key;
      // The product name must survive translation in Latin letters.
      if (text.as_string()->find("Tunewick") != std::string::npos) {
        EXPECT_NE(translated->find("Tunewick"), std::string::npos) << language << " " << key;
      }
    }
  }
}

// The candidates are in order of preference, and language is the exact catalogue code that should
// win.
struct ChoiceCase {
  const char* name;
  std::vector<std::string> candidates;
  const char* language;
};
// GoogleTest finds this by argument lookup. Without it a failing case would be printed as the raw
// bytes of the struct.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }
class Choice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(Choice, TheFirstCandidateWithALanguageOfTheCatalogue) {
  const Table chosen = for_languages(GetParam().candidates);
  // Both sides come from for_languages, so a fault that gave English for every input could still
  // pass here. The check of "quit" below ties the chosen table to the catalogue itself.
  EXPECT_EQ(chosen, for_languages({GetParam().language})) << GetParam().name;
  auto catalogue = json::parse(catalogue_text());
  EXPECT_EQ(chosen.at("quit"), *(*catalogue)[GetParam().language]["quit"].as_string());
}

// The region, script and encoding of a candidate do not hinder a match, and English is the last
// resort. For {"de-DE", "ja-JP"} the catalogue has no German, so the second candidate decides and
// the result is "ja".
INSTANTIATE_TEST_SUITE_P(
    Table, Choice,
    ::testing::Values(ChoiceCase{"posix_locale", {"fr_FR.UTF-8"}, "fr"}, ChoiceCase{"script_subtag", {"zh-Hans-CN"}, "zh"},
                      ChoiceCase{"portugal", {"pt-PT"}, "pt-BR"}, ChoiceCase{"bare_pt", {"pt"}, "pt-BR"},
                      ChoiceCase{"brazil_locale", {"pt_BR.UTF-8"}, "pt-BR"}, ChoiceCase{"upper_case", {"EN"}, "en"},
                      ChoiceCase{"second_candidate", {"de-DE", "ja-JP"}, "ja"},
                      ChoiceCase{"no_match", {"de-DE"}, "en"}, ChoiceCase{"nothing", {}, "en"},
                      ChoiceCase{"unknown_saved_then_locale", {"xx", "ko-KR"}, "ko"},
                      ChoiceCase{"saved_before_locale", {"ja", "ko-KR"}, "ja"},
                      ChoiceCase{"arabic", {"ar_EG.UTF-8"}, "ar"}),
    [](const auto& info) { return std::string(info.param.name); });

// This is stricter than for_languages: "pt" and "EN" lead to a table there, but neither is a
// supported code here.
TEST(MenuText, OnlyExactCodesAreSupported) {
  EXPECT_TRUE(supported("pt-BR"));
  EXPECT_TRUE(supported("hi"));
  for (const char* code : {"pt-br", "PT-BR", "pt", "EN", "en-US", "", "de"}) EXPECT_FALSE(supported(code)) << code;
}

TEST(MenuText, FillReplacesEveryPlaceholderAsPlainText) {
  const Table english = for_languages({"en"});
  // The value is itself a filled text, so the menu item's name is quoted just as the menu shows
  // it.
  EXPECT_EQ(fill(english, "update_retry", {{"check", fill(english, "check_updates")}}),
            "Choose “Check for Updates…” before quitting to retry without downloading again.");
  EXPECT_EQ(fill(english, "update_available", {{"version", "0.4.0"}, {"current", "0.3.2"}}),
            "Tunewick 0.4.0 is available; this is 0.3.2.\n\nInstalling stops the service, so a song being generated "
            "is interrupted. Tunewick opens again when it is done.");
  // A value that looks like a placeholder stays as it is.
  EXPECT_EQ(fill(english, "save_failed", {{"error", "{error} and $1"}}), "Could not save the file: {error} and $1");
  // A name without a pair stays in the text.
  EXPECT_EQ(fill(english, "update_latest"), "Tunewick {current} is the latest version.");
}

TEST(MenuText, CurrentSwapsTheWholeTable) {
  Current current(for_languages({"en"}));
  EXPECT_EQ(current.fill("stop_failed", {{"error", "x"}}), "Could not stop the service: x");
  // The same key and pair are filled before and after the swap, so only the table can account for
  // the new words.
  current.replace(for_languages({"fr"}));
  EXPECT_EQ(current.fill("stop_failed", {{"error", "x"}}), "Impossible d’arrêter le service : x");
  EXPECT_EQ(current.table(), for_languages({"fr"}));
}

TEST(MenuText, SystemLocalesInTheirOrderWithoutTheCLocale) {
  ::setenv("LANGUAGE", "de_DE:C:ja", 1);
  ::setenv("LC_ALL", "", 1);
  ::setenv("LC_MESSAGES", "POSIX", 1);
  ::setenv("LANG", "ko_KR.UTF-8", 1);
  // LANGUAGE is split at its colons and loses "C". The empty LC_ALL and the "POSIX" of LC_MESSAGES
  // add nothing, and LANG comes last with its encoding still attached.
  EXPECT_EQ(system_locales(), (std::vector<std::string>{"de_DE", "ja", "ko_KR.UTF-8"}));
  // German is not in the catalogue, so "ja" wins before "ko_KR.UTF-8" is reached.
  EXPECT_EQ(for_languages(system_locales()).at("quit"), for_languages({"ja"}).at("quit"));
  ::unsetenv("LANGUAGE");
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::unsetenv("LANG");
  // The variables belong to the whole process, so unsetting them also keeps these values from
  // later tests.
  EXPECT_TRUE(system_locales().empty());
}

}  // namespace
}  // namespace tunewick_desktop::menu_text
