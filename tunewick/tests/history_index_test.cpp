// The listing the song store keeps in memory, checked against answers
// written out by hand for a small library laid into a real store: as
// first laid, after changes to records and song documents, after checkpoint
// files come and go and a version folder is replaced behind the store's
// back, and after the store is opened again.
#include "tunewick/daemon/history_index.hpp"

#include <utf8proc.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/atomic_file.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/daemon/ids.hpp"
#include "tunewick/daemon/library.hpp"
#include "tunewick/daemon/library_text.hpp"
#include "tunewick/daemon/store.hpp"

namespace tunewick::daemon::library {
namespace {

namespace fs = std::filesystem;
using test_support::js;

// ---- a small library ----------------------------------------------------------

std::string song_id(int n) { return std::string(30, 'd') + fmt::format("{:02x}", n); }

struct Song {
  int n;
  double updated;
  const char* options;
  const char* song;
  const char* status = "complete";
  bool checkpoint = false;  // the record names compute-1.npz
};

// Song 5 names a checkpoint file that is not there, so it is not listed
// until the file appears; song 2 is disliked, so it is listed last.
const std::vector<Song> kSongs = {
    {1, 100, R"({"caption":"Warm piano night","lyrics":"","seed":42})", R"({"title":"Straße","rating":0,"workspace":"w1"})"},
    {2, 200, R"({"caption":"rock","lyrics":"[Verse] loud"})", R"({"title":"Loud","rating":-1})"},
    {3, 300, R"({"caption":"jazz","lyrics":"","seed":7})", R"({"title":"Jazz","rating":3})", "stopped", true},
    {4, 400, R"({"caption":"folk","lyrics":"","seed":1})", R"({"title":"Folk","rating":5,"workspace":"w1"})",
     "queued"},
    {5, 500, R"({"caption":"gone","lyrics":"","seed":2})", R"({"title":"Gone"})", "paused", true},
    {6, 600, R"({"caption":"blues piano","lyrics":"","seed":3})", R"({"title":"Blues","rating":3})", "complete", true},
};

// Song 5 is in the playlist too, though not listed at first.
const char* const kCollections =
    R"({"workspaces":[{"id":"default","name":""}],"playlists":[)"
    R"({"id":"p1","name":"x","songs":["dddddddddddddddddddddddddddddd03","dddddddddddddddddddddddddddddd01",)"
    R"("dddddddddddddddddddddddddddddd05",3,"nobody"]},{"id":"bad","name":"y","songs":"none"}]})";

using Params = std::map<std::string, std::string>;

// The queries asked at every stage, by name.
const std::vector<std::pair<std::string, Params>> kQueries = {
    {"newest", {}},
    {"oldest", {{"sort", "oldest"}}},
    {"liked", {{"sort", "liked"}}},
    {"piano", {{"q", " PIANO "}}},
    {"strasse", {{"q", "STRASSE"}}},
    {"w1", {{"workspace", "w1"}}},
    {"default", {{"workspace", "default"}}},
    {"p1", {{"playlist", "p1"}}},
    {"from_third", {{"offset", "2"}}},
    {"far_beyond", {{"offset", "18446744073709551610"}}},
};

// What each query lists at one stage: song numbers in page order.
using Listings = std::map<std::string, std::vector<int>>;

class ListingCompared : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("history-index-" + random_hex32());
    auto opened = Store::open(dir);
    ASSERT_TRUE(opened) << opened.error().chain_text();
    store.emplace(std::move(*opened));
  }
  void TearDown() override { fs::remove_all(dir); }

  void lay(const Song& s) {
    Job job;
    job.id = song_id(s.n);
    job.status = SongStatus::read(s.status);
    job.saved_status = job.status;
    job.options = js(s.options);
    job.input = json::Value::object();
    job.parameter_contract = json::Value::object();
    job.updated = s.updated;
    job.saved_samples = 96000;
    job.song = js(s.song);
    if (s.checkpoint) job.checkpoint = "compute-1.npz";
    auto saved = store->save(job, {});
    ASSERT_TRUE(saved) << saved.error().chain_text();
  }
  fs::path checkpoint(int n) const { return dir / song_id(n) / "compute-1.npz"; }

  std::vector<int> listed(const json::Value& page) {
    std::vector<int> numbers;
    for (const json::Value& entry : *page["sessions"].as_array()) {
      numbers.push_back(std::stoi(entry["id"].as_string()->substr(30), nullptr, 16));
    }
    return numbers;
  }

  void check(const std::string& stage, const Listings& expected) {
    SCOPED_TRACE(stage);
    const json::Value collections = js(kCollections);
    for (const auto& [name, params] : kQueries) {
      auto query = history_query(params);
      ASSERT_TRUE(query) << name;
      auto page = store->history(*query, collections);
      ASSERT_TRUE(page) << name << ": " << page.error().chain_text();
      EXPECT_EQ(listed(*page), expected.at(name)) << name;
      EXPECT_EQ((*page)["more"], json::Value(false)) << name;
    }
    for (const auto& [params, message] : std::vector<std::pair<Params, std::string>>{
             {{{"playlist", "bad"}}, "Invalid playlist"},
             {{{"playlist", "p9"}}, "Unknown playlist"},
             {{{"sort", "rating"}}, "Invalid history sort"}}) {
      auto query = history_query(params);
      ASSERT_TRUE(query);
      auto page = store->history(*query, collections);
      ASSERT_FALSE(page) << page->dump();
      EXPECT_EQ(page.error().message(), message);
    }
  }

  fs::path dir;
  std::optional<Store> store;
};

TEST_F(ListingCompared, EveryQueryListsWhatTheRecordsGiveThroughChangesAndAReopening) {
  for (const Song& s : kSongs) lay(s);
  for (int n : {3, 6}) std::ofstream(checkpoint(n)) << "x";
  check("laid", {{"newest", {6, 4, 3, 1, 2}},
                 {"oldest", {1, 3, 4, 6, 2}},
                 {"liked", {4, 6, 3, 1, 2}},
                 {"piano", {6, 1}},
                 {"strasse", {1}},
                 {"w1", {4, 1}},
                 {"default", {6, 3, 2}},
                 {"p1", {3, 1}},
                 {"from_third", {3, 1, 2}},
                 {"far_beyond", {}}});
  auto query = history_query({{"q", "folk"}, {"source", "1"}});
  ASSERT_TRUE(query);
  auto folk = store->history(*query, js(kCollections));
  ASSERT_TRUE(folk) << folk.error().chain_text();
  EXPECT_EQ((*folk)["sessions"].dump(),
            R"([{"title":"Folk","rating":5,"workspace":"w1","cover":"/api/sessions/dddddddddddddddddddddddddddddd04/cover?v=draft",)"
            R"("id":"dddddddddddddddddddddddddddddd04","caption":"folk","status":"queued","orphaned":true,"updated":400,)"
            R"("seconds":2,"seed":1,"source":{"model":"brevix"}}])");

  // Changes through the store, as the routes make them: a dislike, a new
  // title, a deletion and a new version.
  auto blues = store->get(song_id(6));
  ASSERT_TRUE(blues);
  blues->song.set("rating", -2);
  ASSERT_TRUE(store->save(*blues, {}));
  auto jazz = store->get(song_id(3));
  ASSERT_TRUE(jazz);
  jazz->song.set("title", "Strasse jazz");
  ASSERT_TRUE(store->save(*jazz, {}));
  ASSERT_TRUE(store->remove(song_id(2)));
  lay({7, 700, R"({"caption":"new piano","lyrics":"","seed":9})", R"({"title":"Seven"})"});
  check("changed", {{"newest", {7, 4, 3, 1, 6}},
                    {"oldest", {1, 3, 4, 7, 6}},
                    {"liked", {4, 3, 7, 1, 6}},
                    {"piano", {7, 1, 6}},
                    {"strasse", {3, 1}},
                    {"w1", {4, 1}},
                    {"default", {7, 3, 6}},
                    {"p1", {3, 1}},
                    {"from_third", {3, 1, 6}},
                    {"far_beyond", {}}});

  // Checkpoint files that come and go behind the store's back.
  fs::remove(checkpoint(3));
  std::ofstream(checkpoint(5)) << "x";
  const Listings back = {{"newest", {7, 5, 4, 1, 6}},
                         {"oldest", {1, 4, 5, 7, 6}},
                         {"liked", {4, 7, 5, 1, 6}},
                         {"piano", {7, 1, 6}},
                         {"strasse", {1}},
                         {"w1", {4, 1}},
                         {"default", {7, 5, 6}},
                         {"p1", {5, 1}},
                         {"from_third", {4, 1, 6}},
                         {"far_beyond", {}}};
  check("checkpoints", back);

  // A version folder replaced as a whole by a copy without its checkpoint.
  const fs::path aside = dir.string() + "-aside";
  fs::rename(dir / song_id(6), aside);
  fs::create_directories(dir / song_id(6));
  fs::copy(aside, dir / song_id(6));
  fs::remove(checkpoint(6));
  fs::remove_all(aside);
  const Listings replaced = {{"newest", {7, 5, 4, 1}},
                             {"oldest", {1, 4, 5, 7}},
                             {"liked", {4, 7, 5, 1}},
                             {"piano", {7, 1}},
                             {"strasse", {1}},
                             {"w1", {4, 1}},
                             {"default", {7, 5}},
                             {"p1", {5, 1}},
                             {"from_third", {4, 1}},
                             {"far_beyond", {}}};
  check("folder", replaced);

  store.reset();
  auto reopened = Store::open(dir);
  ASSERT_TRUE(reopened) << reopened.error().chain_text();
  store.emplace(std::move(*reopened));
  check("reopened", replaced);
}

// The fold's short way for ASCII gives what the full case folding gives.
TEST(SearchFoldAscii, EveryAsciiByteFoldsAsTheFullCaseFolding) {
  for (int c = 0; c < 0x80; ++c) {
    utf8proc_uint8_t* folded = nullptr;
    const utf8proc_uint8_t in[2] = {static_cast<utf8proc_uint8_t>(c), 0};
    const utf8proc_ssize_t n = utf8proc_map(in, 1, &folded, UTF8PROC_CASEFOLD);
    ASSERT_EQ(n, 1) << c;
    EXPECT_EQ(search_fold(std::string(1, static_cast<char>(c))), std::string(1, static_cast<char>(folded[0]))) << c;
    std::free(folded);
  }
}

}  // namespace
}  // namespace tunewick::daemon::library
