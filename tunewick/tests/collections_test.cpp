// Workspaces, playlists and song deletion: the library document's actions
// applied to a real song store in a temporary folder.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/atomic_file.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/daemon/ids.hpp"
#include "tunewick/daemon/library.hpp"
#include "tunewick/daemon/store.hpp"

namespace tunewick::daemon::library {
namespace {

namespace fs = std::filesystem;
using test_support::js;
using test_support::slurp;

// Applies library actions to a real Store and checks both the document handed back and what is
// left on disk. Three tables cover edits of the document, deletion of a workspace and deletion of
// a song. A table case saves its songs first, puts library.json beside their folders if it needs
// one, and then calls apply_collections with the store, the document, the request and the ids of
// busy songs. A refused action has to leave the songs and library.json as they were, while an
// accepted one has to store the same document it returns.
const std::string kSongA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kSongB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kSongC = "cccccccccccccccccccccccccccccccc";

// A store folder that goes away with the test.
class Folder {
 public:
  // Only forms the path and creates nothing; the random part keeps tests that run side by side out
  // of each other's files.
  Folder() : root_(fs::temp_directory_path() / ("collections-" + random_hex32())) {}
  // Removes the root rather than versions alone, because library.json's neighbours, such as
  // cover-sources in the song deletion test, lie outside the song folders.
  ~Folder() { fs::remove_all(root_); }
  fs::path versions() const { return root_ / "versions"; }
  fs::path library() const { return versions() / "library.json"; }

 private:
  fs::path root_;
};

// Fills in a Job by hand, so a case can store a song in any status without running it. A null
// workspace leaves the key out of the song, which the workspace test reads back as "(none)".
Job song(const std::string& id, const std::string& status, json::Value workspace, bool admitted = false) {
  Job job;
  job.id = id;
  job.status = SongStatus::read(status);
  job.saved_status = job.status;
  job.options = js(R"({"caption":"rain"})");
  job.song = json::Value::object();
  job.song.set("title", "rain");
  if (!workspace.is_null()) job.song.set("workspace", std::move(workspace));
  job.admitted = admitted;
  job.capacity = 1;
  return job;
}

// New workspace and playlist ids are random: each 12-digit one reads "NEW".
json::Value without_new_ids(json::Value document) {
  // Edits its own copy of the document, so the caller still has the real ids to compare with the
  // file.
  for (const char* list : {"workspaces", "playlists"}) {
    json::Value* items = document.find(list);
    // Passes over a list that is missing or is no array, as "playlists" is in kBadPlaylists.
    if (!items || !items->as_array()) continue;
    for (json::Value& item : *items->as_array()) {
      const std::string* id = item["id"].as_string();
      // Twenty zeros bring the 12 characters to 32, the length of a song id, so that valid_id can
      // judge them. Ids written in the tables, such as "default" or "p1", fail the length test and
      // stay readable.
      if (id && id->size() == 12 && valid_id(*id + std::string(20, '0'))) item.set("id", "NEW");
    }
  }
  return document;
}

// ---- one action on a stored document ----------------------------------------

struct ActionCase {
  // Becomes part of the GoogleTest name through the lambda at the end of the table, so it must be
  // unique there and use only letters, digits and underscores.
  const char* name;
  std::optional<std::string> stored;  // library.json; none: no file
  std::string request;
  std::string expected;  // the document after the action, or the error's message
  // Chooses how expected is read: as JSON when false, as the exact error message when true.
  bool fails = false;
};
// GoogleTest finds this by argument-dependent lookup and shows the name in its reports instead of
// the raw bytes of the struct.
void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

// Playlist p1 holds "x" twice, so adding and removing must deal with duplicates, and one playlist
// has the id "default", so that its deletion can be tried.
const char* kTwoPlaylists =
    R"({"workspaces":[{"id":"default","name":""},{"id":"w1","name":"Rock"}],)"
    R"("playlists":[{"id":"p1","name":"Fav","songs":["x","y","x"]},{"id":"default","name":"All","songs":[]}]})";
// Here "playlists" is an object instead of an array; the workspaces are well formed, which lets
// the table show that workspace actions still work.
const char* kBadPlaylists = R"({"workspaces":[{"id":"default","name":""}],"playlists":{"id":"p1"}})";

class Action : public ::testing::TestWithParam<ActionCase> {};

TEST_P(Action, ChangesTheDocumentOrNothing) {
  const ActionCase& c = GetParam();
  Folder folder;
  auto store = Store::open(folder.versions());
  ASSERT_TRUE(store) << store.error().chain_text();
  // Gives the store one finished song, so that a refused action has a session file to leave in
  // place; the refused delete_song case names this very song.
  ASSERT_TRUE(store->save(song(kSongA, "complete", nullptr), {}));
  if (c.stored) {
    ASSERT_TRUE(write_atomic(folder.library(), *c.stored));
  }
  // Without a library.json the document comes from default_collections, which is why a first
  // create_workspace is expected to store the "default" workspace along with the new one.
  auto document = store->document("library", default_collections());
  ASSERT_TRUE(document) << document.error().chain_text();

  auto after = apply_collections(*store, *document, js(c.request), {});
  if (c.fails) {
    ASSERT_FALSE(after) << after->dump();
    EXPECT_EQ(after.error().message(), c.expected);
    EXPECT_TRUE(fs::exists(folder.versions() / kSongA / "session.json"));
    if (c.stored) {
      // Compares bytes, not parsed JSON, so even a rewrite with equal content but other spacing
      // would fail.
      EXPECT_EQ(slurp(folder.library()), *c.stored);
    } else {
      // A refused action must not write the default document either.
      EXPECT_FALSE(fs::exists(folder.library()));
    }
    return;
  }
  ASSERT_TRUE(after) << after.error().chain_text();
  // The expected text is parsed and dumped again, so its spacing in the table does not matter.
  EXPECT_EQ(without_new_ids(*after).dump(), js(c.expected).dump());
  // What was answered is what is stored.
  EXPECT_EQ(js(slurp(folder.library())).dump(), after->dump());
}

// With p1 holding x, y, x, add_song "x" drops both old entries and appends one, giving y, x, while
// remove_song "x" leaves y alone. A missing "song" or a missing "name" in a rename counts as null,
// but creating without a name is an error. The error also tells how far a request got:
// "move_playlist" has a known kind and fails as an unknown collection action, while "create_song"
// and "create" fail earlier as unknown library actions.
INSTANTIATE_TEST_SUITE_P(
    Table, Action,
    ::testing::Values(
        ActionCase{"first_action_stores_the_default_workspace_too", std::nullopt,
                   R"({"action":"create_workspace","name":"Jazz"})",
                   R"({"workspaces":[{"id":"default","name":""},{"id":"NEW","name":"Jazz"}],"playlists":[]})"},
        ActionCase{"create_playlist_gets_an_empty_song_list", std::nullopt,
                   R"({"action":"create_playlist","name":{"any":[1.50]}})",
                   R"({"workspaces":[{"id":"default","name":""}],)"
                   R"("playlists":[{"id":"NEW","name":{"any":[1.50]},"songs":[]}]})"},
        ActionCase{"a_null_name_is_a_name", std::nullopt, R"({"action":"create_workspace","name":null})",
                   R"({"workspaces":[{"id":"default","name":""},{"id":"NEW","name":null}],"playlists":[]})"},
        ActionCase{"create_without_a_name", std::nullopt, R"({"action":"create_playlist"})", "'name'", true},
        ActionCase{"rename_without_a_name_sets_null", kTwoPlaylists, R"({"action":"rename_playlist","id":"p1"})",
                   R"({"workspaces":[{"id":"default","name":""},{"id":"w1","name":"Rock"}],)"
                   R"("playlists":[{"id":"p1","name":null,"songs":["x","y","x"]},)"
                   R"({"id":"default","name":"All","songs":[]}]})"},
        ActionCase{"rename_of_an_unknown_id", kTwoPlaylists, R"({"action":"rename_workspace","id":"p1","name":"x"})",
                   "Unknown collection", true},
        ActionCase{"an_id_of_the_wrong_form_names_no_workspace", kTwoPlaylists,
                   R"({"action":"rename_workspace","id":"../../etc","name":"x"})", "Unknown collection", true},
        ActionCase{"an_id_of_the_wrong_type_names_no_playlist", kTwoPlaylists,
                   R"({"action":"add_song","id":["p1"],"song":"z"})", "Unknown playlist", true},
        ActionCase{"delete_keeps_default", kTwoPlaylists, R"({"action":"delete_playlist","id":"default"})",
                   kTwoPlaylists},
        ActionCase{"delete_of_an_unknown_id_is_no_error", kTwoPlaylists, R"({"action":"delete_playlist","id":"zz"})",
                   kTwoPlaylists},
        ActionCase{"delete_playlist", kTwoPlaylists, R"({"action":"delete_playlist","id":"p1"})",
                   R"({"workspaces":[{"id":"default","name":""},{"id":"w1","name":"Rock"}],)"
                   R"("playlists":[{"id":"default","name":"All","songs":[]}]})"},
        ActionCase{"add_song_again_moves_it_last_once", kTwoPlaylists,
                   R"({"action":"add_song","id":"p1","song":"x"})",
                   R"({"workspaces":[{"id":"default","name":""},{"id":"w1","name":"Rock"}],)"
                   R"("playlists":[{"id":"p1","name":"Fav","songs":["y","x"]},)"
                   R"({"id":"default","name":"All","songs":[]}]})"},
        ActionCase{"add_song_without_song_appends_null", kTwoPlaylists, R"({"action":"add_song","id":"default"})",
                   R"({"workspaces":[{"id":"default","name":""},{"id":"w1","name":"Rock"}],)"
                   R"("playlists":[{"id":"p1","name":"Fav","songs":["x","y","x"]},)"
                   R"({"id":"default","name":"All","songs":[null]}]})"},
        ActionCase{"remove_song_removes_every_entry", kTwoPlaylists,
                   R"({"action":"remove_song","id":"p1","song":"x"})",
                   R"({"workspaces":[{"id":"default","name":""},{"id":"w1","name":"Rock"}],)"
                   R"("playlists":[{"id":"p1","name":"Fav","songs":["y"]},)"
                   R"({"id":"default","name":"All","songs":[]}]})"},
        ActionCase{"playlist_songs_not_a_list", R"({"workspaces":[],"playlists":[{"id":"p1","songs":"x"}]})",
                   R"({"action":"add_song","id":"p1","song":"x"})", "Invalid playlist", true},
        ActionCase{"bad_playlists_refuse_song_actions", kBadPlaylists, R"({"action":"remove_song","id":"p1"})",
                   "Invalid playlists", true},
        ActionCase{"bad_playlists_refuse_song_deletion", kBadPlaylists,
                   R"({"action":"delete_song","id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", "Invalid playlists", true},
        ActionCase{"bad_playlists_refuse_playlist_actions", kBadPlaylists,
                   R"({"action":"create_playlist","name":"x"})", "Invalid collections", true},
        ActionCase{"bad_playlists_leave_workspaces_working", kBadPlaylists,
                   R"({"action":"rename_workspace","id":"default","name":"Home"})",
                   R"({"workspaces":[{"id":"default","name":"Home"}],"playlists":{"id":"p1"}})"},
        ActionCase{"unknown_verb_of_a_known_kind", kTwoPlaylists, R"({"action":"move_playlist","id":"p1"})",
                   "Unknown collection action", true},
        ActionCase{"no_underscore", kTwoPlaylists, R"({"action":"create","name":"x"})", "Unknown library action",
                   true},
        ActionCase{"unknown_kind", kTwoPlaylists, R"({"action":"create_song","name":"x"})",
                   "Unknown library action", true},
        ActionCase{"action_not_a_text", kTwoPlaylists, R"({"action":7})", "Unknown library action", true},
        ActionCase{"request_not_an_object", kTwoPlaylists, R"(["create_workspace"])", "Unknown library action",
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- workspace deletion moves its songs home -------------------------------

struct MoveCase {
  const char* name;
  std::string request;
  // The entry is "(none)" for a song whose workspace reads as null.
  std::vector<std::string> workspaces_after;  // of songs A, B, C
  // Each id is followed by a space, so the text ends in one, as in "default w1 ".
  std::string listed_after;                    // the document's workspace ids
};
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class WorkspaceDeletion : public ::testing::TestWithParam<MoveCase> {};

TEST_P(WorkspaceDeletion, MovesItsSongsToDefault) {
  const MoveCase& c = GetParam();
  Folder folder;
  auto store = Store::open(folder.versions());
  ASSERT_TRUE(store) << store.error().chain_text();
  ASSERT_TRUE(store->save(song(kSongA, "complete", "w1"), {}));
  // This song's workspace, w2, is absent from the stored document below, and the song is still
  // running; deleting w2 must move it all the same.
  ASSERT_TRUE(store->save(song(kSongB, "running", "w2"), {}));
  ASSERT_TRUE(store->save(song(kSongC, "failed", nullptr), {}));
  const std::string stored = R"({"workspaces":[{"id":"default","name":""},{"id":"w1","name":"a"}],"playlists":[]})";
  ASSERT_TRUE(write_atomic(folder.library(), stored));

  // The busy list is empty, so nothing but the request and the songs' own workspace values decides
  // what moves.
  auto after = apply_collections(*store, js(stored), js(c.request), {});
  ASSERT_TRUE(after) << after.error().chain_text();
  std::string listed;
  for (const json::Value& item : *(*after)["workspaces"].as_array()) listed += *item["id"].as_string() + " ";
  EXPECT_EQ(listed, c.listed_after);

  // Read back from disk, as the next service pass would.
  auto reopened = Store::open(folder.versions());
  // A second Store on the same folder shows that the move reached the session files and not just
  // the first store's memory.
  ASSERT_TRUE(reopened) << reopened.error().chain_text();
  std::vector<std::string> workspaces;
  for (const std::string& id : {kSongA, kSongB, kSongC}) {
    auto job = reopened->get(id);
    ASSERT_TRUE(job) << job.error().chain_text();
    const json::Value& workspace = job->song["workspace"];
    workspaces.push_back(workspace.is_null() ? "(none)" : *workspace.as_string());
  }
  EXPECT_EQ(workspaces, c.workspaces_after);
}

// Songs A, B and C start in w1, w2 and none. Deleting w1 moves A and drops the list entry;
// deleting w2 moves B and leaves the list alone, since w2 was not in it; deleting "default"
// changes neither. C keeps having no workspace in all three cases.
INSTANTIATE_TEST_SUITE_P(
    Table, WorkspaceDeletion,
    ::testing::Values(
        MoveCase{"listed_workspace", R"({"action":"delete_workspace","id":"w1"})",
                 {"default", "w2", "(none)"}, "default "},
        MoveCase{"unlisted_workspace_still_moves_songs", R"({"action":"delete_workspace","id":"w2"})",
                 {"w1", "default", "(none)"}, "default w1 "},
        MoveCase{"default_moves_nothing", R"({"action":"delete_workspace","id":"default"})",
                 {"w1", "w2", "(none)"}, "default w1 "}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- song deletion -------------------------------------------------------------

struct DeleteCase {
  const char* name;
  std::string status;
  // Copied into the job; for a queued song it decides between deletion and refusal.
  bool admitted;
  // Puts song A in the busy list given to apply_collections, whatever its status.
  bool in_group;
  // When false, the action must fail and every trace of the song must remain.
  bool deleted;
};
void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

class SongDeletion : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(SongDeletion, OnlyASongAtRestLeaves) {
  const DeleteCase& c = GetParam();
  Folder folder;
  auto store = Store::open(folder.versions());
  ASSERT_TRUE(store) << store.error().chain_text();
  ASSERT_TRUE(store->save(song(kSongA, c.status, "w1", c.admitted), {}));
  ASSERT_TRUE(store->save(song(kSongB, "complete", nullptr), {}));
  // This folder lies beside versions, not in the song's own folder, so deletion has to remove it
  // as a separate step. It is made here so that its absence afterwards means something.
  const fs::path sources = folder.versions().parent_path() / "cover-sources" / kSongA;
  fs::create_directories(sources);
  // Song A stands twice in p1, next to song B and the number 7: deletion must take out both
  // entries and keep an entry that is not a text. Doubled braces are fmt's way to write a single
  // one, and {0} is used twice for the same id.
  const std::string stored = fmt::format(R"({{"workspaces":[],"playlists":[{{"id":"p1","songs":["{0}","{1}",7,"{0}"]}},)"
                                         R"({{"id":"p2","songs":[]}}]}})",
                                         kSongA, kSongB);
  ASSERT_TRUE(write_atomic(folder.library(), stored));

  // Song B is busy in every case, so the successful ones also show that another busy song does not
  // hold up the deletion.
  std::vector<std::string> busy = {kSongB};
  if (c.in_group) busy.push_back(kSongA);
  auto after = apply_collections(*store, js(stored), js(fmt::format(R"({{"action":"delete_song","id":"{}"}})", kSongA)),
                                 busy);
  if (!c.deleted) {
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "Wait until the song has finished");
    EXPECT_EQ(slurp(folder.library()), stored);
    // The song must still be known to the open store as well as on disk, so the refusal has to
    // come before any removal.
    EXPECT_TRUE(store->get(kSongA));
    EXPECT_TRUE(fs::exists(folder.versions() / kSongA / "session.json"));
    EXPECT_TRUE(fs::exists(sources));
    return;
  }
  ASSERT_TRUE(after) << after.error().chain_text();
  const std::string expected =
      fmt::format(R"({{"workspaces":[],"playlists":[{{"id":"p1","songs":["{}",7]}},{{"id":"p2","songs":[]}}]}})", kSongB);
  EXPECT_EQ(after->dump(), expected);
  // The file is parsed and dumped before the comparison, so only its content counts, not its
  // layout.
  EXPECT_EQ(js(slurp(folder.library())).dump(), expected);
  EXPECT_FALSE(store->get(kSongA));
  EXPECT_FALSE(fs::exists(folder.versions() / kSongA));
  EXPECT_FALSE(fs::exists(sources));
  EXPECT_EQ(store->ids(), std::vector<std::string>{kSongB});
}

// Two pairs of rows differ in one field only: the queued ones in admitted, the paused ones in
// in_group. Each pair shows that this field alone turns a deletion into a refusal.
INSTANTIATE_TEST_SUITE_P(Table, SongDeletion,
                         ::testing::Values(DeleteCase{"complete", "complete", false, false, true},
                                           DeleteCase{"failed", "failed", false, false, true},
                                           DeleteCase{"paused", "paused", false, false, true},
                                           DeleteCase{"stopped", "stopped", false, false, true},
                                           DeleteCase{"queued_from_an_earlier_pass", "queued", false, false, true},
                                           DeleteCase{"queued_and_admitted", "queued", true, false, false},
                                           DeleteCase{"dispatching", "dispatching", true, false, false},
                                           DeleteCase{"preparing", "preparing", true, false, false},
                                           DeleteCase{"running", "running", true, false, false},
                                           DeleteCase{"pausing", "pausing", true, false, false},
                                           DeleteCase{"paused_but_in_the_worker_group", "paused", false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Joined to the versions folder, "../versions" would lead back to that folder itself, so the test
// checks at the end that it still exists. The second id is a number, and it must give the same
// kind of error.
TEST(SongDeletion, AnUnknownOrMalformedIdIsNoSong) {
  Folder folder;
  auto store = Store::open(folder.versions());
  ASSERT_TRUE(store) << store.error().chain_text();
  for (const char* request : {R"({"action":"delete_song","id":"../versions"})", R"({"action":"delete_song","id":5})"}) {
    auto after = apply_collections(*store, default_collections(), js(request), {});
    ASSERT_FALSE(after) << request;
    // Calling rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(after.error().message().rfind("No song ", 0), 0u) << after.error().message();
  }
  EXPECT_TRUE(fs::exists(folder.versions()));
  // The default document passed in must not be stored when the action fails.
  EXPECT_FALSE(fs::exists(folder.library()));
}

}  // namespace
}  // namespace tunewick::daemon::library
