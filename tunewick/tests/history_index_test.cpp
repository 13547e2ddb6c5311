// The listing kept in memory against the listing worked out from every
// record at each request, the way the service listed songs before it kept
// an index: on a generated library, after changes to records, song
// documents and checkpoint files, and after the store is opened again.
#include "tunewick/daemon/history_index.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <compare>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/atomic_file.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/daemon/ids.hpp"
#include "tunewick/daemon/library.hpp"
#include "tunewick/daemon/library_text.hpp"
#include "tunewick/daemon/store.hpp"
#include "tunewick/tests/listing_reference.hpp"

namespace tunewick::daemon::library {
namespace {

namespace fs = std::filesystem;
using test_support::js;
using listing_reference::every_record;
using listing_reference::shown;

// ---- a generated library ------------------------------------------------------

const std::vector<std::string> kWords = {"Piano", "night", "STRASSE", "straße", "Ünder", "rain", "أحمد", "42",
                                         "drive", "ﬁre", "a", "pi"};
const std::vector<double> kTimes = {100, 100, 250, 300, 300, 1e9, -5, 0};
const std::vector<const char*> kRatings = {"0", "0", "1", "5", "-1", "-3", "2.5", "\"4\"", "99999999999999999999",
                                           "-99999999999999999999", "null"};
const std::vector<const char*> kWorkspaces = {"\"default\"", "\"default\"", "\"w1\"", "\"w2\"", "7", "null"};
const std::vector<SongStatus::Name> kStatuses = {SongStatus::complete, SongStatus::complete, SongStatus::stopped,
                                                 SongStatus::paused,   SongStatus::failed,   SongStatus::queued};

class ListingCompared : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("history-index-" + random_hex32());
    auto opened = Store::open(dir);
    ASSERT_TRUE(opened) << opened.error().chain_text();
    store.emplace(std::move(*opened));
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string words(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? " " : "") + kWords[rng() % kWords.size()];
    return out;
  }
  template <typename T>
  const T& pick(const std::vector<T>& from) {
    return from[rng() % from.size()];
  }

  // A song document as edits leave it: any of its fields may be missing or
  // of another type.
  json::Value song_document() {
    json::Value song = json::Value::object();
    if (rng() % 5) song.set("title", rng() % 9 ? json::Value(words(3)) : json::Value(""));
    if (rng() % 4) song.set("rating", js(pick(kRatings)));
    if (rng() % 4) song.set("workspace", js(pick(kWorkspaces)));
    if (rng() % 6 == 0) {
      song.set("cover_upload", "cover.png");
      song.set("cover_version", static_cast<std::int64_t>(rng() % 3));
    }
    return song;
  }

  Job generated() {
    Job job;
    job.id = new_id();
    job.status = pick(kStatuses);
    job.saved_status = job.status;
    json::Value options = json::Value::object();
    options.set("caption", words(1 + static_cast<int>(rng() % 6)));
    options.set("lyrics", rng() % 3 ? json::Value("[Verse]\n" + words(8)) : json::Value(""));
    if (rng() % 4) options.set("seed", rng() % 2 ? json::Value(static_cast<std::int64_t>(rng() % 100)) : json::Value("42"));
    if (rng() % 3 == 0) options.set("title", words(2));
    job.options = std::move(options);
    job.input = json::Value::object();
    job.parameter_contract = json::Value::object();
    job.updated = pick(kTimes);
    job.saved_samples = rng() % 500000;
    job.song = song_document();
    if (rng() % 2) {
      job.checkpoint = "compute-1.npz";
      // Some checkpoint files are missing, one is a folder.
      if (const unsigned kind = rng() % 5; kind > 0) {
        fs::create_directories(dir / job.id / (kind == 1 ? *job.checkpoint : ""));
        if (kind > 1) std::ofstream(dir / job.id / *job.checkpoint) << "x";
      }
    }
    return job;
  }

  void add(int count) {
    for (int i = 0; i < count; ++i) {
      auto saved = store->save(generated(), {});
      ASSERT_TRUE(saved) << saved.error().chain_text();
    }
  }

  // Every query of the grid gives what working it out from the records gives.
  std::vector<Job> records() {
    auto jobs = store->jobs(store->ids());
    EXPECT_TRUE(jobs) << jobs.error().chain_text();
    return jobs ? *jobs : std::vector<Job>();
  }

  void compare_all(const std::string& stage) { compare_all(stage, records()); }
  void compare_all(const std::string& stage, const std::vector<Job>& records) {
    SCOPED_TRACE(stage);
    ASSERT_GT(records.size(), 3u);
    const std::vector<Job>* jobs = &records;
    const json::Value collections = js(fmt::format(
        R"({{"workspaces":[],"playlists":[{{"id":"p1","songs":["{}","{}","{}",3,"nobody"]}},{{"id":"bad","songs":"x"}}]}})",
        (*jobs)[0].id, (*jobs)[jobs->size() / 2].id, jobs->back().id));
    const std::vector<std::string> needles = {"", "a", "pi", "piano", "strasse", "ünder", "fi", "احمد", "42",
                                              (*jobs)[3].id.substr(0, 6), "null", "zzz"};
    int compared = 0;
    for (const std::string& q : needles) {
      for (const char* workspace : {"", "default", "w1"}) {
        for (const char* playlist : {"", "p1", "bad", "none"}) {
          for (const char* sort : {"", "newest", "oldest", "liked", "rating"}) {
            for (const char* offset : {"0", "20", "37", "18446744073709551610"}) {
              auto query = history_query({{"q", q}, {"workspace", workspace}, {"playlist", playlist},
                                          {"sort", sort}, {"offset", offset}, {"source", compared % 2 ? "1" : ""}});
              ASSERT_TRUE(query);
              const std::string expected = shown(every_record(*query, collections, *jobs, dir));
              const std::string listed = shown(store->history(*query, collections));
              ASSERT_EQ(listed, expected) << fmt::format("q={} workspace={} playlist={} sort={} offset={}", q,
                                                         workspace, playlist, sort, offset);
              ++compared;
            }
          }
        }
      }
    }
  }

  std::mt19937 rng{20261227};
  fs::path dir;
  std::optional<Store> store;
};

TEST_F(ListingCompared, EveryQueryListsWhatTheRecordsGiveThroughChangesAndAReopening) {
  add(300);
  compare_all("generated");

  // Changes through the store, as the routes make them: song edits and
  // ratings, new versions, status changes, deletions.
  const std::vector<std::string> ids = store->ids();
  for (std::size_t i = 0; i < ids.size(); i += 3) {
    auto job = store->get(ids[i]);
    ASSERT_TRUE(job) << job.error().chain_text();
    switch (i % 4) {
      case 0: job->song = song_document(); break;
      case 1: job->song.set("rating", js(pick(kRatings))); break;
      case 2: job->updated = pick(kTimes); break;
      default: job->status = pick(kStatuses); break;
    }
    ASSERT_TRUE(store->save(*job, {}));
  }
  for (std::size_t i = 1; i < ids.size(); i += 7) ASSERT_TRUE(store->remove(ids[i]));
  add(40);
  compare_all("changed");

  // Checkpoint files that come and go behind the store's back.
  int touched = 0;
  for (const std::string& id : store->ids()) {
    const Job* job = store->find(id);
    if (!job->checkpoint || touched++ % 2) continue;
    const fs::path file = dir / id / *job->checkpoint;
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) {
      fs::remove(file);
    } else {
      fs::remove_all(file);
      fs::create_directories(dir / id);
      std::ofstream(file) << "back";
    }
  }
  compare_all("checkpoints");
  // A version folder replaced as a whole, another one gone (the records
  // stay what they were).
  const std::vector<Job> before = records();
  for (std::size_t i = 5, replaced = 0, removed = 0; i < before.size() && (!replaced || !removed); ++i) {
    const Job& job = before[i];
    if (!job.checkpoint || !fs::is_regular_file(dir / job.id / *job.checkpoint)) continue;
    if (!replaced++) {
      const fs::path aside = dir.string() + "-" + job.id;
      fs::rename(dir / job.id, aside);
      fs::create_directories(dir / job.id);
      fs::copy(aside, dir / job.id);
      fs::remove(dir / job.id / *job.checkpoint);
      fs::remove_all(aside);
    } else {
      removed++;
      fs::remove_all(dir / job.id);
    }
  }
  compare_all("folders", before);

  store.reset();
  auto reopened = Store::open(dir);
  ASSERT_TRUE(reopened) << reopened.error().chain_text();
  store.emplace(std::move(*reopened));
  compare_all("reopened");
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
