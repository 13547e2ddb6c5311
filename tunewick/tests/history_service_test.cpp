// The song library's listing, saved prompts and song edits over HTTP against
// the real `tunewick serve` with the real model worker. Songs are laid into
// the store before the service starts, as finished versions, so a listing of
// dozens takes no model time.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "shared/json.hpp"
#include "shared/tests/support.hpp"
#include "shared/text.hpp"
#include "tunewick/daemon/ids.hpp"
#include "tunewick/daemon/store.hpp"
#include "tunewick/tests/service_fixture.hpp"

namespace tunewick {
namespace {

using namespace test_service;
using test_support::js;
using test_support::slurp;

// Rows fill this by position and may stop after the time stamp. The stamp decides a song's place
// in the listing, so tests choose it to fix the order they expect.
struct Seed {
  std::string title;
  double updated;
  std::string options = R"({"caption":"a song","lyrics":""})";
  std::uint64_t upload_frames = 0;  // > 0: an uploaded song with this much audio
};

// A test lays its songs with seed(), then calls start(), which sets the port that page() and
// post() talk to; requests made before that have no service to reach. Seeding comes first because
// it opens the store on the service's own folder. Each test ends its service with SIGTERM and
// expects exit code 0.
class HistoryService : public Serve {
 protected:
  // The service keeps its records here too, so tests can read session.json, song.json and
  // prompts.json straight from the disk.
  fs::path versions() { return root / "library" / "versions"; }

  // Finished versions, registered the way the store keeps them; their ids in order.
  std::vector<std::string> seed(const std::vector<Seed>& songs) {
    // The store is local to this function and is destroyed on return, before a test starts the
    // service on the same folder.
    auto store = daemon::Store::open(versions());
    // The ASSERT_ macros return without a value and so cannot be used in a function that returns
    // the ids.
    EXPECT_TRUE(store) << store.error().chain_text();
    std::vector<std::string> ids;
    for (const Seed& s : songs) {
      daemon::Job job;
      // Letters only, so that a search for digits never finds an id.
      job.id = daemon::new_id();
      for (char& c : job.id) {
        // The digits 0 to 5 become a to f and 6 to 9 start again at a, so 7 gives b (7 % 6 = 1).
        // The length is unchanged.
        if (c >= '0' && c <= '9') c = static_cast<char>('a' + (c - '0') % 6);
      }
      job.status = daemon::SongStatus::complete;
      job.saved_status = daemon::SongStatus::complete;
      job.options = js(s.options);
      job.input = json::Value::object();
      job.parameter_contract = json::Value::object();
      job.updated = s.updated;
      // Dumping the title as a JSON value adds the quotes and any escapes it needs. The doubled
      // braces are how fmt writes a single one.
      job.song = js(fmt::format(R"({{"title":{},"rating":0,"workspace":"default"}})", json::Value(s.title).dump()));
      if (s.upload_frames > 0) {
        job.samples = job.saved_samples = s.upload_frames;
        // Opening a file for writing does not create its folder, so the folder has to be made
        // before the audio is written.
        fs::create_directories(versions() / job.id);
        // Each frame takes 8 bytes, so 4800 frames give 38400 zero bytes. The stream is a
        // temporary and closes at the end of this statement, so the file is complete before the
        // record is saved.
        std::ofstream(versions() / job.id / "audio.f32", std::ios::binary) << std::string(s.upload_frames * 8, '\0');
      }
      auto saved = store->save(job, {});
      EXPECT_TRUE(saved) << saved.error().chain_text();
      ids.push_back(job.id);
    }
    return ids;
  }

  // The caller owns the process. A second call overwrites the port, so after a restart page() and
  // post() reach the newer service.
  std::unique_ptr<Program> start(const std::string& name) {
    auto service = serve(name);
    port = service->announced_port();
    EXPECT_GT(port, 0) << service->output();
    return service;
  }

  // A listing page; its ids in order.
  json::Value page(const std::string& query) { return get_json(port, "/api/sessions?" + query); }
  // A reply without a sessions array gives an empty list, so the comparison reports it instead of
  // a null being read.
  static std::vector<std::string> ids_of(const json::Value& page) {
    std::vector<std::string> ids;
    if (const json::Array* sessions = page["sessions"].as_array()) {
      for (const json::Value& entry : *sessions) ids.push_back(str(entry["id"]));
    }
    return ids;
  }

  // The result is false when no response came back, so callers assert on it before they read the
  // status or body.
  httplib::Result post(const std::string& path, const std::string& body) {
    auto c = client(port);
    return c.Post(path.c_str(), body, "application/json");
  }

  int port = 0;
};

// Encoding lets spaces and Arabic letters travel in a URL.
std::string q(std::string_view text) { return "q=" + text::percent_encode(text); }

TEST_F(HistoryService, FortyFiveSongsComeInPagesOfTwentyNewestFirst) {
  std::vector<Seed> songs;
  // Each song is one second newer than the one before it, so the last one made must head the
  // listing.
  for (int n = 0; n < 45; ++n) songs.push_back({fmt::format("song {}", n), 1'700'000'000.0 + n});
  std::vector<std::string> made = seed(songs);
  auto service = start("pages");

  std::vector<std::string> listed;
  // The request names no page size; 20 is what the service gives. From offset 40 five songs remain
  // and "more" turns false. Offset 45 is exactly the end and gives an empty page, not an error.
  for (const auto& [offset, count, more] : std::vector<std::tuple<int, std::size_t, bool>>{
           {0, 20, true}, {20, 20, true}, {40, 5, false}, {45, 0, false}}) {
    SCOPED_TRACE(fmt::format("offset {}", offset));
    const json::Value reply = page(fmt::format("offset={}", offset));
    EXPECT_EQ(reply["sessions"].size(), count) << reply.dump();
    EXPECT_EQ(reply["more"], json::Value(more));
    for (const std::string& id : ids_of(reply)) listed.push_back(id);
  }
  // Comparing the joined pages with the whole library in reverse also shows that no song is
  // repeated or skipped where two pages meet.
  EXPECT_EQ(listed, std::vector<std::string>(made.rbegin(), made.rend()));

  auto c = client(port);
  // A negative offset is refused as text that is not a number, not taken as 0.
  auto refused = c.Get("/api/sessions?offset=-1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(parse(refused->body)["error"], json::Value("invalid digit found in string"));

  ::kill(service->pid(), SIGTERM);
  // SIGTERM must lead to an orderly end with code 0; on any other result the service's output is
  // printed.
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

TEST_F(HistoryService, SearchFindsArabicWithoutVowelSignsAndDigitsOfEitherScript) {
  // The first title is written with a plain alef and no vowel signs, and its seed 34 is the only
  // place where those digits occur in the searched songs' text. The stamps 100 and 200 put the
  // second song first when nothing is filtered.
  const std::vector<std::string> ids = seed({
      {"\u0627\u062d\u0645\u062f", 100, R"({"caption":"oud at dusk","lyrics":"","seed":34})"},
      {"Night drive", 200, R"({"caption":"synth","lyrics":"","seed":7})"},
  });
  auto service = start("search");

  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> found;
  };
  // The first query adds a hamza and vowel signs to the stored title, so both must fold to the
  // same letters. The next two spell 34 in the two Arabic digit sets and must find the seed. A
  // query of spaces filters nothing and lists both songs, newest first, while one that matches no
  // text lists none.
  for (const Case& c : std::vector<Case>{
           {"arabic_with_hamza_and_vowel_signs", q("\u0623\u064e\u062d\u0652\u0645\u064e\u062f"), {ids[0]}},
           {"arabic_indic_digits", q("\u0663\u0664"), {ids[0]}},
           {"extended_arabic_indic_digits", q("\u06f3\u06f4"), {ids[0]}},
           {"case_folded_title", q("NIGHT"), {ids[1]}},
           {"spaces_only", q("   "), {ids[1], ids[0]}},
           {"nothing", q("zzz"), {}},
       }) {
    SCOPED_TRACE(c.name);
    const json::Value reply = page(c.query);
    EXPECT_EQ(ids_of(reply), c.found) << reply.dump();
  }

  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

TEST_F(HistoryService, ADislikedSongComesLastInEveryOrder) {
  // The song to be disliked is the oldest, so it would lead the "oldest" order if its rating did
  // not count.
  const std::vector<std::string> ids = seed({{"first", 100}, {"second", 200}, {"third", 300}});
  auto service = start("sort");

  auto disliked = post(fmt::format("/api/sessions/{}/song", ids[0]), R"({"rating":-1})");
  ASSERT_TRUE(disliked);
  ASSERT_EQ(disliked->status, 200) << disliked->body;
  // The whole body is compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(disliked->body, fmt::format(R"({{"title":"first","rating":-1,"workspace":"default","cover":"/api/sessions/{}/cover?v=draft"}})", ids[0]));
  auto liked = post(fmt::format("/api/sessions/{}/song", ids[1]), R"({"rating":5})");
  ASSERT_TRUE(liked);
  ASSERT_EQ(liked->status, 200) << liked->body;

  struct Case {
    const char* sort;
    std::vector<std::string> order;
  };
  // With ratings -1, 5 and 0, "liked" gives 5, 0, -1. "oldest" gives the stamps 200, 300 and then
  // 100, the disliked song moved behind the newer two.
  for (const Case& c : std::vector<Case>{{"oldest", {ids[1], ids[2], ids[0]}},
                                         {"newest", {ids[2], ids[1], ids[0]}},
                                         {"liked", {ids[1], ids[2], ids[0]}}}) {
    SCOPED_TRACE(c.sort);
    EXPECT_EQ(ids_of(page(fmt::format("sort={}", c.sort))), c.order);
  }
  // An edit of the rating alone leaves the time stamp, so the order above is
  // still the order the songs were made in.
  EXPECT_EQ(page("sort=oldest")["sessions"].as_array()->at(2)["updated"], json::Value(100));

  auto c = client(port);
  // An unknown order is refused rather than replaced by the default one.
  auto refused = c.Get("/api/sessions?sort=rating");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(parse(refused->body)["error"], json::Value("Invalid history sort"));

  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

TEST_F(HistoryService, PlaylistAndWorkspaceFiltersFollowTheLibraryAndTheSongEdits) {
  const std::vector<std::string> ids = seed({{"first", 100}, {"second", 200}, {"third", 300}});
  auto service = start("filters");

  auto created = post("/api/library", R"({"action":"create_playlist","name":"evening"})");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  // No playlist existed before this request, so the first in the reply is the new one.
  const std::string playlist = str(parse(created->body)["playlists"].as_array()->at(0)["id"]);
  for (const std::string& id : {ids[2], ids[0]}) {
    auto added = post("/api/library", fmt::format(R"({{"action":"add_song","id":"{}","song":"{}"}})", playlist, id));
    ASSERT_TRUE(added);
    ASSERT_EQ(added->status, 200) << added->body;
  }
  // No workspace w1 is created beforehand; the filter below goes by the id kept in the song
  // itself.
  auto moved = post(fmt::format("/api/sessions/{}/song", ids[0]), R"({"workspace":"w1"})");
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->status, 200) << moved->body;

  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> listed;
  };
  // Filters given together must all hold: the playlist has the third and first songs, the default
  // workspace the third and second, so "both" leaves the third alone.
  for (const Case& c : std::vector<Case>{
           {"playlist_in_listing_order", "playlist=" + playlist, {ids[2], ids[0]}},
           {"workspace_of_the_edit", "workspace=w1", {ids[0]}},
           {"songs_without_a_workspace_are_in_default", "workspace=default", {ids[2], ids[1]}},
           {"both", fmt::format("playlist={}&workspace=default", playlist), {ids[2]}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(page(c.query)), c.listed);
  }
  // The search narrows the page to one song, and source=1 asks for the source object to be added
  // to its entry.
  EXPECT_EQ(page("source=1&q=second")["sessions"].as_array()->at(0)["source"].dump(), R"({"model":"brevix"})");

  auto c = client(port);
  // A playlist that does not exist is an error, so a client can tell it from one that is empty.
  auto unknown = c.Get("/api/sessions?playlist=aaaaaaaaaaaa");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(parse(unknown->body)["error"], json::Value("Unknown playlist"));

  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

TEST_F(HistoryService, SavedPromptsSurviveARestartAndABlankOneIsRefused) {
  auto service = start("prompts");
  EXPECT_EQ(get_json(port, "/api/prompts").dump(), R"({"prompts":[]})");
  // Reading the prompts must not create their file; the first save does.
  EXPECT_FALSE(fs::exists(versions() / "prompts.json"));

  // The name is null, so the prompt is named after its caption, and the spaces around the caption
  // are trimmed before it is used for either.
  auto saved = post("/api/prompts", R"({"action":"save","caption":"  warm piano at night ","lyrics":"la la","name":null})");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  const json::Value prompt = parse(saved->body);
  EXPECT_EQ(str(prompt["id"]).size(), 7u);
  EXPECT_EQ(prompt["name"], json::Value("warm piano at night"));
  EXPECT_EQ(prompt["caption"], json::Value("warm piano at night"));

  // The file's bytes are kept so that the refused save below can be shown to leave them alone.
  const std::string stored = slurp(versions() / "prompts.json");
  auto blank = post("/api/prompts", R"({"action":"save","caption":"   "})");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->status, 400);
  EXPECT_EQ(blank->body, R"({"error":"A prompt needs a description"})");
  EXPECT_EQ(slurp(versions() / "prompts.json"), stored);

  // The same caption and lyrics again: the first prompt, and still one.
  auto again = post("/api/prompts", R"({"action":"save","caption":"warm piano at night","lyrics":"la la","name":"other"})");
  ASSERT_TRUE(again);
  // The reply equals the first prompt in full, so the new name "other" is ignored. The caption
  // sent here has no outer spaces and still matches, because the first was stored trimmed.
  EXPECT_EQ(parse(again->body), prompt);
  const json::Value before = get_json(port, "/api/prompts");
  EXPECT_EQ(before["prompts"].size(), 1u) << before.dump();

  ::kill(service->pid(), SIGTERM);
  // The first service must be gone before a second one opens the same folder, so a failure here
  // stops the test.
  ASSERT_EQ(service->wait_exit(), 0) << service->output();

  auto second = start("prompts-again");
  // The list was taken from the first process, so equality shows that the prompts were read back
  // from the disk.
  EXPECT_EQ(get_json(port, "/api/prompts"), before);
  ::kill(second->pid(), SIGTERM);
  EXPECT_EQ(second->wait_exit(), 0) << second->output();
}

TEST_F(HistoryService, AnEditBeyondTheTextLimitOrOfAGeneratedSongChangesNothing) {
  const std::vector<std::string> ids = seed({
      {"take", 100, R"({"caption":"old","lyrics":"","upload":"take.wav"})", 4800},
  });
  auto service = start("edits");
  // A song the models make, with the checkpoint the worker confirms.
  ASSERT_TRUE(test_service::wait_ready(port)) << service->output();
  auto created = post("/api/sessions", R"({"caption":"made by the model","duration":8,"seed":2})");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  const std::string made = str(parse(created->body)["id"]);
  std::string status;
  // The song has to be complete before its files are read below; while it is being made they could
  // still change without an edit.
  ASSERT_TRUE(follow(port, made, status));
  ASSERT_EQ(status, "complete");

  // Both records are joined so that an edit applied in part shows up, whichever file it reached.
  auto files = [&](const std::string& id) {
    return slurp(versions() / id / "session.json") + slurp(versions() / id / "song.json");
  };
  const std::string upload_before = files(ids[0]);
  const std::string made_before = files(made);

  struct Case {
    const char* name;
    std::string id;
    std::string body;
    std::string error;
  };
  // The first text is 4000 + 97 = 4097 characters, one over the limit. Both bodies also carry a
  // title that would be acceptable alone, so the unchanged files prove that an edit is taken whole
  // or not at all.
  for (const Case& c : std::vector<Case>{
           {"one_over_the_limit", ids[0],
            fmt::format(R"({{"title":"t","caption":"{}","lyrics":"{}"}})", std::string(4000, 'x'), std::string(97, 'y')),
            "The description and lyrics must fit 4096 characters together"},
           {"caption_of_a_generated_song", made, R"({"title":"new","caption":"x"})",
            "Only an uploaded song's description and lyrics can be changed"},
       }) {
    SCOPED_TRACE(c.name);
    auto refused = post(fmt::format("/api/sessions/{}/song", c.id), c.body);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(parse(refused->body)["error"], json::Value(c.error)) << refused->body;
  }
  EXPECT_EQ(files(ids[0]), upload_before);
  EXPECT_EQ(files(made), made_before);

  // At the limit the worker confirms the upload's audio and the text is kept.
  auto accepted = post(fmt::format("/api/sessions/{}/song", ids[0]),
                       fmt::format(R"({{"caption":" {} ","lyrics":"{}"}})", std::string(4000, 'x'), std::string(96, 'y')));
  // The caption is sent with a space at each end, which makes 4002 + 96 = 4098 characters. It is
  // accepted because the limit is applied to the trimmed text, 4000 + 96 = 4096.
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->status, 200) << accepted->body;
  const json::Value record = get_json(port, fmt::format("/api/sessions/{}", ids[0]));
  EXPECT_EQ(record["options"]["caption"], json::Value(std::string(4000, 'x')));
  EXPECT_EQ(record["options"]["lyrics"], json::Value(std::string(96, 'y')));
  // The edit gave no title, so the old one stays.
  EXPECT_EQ(record["song"]["title"], json::Value("take"));

  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

// Every listing the service gives after changes made through its routes
// (a song the models make, ratings, a new title, workspaces, a playlist, an
// uploaded song's new words, a deletion) is the one written out here.
TEST_F(HistoryService, ListingsAfterEditsRatingsAndDeletionsAreTheOnesTheRecordsGive) {
  // The seeded songs are one second apart from this moment in the past, so a song made or reworded
  // during the test is newer than all of them.
  const double t = 1'700'000'000.0;
  std::vector<std::string> ids = seed({
      {"Piano night", t, R"({"caption":"piano take","lyrics":"[Verse] one","seed":10})"},
      {"Rain drive", t + 1, R"({"caption":"drive take","lyrics":"","seed":11})"},
      {"Straße", t + 2, R"({"caption":"night take","lyrics":"","seed":12})"},
      {"Loud song", t + 3, R"({"caption":"rock take","lyrics":"","seed":13})"},
      {"Take", t + 4, R"({"caption":"an upload","lyrics":"","upload":"take.wav"})", 4800},
      {"Slow piano", t + 5, R"({"caption":"slow take","lyrics":"","seed":15})"},
      {"Evening", t + 6, R"({"caption":"quiet take","lyrics":"","seed":16})"},
  });
  auto service = start("compared");
  ASSERT_TRUE(test_service::wait_ready(port)) << service->output();

  // ASSERT_ can be used because the lambda returns nothing. A failure leaves this call only, and
  // the test goes on to the next step.
  auto ok = [&](const std::string& path, const std::string& body) {
    auto reply = post(path, body);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << path << " " << body << ": " << reply->body;
  };
  auto song = [&](int n) { return fmt::format("/api/sessions/{}/song", ids[n]); };
  // A song the models make, then edits, ratings, workspaces, a playlist and a deletion.
  auto created = post("/api/sessions", R"({"caption":"piano by the model","duration":8,"seed":2})");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  const std::string made = str(parse(created->body)["id"]);
  std::string status;
  // The made song must be finished before the upload gets its new words, since the listings expect
  // the upload to be newer than it.
  ASSERT_TRUE(follow(port, made, status));
  ok("/api/library", R"({"action":"create_workspace","name":"Demos"})");
  // The library lists a new workspace last, behind those already there; the playlist below is the
  // first of its kind.
  const std::string workspace = str(get_json(port, "/api/library")["workspaces"].as_array()->back()["id"]);
  ok("/api/library", R"({"action":"create_playlist","name":"evening"})");
  const std::string playlist = str(get_json(port, "/api/library")["playlists"].as_array()->at(0)["id"]);
  // The three ratings 4, -1 and 2 put song 0 before song 5 in the "liked" order, the unrated ones
  // after them and song 3 at the end.
  ok(song(0), R"({"rating":4})");
  ok(song(3), R"({"rating":-1})");
  ok(song(5), R"({"rating":2})");
  // The new title holds both "piano" and "drive", and the song is deleted further down, so a
  // search for either word would reveal an entry left behind.
  ok(song(1), R"({"title":"renamed piano drive"})");
  for (int n : {2, 6}) ok(song(n), fmt::format(R"({{"workspace":"{}"}})", workspace));
  // The songs are added as 0, 5, 6 but listed as 6, 5, 0: a playlist selects songs and leaves
  // their order to the sort.
  for (int n : {0, 5, 6}) {
    ok("/api/library", fmt::format(R"({{"action":"add_song","id":"{}","song":"{}"}})", playlist, ids[n]));
  }
  // New words make the upload the newest song of all.
  ok(song(4), R"({"caption":"now a piano upload","lyrics":"la la"})");
  ok("/api/library", fmt::format(R"({{"action":"delete_song","id":"{}"}})", ids[1]));
  // Its songs go back to the default workspace.
  ok("/api/library", fmt::format(R"({{"action":"delete_workspace","id":"{}"}})", workspace));

  // The expected listings name the seeded songs by number and the made one as -1.
  auto named = [&](const std::vector<int>& numbers) {
    std::vector<std::string> out;
    for (int n : numbers) out.push_back(n < 0 ? made : ids[n]);
    return out;
  };
  using Params = std::map<std::string, std::string>;
  // Seven songs remain. "liked" gives the ratings 4 and 2, then the unrated songs newest first,
  // then the disliked one: 0, 5, 4, -1, 6, 2, 3. "strasse" must find the title "Straße" through
  // case folding. The deleted workspace gives an empty page, not an error, and its songs 2 and 6
  // appear under "default". Offset 20 lies beyond the end and is empty too.
  for (const auto& [params, expected] : std::vector<std::pair<Params, std::vector<int>>>{
           {{}, {4, -1, 6, 5, 2, 0, 3}},
           {{{"offset", "2"}}, {6, 5, 2, 0, 3}},
           {{{"offset", "20"}}, {}},
           {{{"sort", "oldest"}}, {0, 2, 5, 6, -1, 4, 3}},
           {{{"sort", "liked"}}, {0, 5, 4, -1, 6, 2, 3}},
           {{{"q", "piano"}}, {4, -1, 5, 0}},
           {{{"q", " PIANO "}, {"sort", "liked"}}, {0, 5, 4, -1}},
           {{{"q", "drive"}}, {}},
           {{{"q", "strasse"}, {"sort", "oldest"}}, {2}},
           {{{"workspace", "default"}}, {4, -1, 6, 5, 2, 0, 3}},
           {{{"workspace", workspace}}, {}},
           {{{"source", "1"}, {"q", "upload"}}, {4}},
           {{{"playlist", playlist}}, {6, 5, 0}},
           {{{"playlist", playlist}, {"sort", "liked"}, {"q", "piano"}}, {0, 5}}}) {
    std::string query;
    // Values are encoded because " PIANO " holds spaces. Each pair ends with an ampersand, so the
    // service also has to accept one at the end of the query.
    for (const auto& [name, value] : params) query += fmt::format("{}={}&", name, text::percent_encode(value));
    SCOPED_TRACE(query);
    const json::Value listed = page(query);
    EXPECT_EQ(ids_of(listed), named(expected)) << listed.dump();
    // Even the unfiltered listing fits in one page of twenty.
    EXPECT_EQ(listed["more"], json::Value(false));
  }
  const json::Value upload = page("source=1&q=upload")["sessions"].as_array()->at(0);
  EXPECT_EQ(upload["caption"], json::Value("now a piano upload"));
  // An uploaded song's source is marked as an upload and names no model, unlike the source of a
  // generated one.
  EXPECT_EQ(upload["source"].dump(), R"({"upload":true})");
  EXPECT_EQ(upload["workspace"], json::Value("default"));

  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

}  // namespace
}  // namespace tunewick
