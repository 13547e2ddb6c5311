// The library's documents against a real Python worker that speaks the
// protocol (the scriptable fake), with a real song store in a temporary
// folder: song folders of the older layout imported through the worker, and
// uploaded audio files stored as complete songs or leaving no folder.
#include "tunewick/daemon/library_documents.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tunewick/tests/app_fixture.hpp"

namespace tunewick::daemon {
namespace {

using app_fixture::AppTest;
using test_support::js;
using test_support::slurp;
using testing::write_file;

namespace fs = std::filesystem;

// ---- songs of the older layout ----------------------------------------------------

TEST_F(AppTest, OldSongsAreImportedOnceInPagesOf32) {
  // 33 folders of the older layout, named in id order.
  std::vector<std::string> ids;
  // Zero-padded hex keeps text order and number order the same: the first id is 31 zeros and a 1,
  // the 33rd ends in 21. The paging cursor and the store order checked below depend on that. With
  // 33 songs and pages of 32, the second page holds a single song, so going on past a full page is
  // covered too.
  for (int i = 0; i < 33; ++i) ids.push_back(fmt::format("{:032x}", i + 1));
  for (int i = 0; i < 33; ++i) {
    json::Value header = json::Value::object();
    header.set("id", ids[i]);
    header.set("options", js(R"({"caption":"old"})"));
    // The first few songs each lack or add one thing, so one import covers several defaults. Song
    // 1 has no status and must come out as failed, only song 0 has a committed sample count, and
    // song 2 has no song.json and must get an empty object.
    if (i != 1) header.set("status", "paused");
    if (i == 0) header.set("committed", 96000);
    // The file holds bare JSON text under the npz name, not a real archive, which is enough for
    // the fake worker.
    write_file(folder(ids[i]) / "state.npz", header.dump());
    if (i != 2) write_file(folder(ids[i]) / "song.json", R"({"title":"Old one","rating":4})");
  }
  // The elapsed time comes from the last event alone: 12.5 here, neither the earlier 3 nor the sum
  // 15.5. That line also has a space after the colon and no seq.
  write_file(folder(ids[0]) / "events.jsonl", "{\"seq\":1,\"elapsed\":3}\n{\"elapsed\": 12.5}\n");
  // A carriage return before the newline must not spoil the last event, which still gives 2.0.
  write_file(folder(ids[3]) / "events.jsonl", "{\"elapsed\": 2}\r\n");
  // A header whose id is not an id is passed over.
  write_file(out() / "versions" / "zz-odd" / "state.npz", R"({"id":"ZZ","options":null,"status":"paused"})");

  start();
  ASSERT_TRUE(app->documents.import()) << "first pass";
  auto pages = sent("import");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0], js(R"({"after":""})"));
  // The cursor is the last id of the full page, index 31, so the second request starts after it
  // and brings only index 32.
  EXPECT_EQ(pages[1]["after"], json::Value(ids[31]));
  EXPECT_EQ(app->store.with([](Store& s) { return s.ids(); }), ids);

  Job first = job(ids[0]);
  EXPECT_EQ(first.status.text(), "paused");
  // The live fields and their saved twins must agree straight after the import, for the status as
  // well as for the sample count.
  EXPECT_EQ(first.saved_status, SongStatus::paused);
  EXPECT_EQ(first.samples, 96000u);
  EXPECT_EQ(first.saved_samples, 96000u);
  EXPECT_EQ(first.elapsed, 12.5);
  EXPECT_EQ(first.checkpoint, "state.npz");
  EXPECT_EQ(first.attempt, "");
  EXPECT_EQ(first.capacity, 1u);
  EXPECT_EQ(first.parameter_contract, js(R"({"schema":"legacy"})"));
  EXPECT_EQ(first.input, js(R"({"caption":"old"})"));
  EXPECT_EQ(first.song, js(R"({"title":"Old one","rating":4})"));
  EXPECT_FALSE(first.admitted);
  EXPECT_FALSE(first.loaded);
  // The struct keyword is needed because stat is also the name of a function. The import takes the
  // song's update time from the state file, and the tolerance of one second allows for st_mtime
  // holding whole seconds.
  struct stat st {};
  ASSERT_EQ(::stat((folder(ids[0]) / "state.npz").c_str(), &st), 0);
  EXPECT_NEAR(first.updated, static_cast<double>(st.st_mtime), 1.0);
  EXPECT_EQ(job(ids[1]).status.text(), "failed");
  EXPECT_EQ(job(ids[1]).samples, 0u);
  EXPECT_EQ(job(ids[2]).song, json::Value::object());
  EXPECT_EQ(job(ids[3]).elapsed, 2.0);
  // Kept to compare byte for byte after the second pass, so even a rewrite with slightly different
  // content would show.
  const std::string record = slurp(folder(ids[5]) / "session.json");

  // The next pass finds them through their records and registers nothing.
  open();
  start_worker();
  ASSERT_TRUE(app->documents.import()) << "second pass";
  EXPECT_EQ(sent("import").size(), 2u);
  EXPECT_EQ(app->store.with([](Store& s) { return s.ids(); }), ids);
  EXPECT_EQ(slurp(folder(ids[5]) / "session.json"), record);
}

// An older song imported in an earlier pass whose record was damaged since
// is no older song to import again: its record stays as the user left it,
// and the import goes on with the others.
TEST_F(AppTest, AnOldSongWhoseRecordIsDamagedIsNotImportedOverIt) {
  const std::string damaged = fmt::format("{:032x}", 1);
  const std::string fresh = fmt::format("{:032x}", 2);
  for (const std::string& id : {damaged, fresh}) {
    write_file(folder(id) / "state.npz", fmt::format(R"({{"id":"{}","options":{{}},"status":"complete"}})", id));
  }
  // The record breaks off inside the status value, so it is not valid JSON, though its order 0 and
  // its id can still be made out in the text.
  const std::string cut = R"({"order":0,"id":")" + damaged + R"(","status":"compl)";
  write_file(folder(damaged) / "session.json", cut);

  start();
  ASSERT_TRUE(app->documents.import());
  EXPECT_EQ(slurp(folder(damaged) / "session.json"), cut);
  // The damaged song is left out of the store altogether, while its folder stays on disk.
  EXPECT_EQ(app->store.with([](Store& s) { return s.ids(); }), std::vector<std::string>{fresh});
  // It kept the first number; the imported one comes after it.
  EXPECT_EQ(SavedJob::parse(slurp(folder(fresh) / "session.json"))->order, 1u);
}

TEST_F(AppTest, ImportAnswerWithoutRecordsIsRefused) {
  // The answer has a null next but no list of records. That must not pass for an empty last page:
  // the whole import fails.
  start(js(R"({"import_answer":{"next":null}})"));
  auto imported = app->documents.import();
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message(), "Invalid legacy index");
}

// One older song with odd side files. Despite the type's name, some rows expect the import to
// succeed.
struct BadOldSong {
  const char* name;
  const char* song;    // song.json, nullptr for none
  const char* events;  // events.jsonl, nullptr for none
  const char* message;  // nullptr: imported
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Failures then show the row's name instead of raw bytes.
void PrintTo(const BadOldSong& c, std::ostream* os) { *os << c.name; }
class OldSong : public AppTest, public ::testing::WithParamInterface<BadOldSong> {};

TEST_P(OldSong, Import) {
  const std::string id = new_id();
  write_file(folder(id) / "state.npz", fmt::format(R"({{"id":"{}","options":{{}},"status":"complete"}})", id));
  // A null pointer leaves the file out, while an empty string writes an empty file. The two are
  // different cases.
  if (GetParam().song) write_file(folder(id) / "song.json", GetParam().song);
  if (GetParam().events) write_file(folder(id) / "events.jsonl", GetParam().events);
  start();
  auto imported = app->documents.import();
  if (!GetParam().message) {
    ASSERT_TRUE(imported) << imported.error().chain_text();
    EXPECT_EQ(job(id).status.text(), "complete");
    return;
  }
  ASSERT_FALSE(imported);
  // Only a part of the message is compared, so a row can give a fragment such as "parse" without
  // fixing the parser's full wording.
  EXPECT_NE(imported.error().message().find(GetParam().message), std::string::npos) << imported.error().message();
}

// Unreadable JSON in song.json is tolerated, but readable JSON that is not an object is refused.
// For events, an empty file or a last line without elapsed is fine, while a last line cut short
// fails the import even though the line before it is whole. The row names become part of the test
// names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, OldSong,
    ::testing::Values(BadOldSong{"song_not_an_object", "[1,2]", nullptr, "Invalid old song"},
                      BadOldSong{"song_not_json", "{oops", nullptr, nullptr},
                      BadOldSong{"empty_events", "{}", "", nullptr},
                      BadOldSong{"last_event_not_json", "{}", "{\"elapsed\":1}\n{\"elap", "parse"},
                      BadOldSong{"last_event_without_elapsed", "{}", "{\"seq\":4}\n", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- uploads ------------------------------------------------------------------

struct UploadCase {
  const char* name;
  // JSON settings for the fake worker; "{}" leaves its normal behaviour alone.
  const char* script;
  std::string workspace;
  std::string error;  // "" when the upload is stored
  // Read only in rows that succeed, since the test returns early after an expected error.
  std::string stored_workspace = "";
};
void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }

class Upload : public AppTest, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(Upload, StoresACompleteSongOrLeavesNoFolder) {
  const UploadCase& c = GetParam();
  start(js(c.script));
  // Eighty bytes for ten frames makes eight bytes a frame. The count 10 comes back below as the
  // end of the audio event, the samples of the status event and the saved samples.
  const std::string bytes(80, '\0');  // ten frames for the fake worker
  auto song = app->documents.upload("take.wav", c.workspace, bytes);
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(out() / "versions")) {
    if (entry.is_directory()) folders.push_back(entry.path().filename().string());
  }
  // Disk and store are both looked at, before the outcome is known, because a failed upload must
  // leave a trace in neither and a stored one exactly one entry in each.
  const std::vector<std::string> ids = app->store.with([](Store& s) { return s.ids(); });

  if (!c.error.empty()) {
    ASSERT_FALSE(song) << song->dump();
    EXPECT_EQ(song.error().message(), c.error);
    EXPECT_EQ(folders, std::vector<std::string>{});
    EXPECT_TRUE(ids.empty());
    return;
  }
  ASSERT_TRUE(song) << song.error().chain_text();
  const std::string id = *(*song)["id"].as_string();
  EXPECT_EQ(folders, std::vector<std::string>{id});
  EXPECT_EQ(ids, std::vector<std::string>{id});
  // The worker is told only the id and the file name; the workspace is not part of the request.
  // Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(sent("upload").front().dump(), fmt::format(R"({{"id":"{}","name":"take.wav"}})", id));
  EXPECT_EQ((*song)["status"], json::Value("complete"));
  EXPECT_EQ((*song)["song"]["workspace"], json::Value(c.stored_workspace));
  EXPECT_FALSE(fs::exists(folder(id) / "upload"));
  // The worker gave no title: the song document says so.
  EXPECT_EQ(slurp(folder(id) / "song.json"),
            fmt::format(R"({{"title":null,"rating":0,"workspace":"{}"}})", c.stored_workspace) + "\n");
  const std::vector<json::Value> log = events(id);
  ASSERT_EQ(log.size(), 2u);
  // The audio event has to come before the status event, with seq running from 1, so the log never
  // reports a complete song ahead of its audio.
  EXPECT_EQ(log[0].dump(), fmt::format(R"({{"event":"audio","start":0,"end":10,"sample_rate":48000,"retained":true,)"
                                       R"("id":"{}","seq":1,"elapsed":0.0}})",
                                       id));
  EXPECT_EQ(log[1].dump(),
            fmt::format(R"({{"event":"status","status":"complete","samples":10,"id":"{}","seq":2,"elapsed":0.0}})", id));
  // Reading the record back from disk shows that the song was saved in a form the parser accepts,
  // not merely held in memory.
  auto record = SavedJob::parse(slurp(folder(id) / "session.json"));
  ASSERT_TRUE(record) << record.error().chain_text();
  EXPECT_EQ(record->job.parameter_contract.dump(), R"({"schema":"upload"})");
  EXPECT_EQ(record->job.input.dump(), R"({"upload":"take.wav"})");
  EXPECT_EQ(record->job.saved_samples, 10u);
}

// An empty workspace is stored as "default", any other name as given. A length of 1.5 or -3 gets
// the same error as no length at all, and in these rows the worker has already answered, so the
// folder must be gone even after that late failure.
INSTANTIATE_TEST_SUITE_P(
    Table, Upload,
    ::testing::Values(
        UploadCase{"stored_in_default", "{}", "", "", "default"},
        UploadCase{"workspace_kept_as_given", "{}", "Jazz nights", "", "Jazz nights"},
        UploadCase{"worker_refuses_the_file", R"({"refuse":{"upload":"The file could not be read as audio"}})", "",
                   "The file could not be read as audio"},
        UploadCase{"no_audio_length", R"({"upload_answer":{"options":{},"title":"x"}})", "", "Missing audio length"},
        UploadCase{"fractional_audio_length", R"({"upload_answer":{"options":{},"samples":1.5}})", "",
                   "Missing audio length"},
        UploadCase{"negative_audio_length", R"({"upload_answer":{"options":{},"samples":-3}})", "",
                   "Missing audio length"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tunewick::daemon
