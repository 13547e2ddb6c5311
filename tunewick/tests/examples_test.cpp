// The built-in example catalogue compiled into the program: its size, its
// shape and its spread over languages, families and styles.
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tunewick/client/library.hpp"
#include "tunewick/client/text.hpp"

namespace tunewick::client {
namespace {

// Pins the catalogue that examples() returns, along with find_example() and length_text(). One
// pass checks each entry and tallies its language, family and style, and the tallies are then held
// to fixed figures, so a change to the catalogue data that moves a total needs the matching figure
// changed here.
TEST(ExampleCatalogue, TwoHundredEntriesOfTheSameShape) {
  const std::vector<json::Value>& entries = examples();
  ASSERT_EQ(entries.size(), 200u);
  std::map<std::string, int> languages, families;
  std::set<std::string> styles;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const json::Object& entry = *entries[i].as_object();
    ASSERT_EQ(entry.size(), 6u);
    // Compared by position, so the order of the keys counts as well as their names.
    const char* keys[] = {"id", "language", "family", "style", "caption", "lyrics"};
    for (std::size_t k = 0; k < 6; ++k) {
      EXPECT_EQ(entry[k].first, keys[k]);
      EXPECT_FALSE(text_of(entry[k].second).empty()) << i << " " << keys[k];
    }
    // The id is the one-based position padded to three digits: index 6 must hold "007".
    EXPECT_EQ(text_of(entries[i]["id"]), fmt::format("{:03}", i + 1));
    const std::size_t caption = text_of(entries[i]["caption"]).size();
    EXPECT_GE(caption, 29u);
    EXPECT_LE(caption, 597u);
    EXPECT_TRUE(text_of(entries[i]["lyrics"]).starts_with("[")) << "section tags";
    ++languages[text_of(entries[i]["language"])];
    ++families[text_of(entries[i]["family"])];
    styles.insert(text_of(entries[i]["style"]));
  }
  // operator[] adds a missing key with a count of 0, so a language that is gone fails on its own
  // line.
  EXPECT_EQ(languages["en"], 50);
  EXPECT_EQ(languages["instrumental"], 40);
  EXPECT_EQ(languages["zh"], 14);
  EXPECT_EQ(languages["id"], 4);
  EXPECT_EQ(languages["uk"], 1);
  EXPECT_EQ(languages.size(), 31u);
  EXPECT_EQ(families.size(), 28u);
  EXPECT_EQ(families["Rock"], 17);
  EXPECT_EQ(families["Reggae / Ska / Dancehall"], 7);
  EXPECT_EQ(families["Dark Cabaret"], 1);
  EXPECT_EQ(styles.size(), 88u);
}

TEST(ExampleCatalogue, LookUpByExactId) {
  // Ids match as text, not as numbers, so "7" does not find "007".
  EXPECT_TRUE(find_example(examples(), "007"));
  EXPECT_FALSE(find_example(examples(), "7"));
  EXPECT_FALSE(find_example(examples(), "201"));
}

TEST(LengthText, WholeMinutesAndSecondsHalvesToEven) {
  // 59.5 rounds to 60 and carries into the minute; 3903 is 65 * 60 + 3, with no hours split off.
  const std::pair<const char*, const char*> cases[] = {{"59.5", "1:00"}, {"0.5", "0:00"},  {"1.5", "0:02"},
                                                       {"3903", "65:03"}, {"-1", "0:00"}, {"\"12\"", "0:00"},
                                                       {"null", "0:00"}};
  for (const auto& [seconds, shown] : cases) EXPECT_EQ(length_text(json::parse(seconds).value()), shown) << seconds;
}

}  // namespace
}  // namespace tunewick::client
