// The song store on disk: loading, saving, which execution facts the store
// accepts and what it writes of them, recovery and deletion, with real files
// and a real writer process killed at random. The record itself is tested in
// job_record_test.cpp, its public form in public_form_test.cpp, the event
// logs the store writes in event_log_test.cpp.
#include "tunewick/daemon/store.hpp"

#include <signal.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/atomic_file.hpp"
#include "shared/command.hpp"
#include "shared/tests/runtime_support.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/tests/fact_support.hpp"
#include "tunewick/tests/record_support.hpp"
#include "tunewick/tests/store_support.hpp"

namespace tunewick::daemon {
namespace {

using namespace fact_support;
using namespace store_support;
using test_support::js;
using test_support::slurp;
using testing::write_file;

using record_support::without;

// ---- the store on disk --------------------------------------------------------

namespace fs = std::filesystem;

// A member of the session.json on disk as its JSON text, read as plain JSON
// so that what a test expects of the file comes from the test, not from the
// code that writes it.
std::string stored_field(const fs::path& session, std::string_view key) { return js(slurp(session))[key].dump(); }

TEST(StoreOpen, MissingFolderIsCreatedEmpty) {
  Folder folder;
  Store store = open_store(folder.path() / "a" / "versions");
  EXPECT_TRUE(fs::is_directory(folder.path() / "a" / "versions"));
  EXPECT_TRUE(store.ids().empty());
  EXPECT_EQ(store.next_order(), 0u);
}

TEST(StoreOpen, ListsVersionsByCreationOrderAndNumbersTheNextOne) {
  Folder folder;
  const std::vector<std::pair<std::string, std::uint64_t>> made = {
      {"00000000000000000000000000000000", 0}, {"55555555555555555555555555555555", 5},
      {"22222222222222222222222222222222", 2}};
  for (const auto& [id, order] : made) {
    write_file(folder.versions() / id / "session.json", SavedJob{.job = new_job(id), .order = order}.line());
  }
  // Things beside the version folders that are not versions.
  write_file(folder.versions() / "library.json", "{}\n");
  write_file(folder.versions() / "stray", "x");
  fs::create_directories(folder.versions() / "empty-folder");
  write_file(folder.versions() / made[0].first / ("session." + random_hex32() + ".tmp"), "{");

  Store store = open_store(folder.versions());
  EXPECT_EQ(store.ids(), (std::vector<std::string>{made[0].first, made[2].first, made[1].first}));
  EXPECT_EQ(store.next_order(), 6u);

  const std::string fresh = "66666666666666666666666666666666";
  ASSERT_TRUE(store.save(new_job(fresh), {}));
  EXPECT_EQ(store.ids().back(), fresh);
  EXPECT_EQ(SavedJob::parse(slurp(folder.versions() / fresh / "session.json"))->order, 6u);
  EXPECT_EQ(slurp(folder.versions() / fresh / "song.json"), "{}\n");
  EXPECT_FALSE(fs::exists(folder.versions() / fresh / "events.jsonl"));

  Store again = open_store(folder.versions());
  EXPECT_EQ(again.ids(), (std::vector<std::string>{made[0].first, made[2].first, made[1].first, fresh}));
  EXPECT_EQ(again.next_order(), 7u);
}

// Every file of a folder by name, with its bytes.
std::map<std::string, std::string> files_of(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) files[entry.path().filename().string()] = slurp(entry.path());
  return files;
}

struct BrokenStore {
  const char* name;
  const char* folder_name;  // the version folder's name
  std::string session;      // its session.json
  std::optional<std::string> song;  // its song.json, if any
  std::string error;        // the start of the error; @P is the store folder
  std::uint64_t next_order;  // beside a good version of order 0
};
void PrintTo(const BrokenStore& c, std::ostream* os) { *os << c.name; }
class StoreOpenDamage : public ::testing::TestWithParam<BrokenStore> {};

// One damaged version among good ones is left out and named, with the file
// and its error, while the others open; its files stay byte for byte, the
// store refuses to write them, and the next creation number stays above the
// damaged record's own whenever its head still tells it.
TEST_P(StoreOpenDamage, IsLeftOutAndNamedAndKeptAsItIs) {
  Folder folder;
  const BrokenStore& c = GetParam();
  const std::string good = "11111111111111111111111111111111";
  write_file(folder.versions() / good / "session.json", SavedJob{.job = new_job(good), .order = 0}.line());
  const fs::path damaged = folder.versions() / c.folder_name;
  write_file(damaged / "session.json", c.session);
  if (c.song) write_file(damaged / "song.json", *c.song);
  write_file(damaged / "events.jsonl", line(1));
  const auto before = files_of(damaged);

  auto store = Store::open(folder.versions());
  ASSERT_TRUE(store) << store.error().chain_text();
  EXPECT_EQ(store->ids(), std::vector<std::string>{good});
  ASSERT_EQ(store->damaged().size(), 1u);
  EXPECT_EQ(store->damaged()[0].folder, damaged);
  std::string expected = c.error;
  expected.replace(expected.find("@P"), 2, folder.versions().string());
  const std::string error = store->damaged()[0].error.chain_text();
  EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
  EXPECT_EQ(store->next_order(), c.next_order);

  EXPECT_TRUE(store->left_out(c.folder_name));
  EXPECT_FALSE(store->left_out(good));
  EXPECT_EQ(store->get(c.folder_name).error().message(), "No song " + std::string(c.folder_name));
  Job over = new_job(c.folder_name);
  for (Status written : {store->save(over, {event("x")}), store->register_job(over)}) {
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(),
              fmt::format("Song {} is left out of the library as damaged; its files stay as they are", c.folder_name));
  }
  EXPECT_TRUE(store->remove_leftovers());
  EXPECT_EQ(files_of(damaged), before);
}

const std::string kUploadedCover = R"({"cover_upload":"cover-upload.png","cover_version":)";

INSTANTIATE_TEST_SUITE_P(
    Table, StoreOpenDamage,
    ::testing::Values(
        BrokenStore{"not_json", kId.c_str(), "{\"order\":1,", std::nullopt,
                    "Cannot read @P/" + kId + "/session.json: ", 2},
        BrokenStore{"cut_in_half", kId.c_str(), record_support::kRecord.substr(0, record_support::kRecord.size() / 2),
                    std::nullopt, "Cannot read @P/" + kId + "/session.json: ", 8},
        // Cut inside its digits, the number might have been 120 or 1200.
        BrokenStore{"cut_inside_the_order", kId.c_str(), "{\"order\":12", std::nullopt,
                    "Cannot read @P/" + kId + "/session.json: ", 1},
        BrokenStore{"pretty_printed_and_cut", kId.c_str(), "{\n  \"order\" : 41 ,\n  \"id\": \"01", std::nullopt,
                    "Cannot read @P/" + kId + "/session.json: ", 42},
        BrokenStore{"empty_file", kId.c_str(), "", std::nullopt, "Cannot read @P/" + kId + "/session.json: ", 1},
        BrokenStore{"no_order", kId.c_str(), without("order"), std::nullopt,
                    "Cannot read @P/" + kId + "/session.json: Missing creation order", 1},
        BrokenStore{"missing_field", kId.c_str(), without("engine_seq"), std::nullopt,
                    "Cannot read @P/" + kId + "/session.json: missing field `engine_seq`", 8},
        BrokenStore{"other_folder", "99999999999999999999999999999999", kGood, std::nullopt,
                    "Session ID does not match @P/99999999999999999999999999999999/session.json", 2},
        BrokenStore{"broken_song", kId.c_str(), kGood, "{\"title\":", "Cannot read @P/" + kId + "/song.json: ", 2},
        BrokenStore{"cover_version_1e20", kId.c_str(), kGood, kUploadedCover + "1e20}",
                    "Cannot read @P/" + kId +
                        "/song.json: field `cover_version` is not a count of cover uploads: 1e20",
                    2},
        BrokenStore{"cover_version_2_to_the_64", kId.c_str(), kGood,
                    kUploadedCover + "18446744073709551616}",
                    "Cannot read @P/" + kId +
                        "/song.json: field `cover_version` is not a count of cover uploads: 18446744073709551616",
                    2}),
    [](const auto& info) { return std::string(info.param.name); });

// A damaged version is listed again, at its own place, once its file is
// mended; a version made meanwhile keeps the number after it.
TEST(StoreOpen, AMendedRecordIsListedAgainAtTheNextOpen) {
  Folder folder;
  const std::string first = "11111111111111111111111111111111";
  write_file(folder.versions() / first / "session.json", SavedJob{.job = new_job(first), .order = 0}.line());
  const std::string whole = SavedJob{.job = new_job(), .order = 5}.line();
  write_file(folder.versions() / kId / "session.json", whole.substr(0, whole.size() / 2));

  const std::string made = "66666666666666666666666666666666";
  {
    Store store = open_store(folder.versions());
    ASSERT_EQ(store.damaged().size(), 1u);
    ASSERT_TRUE(store.save(new_job(made), {}));
  }
  EXPECT_EQ(SavedJob::parse(slurp(folder.versions() / made / "session.json"))->order, 6u);

  write_file(folder.versions() / kId / "session.json", whole);
  Store store = open_store(folder.versions());
  EXPECT_TRUE(store.damaged().empty());
  EXPECT_EQ(store.ids(), (std::vector<std::string>{first, kId, made}));
  EXPECT_EQ(store.next_order(), 7u);
}

// A process that has run out of descriptors cannot tell a damaged record
// from a good one: the open fails rather than leave every version out.
TEST(StoreOpen, RunningOutOfDescriptorsFailsTheOpenInsteadOfLeavingVersionsOut) {
  Folder folder;
  write_file(folder.versions() / kId / "session.json", kGood);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor goes to the folder's listing, which stays
  // open while the records are read; none is left for a record.
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit few = saved;
  few.rlim_cur = static_cast<rlim_t>(lowest) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  auto store = Store::open(folder.versions());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().system_code(), EMFILE) << store.error().chain_text();

  auto again = Store::open(folder.versions());
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_EQ(again->ids(), std::vector<std::string>{kId});
}

TEST(StoreOpen, SongDocumentIsLoadedAsStored) {
  Folder folder;
  write_file(folder.versions() / kId / "session.json", kGood);
  write_file(folder.versions() / kId / "song.json", R"({"title":"Glass","rating":4.50})");
  Store store = open_store(folder.versions());
  EXPECT_EQ(store.get(kId)->song.dump(), R"({"title":"Glass","rating":4.50})");
}

// ---- saving -------------------------------------------------------------------

TEST(StoreSave, UnchangedSongDocumentIsNotRewritten) {
  Folder folder;
  Store store = open_store(folder.versions());
  Job job = new_job();
  job.song = js(R"({"title":"One"})");
  ASSERT_TRUE(store.save(job, {}));
  const fs::path song = folder.versions() / kId / "song.json";
  struct stat first {};
  ASSERT_EQ(::stat(song.c_str(), &first), 0);

  job.elapsed = 3;
  ASSERT_TRUE(store.save(job, {}));
  struct stat second {};
  ASSERT_EQ(::stat(song.c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);  // an atomic replace would give a new file

  job.song.set("title", "Two");
  ASSERT_TRUE(store.save(job, {}));
  EXPECT_EQ(slurp(song), "{\"title\":\"Two\"}\n");
  const fs::path session = folder.versions() / kId / "session.json";
  EXPECT_EQ(stored_field(session, "elapsed"), "3.0");
  EXPECT_EQ(stored_field(session, "status"), R"("queued")");
}

TEST(StoreSave, RefusesIdsThatAreNotIds) {
  Folder folder;
  Store store = open_store(folder.versions());
  for (const char* bad : {"../../escape", "", "0123456789ABCDEF0123456789ABCDEF"}) {
    auto saved = store.save(new_job(bad), {});
    ASSERT_FALSE(saved) << bad;
    EXPECT_EQ(saved.error().message().substr(0, 16), "Invalid song id ");
    EXPECT_FALSE(store.delete_song(bad, json::Value::object()));
    EXPECT_FALSE(store.remove(bad));
  }
  EXPECT_FALSE(fs::exists(folder.path() / "escape"));
  EXPECT_TRUE(store.ids().empty());
}

TEST(StoreSave, FailedRecordWriteKeepsTheOldRecordAndTheLoggedNumbers) {
  Folder folder;
  Store store = open_store(folder.versions());
  Job job = new_job();
  ASSERT_TRUE(store.save(job, {}));

  // A folder in the record's place makes the rename over it fail.
  const fs::path session = folder.versions() / kId / "session.json";
  fs::remove(session);
  fs::create_directories(session / "block");
  job.status = SongStatus::paused;
  std::vector<json::Value> events;
  events.push_back(event("a"));
  ASSERT_FALSE(store.save(job, std::move(events)));
  EXPECT_EQ(store.get(kId)->status.text(), "queued");
  EXPECT_EQ(all_seqs(store, kId), std::vector<std::uint64_t>{1});
  int temporaries = 0;
  for (const auto& entry : fs::directory_iterator(folder.versions() / kId)) {
    temporaries += entry.path().extension() == ".tmp";
  }
  EXPECT_EQ(temporaries, 0);

  fs::remove_all(session);
  std::vector<json::Value> again;
  again.push_back(event("b"));
  ASSERT_TRUE(store.save(job, std::move(again)));
  EXPECT_EQ(all_seqs(store, kId), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(store.get(kId)->status.text(), "paused");
}

// A flush that fails once, the `failing`-th from the time it is put in
// place, and notes what each flush was for.
std::atomic<int> failing{0};
std::mutex flushed_mutex;
std::vector<std::string> flushed;

// What the open file `fd` is to a save: "log", "song", "record" or "folder".
std::string flushed_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return "folder";
  std::error_code ec;
  const std::string name = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec).filename().string();
  if (name == "events.jsonl") return "log";
  if (name.starts_with("song.") && name.ends_with(".tmp")) return "song";
  if (name.starts_with("session.") && name.ends_with(".tmp")) return "record";
  return name;
}

int flush_failing_once(int fd) {
  std::size_t count;
  {
    std::lock_guard lock(flushed_mutex);
    flushed.push_back(flushed_file(fd));
    count = flushed.size();
  }
  if (static_cast<int>(count) == failing.load()) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

struct FlushStep {
  const char* name;
  int nth;  // which flush of the save fails
};
void PrintTo(const FlushStep& c, std::ostream* os) { *os << c.name; }
class StoreFlush : public ::testing::TestWithParam<FlushStep> {
 protected:
  void TearDown() override { replace_flush_for_tests(nullptr); }
};

// A save with an event and a changed song document makes five flushes, in
// this order: the log, the song document and its folder entry, the record
// and its folder entry. Whichever of them fails, the save fails at once,
// memory keeps the old record, and the next save numbers on from what the
// log holds.
TEST_P(StoreFlush, AFailedFlushFailsTheSave) {
  const std::vector<std::string> every = {"log", "song", "folder", "record", "folder"};
  Folder folder;
  Store store = open_store(folder.versions());
  Job job = new_job();
  ASSERT_TRUE(store.save(job, {}));

  job.status = SongStatus::paused;
  job.song = js(R"({"title":"Rain"})");
  std::vector<json::Value> events;
  events.push_back(event("a"));
  flushed.clear();
  failing = GetParam().nth;
  replace_flush_for_tests(&flush_failing_once);
  auto saved = store.save(job, std::move(events));
  replace_flush_for_tests(nullptr);
  ASSERT_FALSE(saved) << "the save did not wait for its flush";
  EXPECT_EQ(saved.error().system_code(), EIO) << saved.error().chain_text();
  EXPECT_EQ(flushed, std::vector<std::string>(every.begin(), every.begin() + GetParam().nth));
  EXPECT_EQ(store.get(kId)->status.text(), "queued");

  std::vector<json::Value> again;
  again.push_back(event("b"));
  ASSERT_TRUE(store.save(job, std::move(again)));
  const std::vector<std::uint64_t> seqs = all_seqs(store, kId);
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(seqs, one_to(seqs.back())) << "a number was handed out twice";
  EXPECT_EQ(store.get(kId)->status.text(), "paused");
}

INSTANTIATE_TEST_SUITE_P(Table, StoreFlush,
                         ::testing::Values(FlushStep{"event_log", 1}, FlushStep{"song_document", 2},
                                           FlushStep{"song_document_folder", 3}, FlushStep{"record", 4},
                                           FlushStep{"record_folder", 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StoreEvents, UnknownVersion) {
  Folder folder;
  Store store = open_store(folder.versions());
  auto page = store.events(kId, 0);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().chain_text(), "No song " + kId);
  EXPECT_EQ(store.get("nope").error().chain_text(), "No song nope");
  EXPECT_EQ(store.mark_loaded(kId).error().chain_text(), "Missing session");
  EXPECT_EQ(store.finish_group({kId}).error().chain_text(), "No song " + kId);
}

struct TransitionCase {
  const char* name;
  const char* status;
  std::vector<std::string> logged;  // lines, with @J for the id
  const char* saved_status;
  bool stamped;  // `updated` moved
};
void PrintTo(const TransitionCase& c, std::ostream* os) { *os << c.name; }
class StoreTransition : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(StoreTransition, LogsTheStatusEventItCallsFor) {
  Folder folder;
  Store store = open_store(folder.versions());
  Job job = new_job(kId, "running");
  job.samples = 4800;
  job.saved_status = SongStatus::running;
  ASSERT_TRUE(store.save(job, {}));
  const double before = now();
  ASSERT_TRUE(store.transition(job, SongStatus::read(GetParam().status)));

  Job after = *store.get(kId);
  EXPECT_EQ(after.status.text(), GetParam().status);
  EXPECT_EQ(saved_text(after), GetParam().saved_status);
  EXPECT_EQ(after.updated >= before, GetParam().stamped);
  const fs::path session = folder.versions() / kId / "session.json";
  EXPECT_EQ(stored_field(session, "status"), json::Value(GetParam().status).dump());
  EXPECT_EQ(stored_field(session, "saved_status"), json::Value(GetParam().saved_status).dump());
  EXPECT_EQ(stored_field(session, "samples"), "4800");
  EXPECT_EQ(js(slurp(session))["updated"].as_f64() >= before, GetParam().stamped);
  std::vector<std::string> expected;
  for (const std::string& l : GetParam().logged) expected.push_back(fill(l));
  EXPECT_EQ(split_lines(slurp(folder.versions() / kId / "events.jsonl")), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoreTransition,
    ::testing::Values(
        TransitionCase{"queued", "queued", {}, "running", false},
        TransitionCase{"dispatching", "dispatching", {}, "running", false},
        TransitionCase{"pausing", "pausing", {R"({"event":"status","status":"pausing","id":"@J","seq":1,"elapsed":0.0})"},
                       "running", false},
        TransitionCase{"failed",
                       "failed",
                       {R"({"event":"status","status":"failed","samples":4800,"id":"@J","seq":1,"elapsed":0.0})"},
                       "failed",
                       true},
        TransitionCase{"stopped",
                       "stopped",
                       {R"({"event":"status","status":"stopped","samples":4800,"id":"@J","seq":1,"elapsed":0.0})"},
                       "stopped",
                       true},
        TransitionCase{"paused",
                       "paused",
                       {R"({"event":"status","status":"paused","samples":4800,"id":"@J","seq":1,"elapsed":0.0})"},
                       "running",
                       false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- execution facts -----------------------------------------------------------

// Which facts the store takes to its record, and what it writes of them. The
// rules of each fact are apply_fact()'s, in execution_fact_test.cpp; the few
// here also follow the record and its log onto the disk, so they check both
// what the fact changes and that the change is durable.

class StoreFact : public ::testing::TestWithParam<FactCase> {};

TEST_P(StoreFact, MovesTheVersionOrChangesNothing) {
  const FactCase& c = GetParam();
  Folder folder;
  Store store = open_store(folder.versions());
  Job job = new_job(kId, c.initial);
  if (c.intent) job.intent = c.intent;
  ASSERT_TRUE(store.save(job, {}));
  for (const std::string& f : c.before) {
    auto applied = store.fact(js(fill(f)));
    ASSERT_TRUE(applied && *applied) << f << (applied ? "" : ": " + applied.error().chain_text());
  }
  const fs::path log = folder.versions() / kId / "events.jsonl";
  const fs::path session = folder.versions() / kId / "session.json";
  const std::string log_before = slurp(log);
  const std::string record_before = slurp(session);
  const Job job_before = *store.get(kId);
  const std::uint64_t seq_before = job_before.engine_seq;
  const double before = now();

  auto applied = store.fact(js(fill(c.fact)));
  std::string outcome = !applied ? applied.error().chain_text() : *applied ? "applied" : "ignored";
  EXPECT_EQ(outcome, fill(c.outcome));

  Job after = *store.get(kId);
  EXPECT_EQ(after.status.text(), c.status);
  EXPECT_EQ(after.samples, c.samples);
  EXPECT_EQ(saved_text(after), c.saved_status);
  EXPECT_EQ(after.checkpoint, c.checkpoint ? std::optional(fill(c.checkpoint)) : std::nullopt);
  EXPECT_EQ(after.saved_samples, c.saved_samples);
  const char* intent = c.intent_cleared ? nullptr : c.intent;
  EXPECT_EQ(after.intent, intent ? std::optional<std::string>(intent) : std::nullopt);
  EXPECT_EQ(after.updated != job_before.updated, c.stamped);
  if (c.stamped) {
    EXPECT_GE(after.updated, before);
  }
  // Only generation progress is kept in memory alone; these facts are not it.
  EXPECT_FALSE(store.progress(kId));
  if (outcome == "applied") {
    EXPECT_EQ(after.engine_seq, seq_before + 1);
    // Durable, not only in memory.
    EXPECT_EQ(stored_field(session, "status"), json::Value(c.status).dump());
    EXPECT_EQ(stored_field(session, "samples"), std::to_string(c.samples));
    EXPECT_EQ(stored_field(session, "saved_status"), json::Value(c.saved_status).dump());
    EXPECT_EQ(stored_field(session, "checkpoint"), (c.checkpoint ? json::Value(fill(c.checkpoint)) : json::Value()).dump());
    EXPECT_EQ(stored_field(session, "saved_samples"), std::to_string(c.saved_samples));
    EXPECT_EQ(stored_field(session, "intent"), (intent ? json::Value(intent) : json::Value()).dump());
    EXPECT_EQ(stored_field(session, "engine_seq"), std::to_string(seq_before + 1));
  } else {
    EXPECT_EQ(after.engine_seq, seq_before);
    EXPECT_EQ(slurp(session), record_before);
  }
  std::vector<std::string> expected;
  for (const std::string& l : c.logged) expected.push_back(fill(l));
  EXPECT_EQ(split_lines(slurp(log).substr(log_before.size())), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoreFact,
    ::testing::Values(
        // Which facts may change a version.
        FactCase{.name = "started_logs_running_with_seed",
                 .fact = started(1, R"(,"seed":7,"elapsed":0.5)"),
                 .outcome = "applied",
                 .status = "running",
                 .logged = {R"({"event":"status","status":"running","seed":7,"id":"@J","seq":1,"elapsed":0.5})"}},
        FactCase{.name = "repeated_sequence_ignored",
                 .before = {started(1)},
                 .fact = progress(1, R"({"event":"x"})"),
                 .outcome = "ignored",
                 .status = "running"},
        FactCase{.name = "missing_sequence_ignored",
                 .fact = R"({"kind":"started","job":"@J","attempt":"@A"})",
                 .outcome = "ignored",
                 .status = "dispatching"},
        FactCase{.name = "sequence_gap_refused",
                 .before = {started(1)},
                 .fact = progress(3, R"({"event":"x"})"),
                 .outcome = "Engine event gap for @J: expected 2, received 3",
                 .status = "running"},
        FactCase{.name = "other_attempt_ignored",
                 .fact = R"({"kind":"started","job":"@J","attempt":")" + kOther + R"(","sequence":1})",
                 .outcome = "ignored",
                 .status = "dispatching"},
        FactCase{.name = "attempt_not_text_ignored",
                 .fact = R"({"kind":"started","job":"@J","attempt":1,"sequence":1})",
                 .outcome = "ignored",
                 .status = "dispatching"},
        FactCase{.name = "unknown_version_ignored",
                 .fact = R"({"kind":"started","job":")" + kOther + R"(","attempt":"@A","sequence":1})",
                 .outcome = "ignored",
                 .status = "dispatching"},
        FactCase{.name = "no_job_ignored",
                 .fact = R"({"kind":"started","attempt":"@A","sequence":1})",
                 .outcome = "ignored",
                 .status = "dispatching"},
        FactCase{.name = "queued_version_ignored",
                 .fact = started(1),
                 .outcome = "ignored",
                 .status = "queued",
                 .initial = "queued"},
        FactCase{.name = "paused_version_ignored",
                 .fact = started(1),
                 .outcome = "ignored",
                 .status = "paused",
                 .initial = "paused"},
        // What is written of a fact applied or refused.
        FactCase{.name = "audio_gap_refused",
                 .before = kRunning,
                 .fact = audio(3, 90000, 96000),
                 .outcome = "Invalid committed audio range",
                 .status = "running",
                 .samples = 48000},
        FactCase{.name = "complete_on_its_checkpoint",
                 .before = kCheckpointed,
                 .fact = finished(4, "complete"),
                 .outcome = "applied",
                 .status = "complete",
                 .samples = 48000,
                 .saved_status = "complete",
                 .logged = {R"({"event":"status","status":"complete","samples":48000,"id":"@J","seq":3,"elapsed":0.0})"},
                 .checkpoint = "compute-@A.npz",
                 .saved_samples = 48000},
        FactCase{.name = "failed_clears_a_pending_stop",
                 .before = kCheckpointed,
                 .fact = finished(4, "failed"),
                 .outcome = "applied",
                 .status = "failed",
                 .samples = 48000,
                 .saved_status = "failed",
                 .logged = {R"({"event":"status","status":"failed","samples":48000,"id":"@J","seq":3,"elapsed":0.0})"},
                 .checkpoint = "compute-@A.npz",
                 .saved_samples = 48000,
                 .intent = "stop",
                 .intent_cleared = true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StoreFact, GenerationProgressStaysInMemoryUntilTheNextAudio) {
  Folder folder;
  Store store = open_store(folder.versions());
  ASSERT_TRUE(store.save(new_job(kId, "dispatching"), {}));
  ASSERT_TRUE(*store.fact(js(fill(started(1)))));
  const fs::path log = folder.versions() / kId / "events.jsonl";
  const std::string log_before = slurp(log);
  const std::string record_before = slurp(folder.versions() / kId / "session.json");

  ASSERT_TRUE(*store.fact(js(fill(progress(2, R"({"event":"generation_progress","step":3})", R"(,"elapsed":9)")))));
  EXPECT_EQ(store.progress(kId)->dump(), R"({"event":"generation_progress","step":3})");
  EXPECT_EQ(slurp(log), log_before);
  EXPECT_EQ(slurp(folder.versions() / kId / "session.json"), record_before);
  EXPECT_EQ(store.get(kId)->engine_seq, 2u);  // the next fact follows on from it
  EXPECT_EQ(store.get(kId)->elapsed, 9.0);

  ASSERT_TRUE(*store.fact(js(fill(audio(3, 0, 4800)))));
  EXPECT_FALSE(store.progress(kId));
  EXPECT_EQ(split_lines(slurp(log)).back(),
            fill(R"({"event":"audio","start":0,"end":4800,"id":"@J","seq":2,"elapsed":9.0})"));
}

TEST(StoreFact, RefusedFactStopsTheAttemptUntilControlMovesIt) {
  Folder folder;
  Store store = open_store(folder.versions());
  ASSERT_TRUE(store.save(new_job(kId, "dispatching"), {}));
  ASSERT_TRUE(*store.fact(js(fill(started(1)))));
  EXPECT_FALSE(store.fact(js(fill(audio(2, 10, 20)))));
  // The refused fact used up its number; every later one is a gap.
  auto later = store.fact(js(fill(audio(3, 0, 20))));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().chain_text(), fill("Engine event gap for @J: expected 2, received 3"));
  EXPECT_EQ(store.get(kId)->status.text(), "running");
}

TEST(StoreControl, MarkLoadedShowsARunningVersionPausedInMemoryOnly) {
  Folder folder;
  Store store = open_store(folder.versions());
  ASSERT_TRUE(store.save(new_job(kId, "running"), {}));
  auto marked = store.mark_loaded(kId);
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->status.text(), "paused");
  EXPECT_TRUE(store.get(kId)->loaded);
  EXPECT_EQ(SavedJob::parse(slurp(folder.versions() / kId / "session.json"))->job.status.text(), "running");
}

TEST(StoreControl, FinishGroupStopsOnlyPausedVersionsWithAPendingStop) {
  Folder folder;
  Store store = open_store(folder.versions());
  const std::string a = "a0000000000000000000000000000000", b = "b0000000000000000000000000000000",
                    c = "c0000000000000000000000000000000";
  Job paused_stop = new_job(a, "paused");
  paused_stop.intent = "stop";
  paused_stop.samples = 96000;
  Job paused = new_job(b, "paused");
  Job running_stop = new_job(c, "running");
  running_stop.intent = "stop";
  for (const Job& j : {paused_stop, paused, running_stop}) ASSERT_TRUE(store.save(j, {}));

  ASSERT_TRUE(store.finish_group({a, b, c}));
  EXPECT_EQ(store.get(a)->status.text(), "stopped");
  EXPECT_EQ(store.get(a)->saved_status, SongStatus::stopped);
  EXPECT_FALSE(store.get(a)->intent);
  EXPECT_EQ(slurp(folder.versions() / a / "events.jsonl"),
            R"({"event":"status","status":"stopped","samples":96000,"id":")" + a + R"(","seq":1,"elapsed":0.0})" "\n");
  EXPECT_EQ(store.get(b)->status.text(), "paused");
  EXPECT_EQ(store.get(c)->intent, "stop");
  EXPECT_FALSE(fs::exists(folder.versions() / b / "events.jsonl"));
}

// ---- restart and recovery ------------------------------------------------------

struct RecoveryCase {
  const char* name;
  const char* initial;
  std::vector<std::string> facts;
  const char* control;  // a transition after the facts, or ""
  bool loaded;          // the worker saw the files after the restart
  const char* opened;   // status after the restart
  std::uint64_t samples;
  const char* recovered;              // status after the worker's output ends
  std::vector<std::string> recovery;  // events that adds, without id and seq
};
void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }
class StoreRecovery : public ::testing::TestWithParam<RecoveryCase> {};

// Saves `job`, applies the worker's `facts` to it, then the transition
// `control` (or none for ""), and lets the store go: nothing of it lives on
// but its files, as when the service dies there.
void end_service_under(const fs::path& versions, const Job& job, const std::vector<std::string>& facts,
                       const char* control) {
  Store store = open_store(versions);
  ASSERT_TRUE(store.save(job, {}));
  for (const std::string& f : facts) {
    auto applied = store.fact(js(fill(f)));
    ASSERT_TRUE(applied && *applied) << f;
  }
  if (*control) {
    ASSERT_TRUE(store.transition(*store.get(job.id), SongStatus::read(control)));
  }
}

// The service dies with the version in some state (nothing of a store lives
// on but its files); the next pass opens the store, may see the worker load
// the version, and then loses the worker.
TEST_P(StoreRecovery, RestartTakesBackTheDurableStateAndRecoveryFailsWhatIsInFlight) {
  const RecoveryCase& c = GetParam();
  Folder folder;
  Job job = new_job(kId, c.initial);
  job.reserved = true;
  job.intent = "stop";
  ASSERT_NO_FATAL_FAILURE(end_service_under(folder.versions(), job, c.facts, c.control));

  Store store = open_store(folder.versions());
  Job opened = *store.get(kId);
  EXPECT_EQ(opened.status.text(), c.opened);
  EXPECT_EQ(opened.samples, c.samples);
  EXPECT_FALSE(opened.reserved);
  EXPECT_FALSE(opened.intent);
  EXPECT_FALSE(opened.admitted);
  EXPECT_FALSE(opened.loaded);
  if (c.loaded) {
    ASSERT_TRUE(store.mark_loaded(kId));
  }

  const fs::path log = folder.versions() / kId / "events.jsonl";
  const std::string before = fs::exists(log) ? slurp(log) : "";
  ASSERT_TRUE(store.recover());
  EXPECT_EQ(store.get(kId)->status.text(), c.recovered);
  std::vector<std::string> added;
  for (const std::string& l : split_lines(slurp(log).substr(before.size()))) {
    json::Value e = js(l);
    e.erase("id");
    e.erase("seq");
    added.push_back(e.dump());
  }
  EXPECT_EQ(added, c.recovery);
  EXPECT_EQ(Store::open(folder.versions())->get(kId)->status.text(),
            std::string(c.recovered) == "failed" ? "failed" : c.opened);  // recovery is durable
}

const std::vector<std::string> kInterruptedAt0 = {
    R"({"event":"status","status":"failed","samples":0,"elapsed":0.0})",
    R"({"event":"error","message":"Service or engine interrupted; execution was not replayed","elapsed":0.0})"};

INSTANTIATE_TEST_SUITE_P(
    Table, StoreRecovery,
    ::testing::Values(
        RecoveryCase{"queued_waits", "queued", {}, "", false, "queued", 0, "queued", {}},
        RecoveryCase{"dispatching_fails", "dispatching", {}, "", false, "dispatching", 0, "failed", kInterruptedAt0},
        RecoveryCase{"preparing_fails", "preparing", {}, "", false, "preparing", 0, "failed", kInterruptedAt0},
        // Audio without a checkpoint is not durable: the restart starts from none.
        RecoveryCase{"running_without_checkpoint_fails", "dispatching", kRunning, "", false, "running", 0, "failed",
                     kInterruptedAt0},
        RecoveryCase{"running_checkpoint_fails_unless_loaded",
                     "dispatching",
                     {started(1), audio(2, 0, 48000), checkpoint(3, 48000), audio(4, 48000, 96000)},
                     "",
                     false,
                     "running",
                     48000,
                     "failed",
                     {R"({"event":"status","status":"failed","samples":48000,"elapsed":0.0})",
                      R"({"event":"error","message":"Service or engine interrupted; execution was not replayed","elapsed":0.0})"}},
        RecoveryCase{"running_checkpoint_loaded_is_paused",
                     "dispatching",
                     {started(1), audio(2, 0, 48000), checkpoint(3, 48000), audio(4, 48000, 96000)},
                     "",
                     true,
                     "running",
                     48000,
                     "paused",
                     {}},
        RecoveryCase{"pausing_takes_back_the_checkpoint_status",
                     "dispatching",
                     kCheckpointed,
                     "pausing",
                     true,
                     "running",
                     48000,
                     "paused",
                     {}},
        RecoveryCase{"paused_stays_paused",
                     "dispatching",
                     {started(1), audio(2, 0, 48000), checkpoint(3, 48000, R"(,"status":"paused")"), finished(4, "paused")},
                     "",
                     false,
                     "paused",
                     48000,
                     "paused",
                     {}},
        RecoveryCase{"complete_stays_complete",
                     "dispatching",
                     {started(1), audio(2, 0, 48000), checkpoint(3, 48000), finished(4, "complete")},
                     "",
                     false,
                     "complete",
                     48000,
                     "complete",
                     {}},
        RecoveryCase{"failed_run_stays_failed", "dispatching", {started(1), finished(2, "complete")}, "", false,
                     "failed", 0, "failed", {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct SettleCase {
  const char* name;
  const char* initial;
  std::vector<std::string> facts;
  const char* control;  // a transition after the facts, or ""
  const char* settled;  // status once the next pass has settled the store
  std::uint64_t samples;
  bool interrupted;  // it gets the failed status and the interruption's error event
};
void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }
class StoreSettle : public ::testing::TestWithParam<SettleCase> {};

// The service dies with the version in some state; the next pass settles what
// it finds before anything else: what can resume shows paused, what cannot
// fails with its committed audio kept, and nothing shows running or waits
// for a resume it cannot have.
TEST_P(StoreSettle, VersionsLeftInFlightComeBackPausedOrFailed) {
  const SettleCase& c = GetParam();
  Folder folder;
  Job job = new_job(kId, c.initial);
  job.saved_status = SongStatus::queued;  // as creation records it
  ASSERT_NO_FATAL_FAILURE(end_service_under(folder.versions(), job, c.facts, c.control));

  const fs::path log = folder.versions() / kId / "events.jsonl";
  const std::string before = fs::exists(log) ? slurp(log) : "";
  Store store = open_store(folder.versions());
  ASSERT_TRUE(store.settle_interrupted());
  Job settled = *store.get(kId);
  EXPECT_EQ(settled.status.text(), c.settled);
  EXPECT_EQ(settled.samples, c.samples);
  EXPECT_FALSE(settled.admitted);
  std::vector<std::string> added;
  for (const std::string& l : split_lines(slurp(log).substr(before.size()))) added.push_back(js(l)["event"].dump());
  if (c.interrupted) {
    EXPECT_EQ(added, (std::vector<std::string>{R"("status")", R"("error")"}));
    EXPECT_EQ(store.events(kId, 0)->back()["message"],
              json::Value("Service or engine interrupted; execution was not replayed"));
    EXPECT_EQ(stored_field(folder.versions() / kId / "session.json", "status"), R"("failed")") << "written";
  } else {
    EXPECT_TRUE(added.empty());
  }
  // Settled once: the next pass finds nothing more to do.
  const std::string after = fs::exists(log) ? slurp(log) : "";
  Store again = open_store(folder.versions());
  ASSERT_TRUE(again.settle_interrupted());
  EXPECT_EQ(fs::exists(log) ? slurp(log) : "", after);
  EXPECT_EQ(again.get(kId)->status.text(), c.settled);
  EXPECT_EQ(again.get(kId)->samples, c.samples) << "what it made is its audio in every later pass";
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoreSettle,
    ::testing::Values(
        SettleCase{"queued_waits_for_a_resume", "queued", {}, "", "queued", 0, false},
        SettleCase{"dispatching_fails", "dispatching", {}, "", "failed", 0, true},
        SettleCase{"preparing_fails", "preparing", {}, "", "failed", 0, true},
        SettleCase{"running_without_checkpoint_fails_with_its_audio", "dispatching", kRunning, "", "failed", 48000,
                   true},
        SettleCase{"running_with_checkpoint_shows_paused",
                   "dispatching",
                   {started(1), audio(2, 0, 48000), checkpoint(3, 48000), audio(4, 48000, 96000)},
                   "",
                   "paused",
                   48000,
                   false},
        SettleCase{"pausing_with_checkpoint_shows_paused", "dispatching", kCheckpointed, "pausing", "paused", 48000,
                   false},
        SettleCase{"complete_stays_complete",
                   "dispatching",
                   {started(1), audio(2, 0, 48000), checkpoint(3, 48000), finished(4, "complete")},
                   "",
                   "complete",
                   48000,
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StoreSettle, AFailureThatCannotBeWrittenStandsInMemoryAndIsWrittenLater) {
  Folder folder;
  {
    Store store = open_store(folder.versions());
    Job job = new_job(kId, "dispatching");
    job.saved_status = SongStatus::queued;
    ASSERT_TRUE(store.save(job, {}));
  }
  const fs::path log = folder.versions() / kId / "events.jsonl";
  fs::create_directories(log);  // in the way of every append
  Store store = open_store(folder.versions());
  EXPECT_FALSE(store.settle_interrupted());
  EXPECT_EQ(store.get(kId)->status.text(), "failed");
  EXPECT_EQ(stored_field(folder.versions() / kId / "session.json", "status"), R"("dispatching")");
  EXPECT_FALSE(store.save_unwritten());

  fs::remove(log);
  ASSERT_TRUE(store.save_unwritten());
  EXPECT_EQ(stored_field(folder.versions() / kId / "session.json", "status"), R"("failed")");
  EXPECT_EQ(store.events(kId, 0)->back()["message"],
            json::Value("Service or engine interrupted; execution was not replayed"));
  const std::size_t logged = store.events(kId, 0)->size();
  ASSERT_TRUE(store.save_unwritten());
  EXPECT_EQ(store.events(kId, 0)->size(), logged) << "written once";
}

// A version that failed with audio past its checkpoint, or without one,
// keeps that audio: a failed version never runs on from its checkpoint, and
// its audio file holds every frame it committed. Opened again and again, it
// plays the same frames.
TEST(StoreRecovery, AFailedVersionKeepsItsAudioThroughEveryLaterPass) {
  struct Case {
    const char* name;
    std::vector<std::string> facts;
    std::uint64_t kept;
  };
  for (const Case& c : {
           Case{"without a checkpoint", kRunning, 48000},
           Case{"past its checkpoint", {started(1), audio(2, 0, 48000), checkpoint(3, 48000), audio(4, 48000, 96000)},
                96000},
       }) {
    Folder folder;
    {
      Store store = open_store(folder.versions());
      ASSERT_TRUE(store.save(new_job(kId, "dispatching"), {}));
      for (const std::string& f : c.facts) ASSERT_TRUE(store.fact(js(fill(f)))) << c.name << ": " << f;
      // The worker is lost in the middle of the song.
      ASSERT_TRUE(store.recover()) << c.name;
      EXPECT_EQ(store.get(kId)->samples, c.kept) << c.name;
    }
    for (int pass = 1; pass <= 3; ++pass) {
      Store store = open_store(folder.versions());
      ASSERT_TRUE(store.settle_interrupted());
      EXPECT_EQ(store.get(kId)->status.text(), "failed") << c.name << ", pass " << pass;
      EXPECT_EQ(store.get(kId)->samples, c.kept) << c.name << ", pass " << pass;
    }
  }
}

// One version whose failure cannot be written does not keep recovery from
// the others, and stands failed in memory until it can be written.
TEST(StoreRecovery, AFailureThatCannotBeWrittenLeavesNoVersionInFlight) {
  Folder folder;
  Store store = open_store(folder.versions());
  ASSERT_TRUE(store.save(new_job(kId, "running"), {}));
  ASSERT_TRUE(store.save(new_job(kOther, "running"), {}));
  const fs::path log = folder.versions() / kId / "events.jsonl";
  fs::create_directories(log);  // in the way of every append

  EXPECT_FALSE(store.recover());
  EXPECT_EQ(store.get(kId)->status.text(), "failed");
  EXPECT_EQ(store.get(kOther)->status.text(), "failed");
  EXPECT_EQ(stored_field(folder.versions() / kOther / "session.json", "status"), R"("failed")");
  EXPECT_EQ(stored_field(folder.versions() / kId / "session.json", "status"), R"("running")");

  fs::remove(log);
  ASSERT_TRUE(store.save_unwritten());
  EXPECT_EQ(stored_field(folder.versions() / kId / "session.json", "status"), R"("failed")");
  EXPECT_EQ(store.events(kId, 0)->back()["message"],
            json::Value("Service or engine interrupted; execution was not replayed"));
}

TEST(StoreSettle, FailUnwrittenEndsOnlyAVersionInFlight) {
  Folder folder;
  Store store = open_store(folder.versions());
  const std::string other = kOther;
  ASSERT_TRUE(store.save(new_job(kId, "running"), {}));
  ASSERT_TRUE(store.save(new_job(other, "paused"), {}));
  store.fail_unwritten(kId, "Cannot append: No space left on device");
  store.fail_unwritten(other, "Cannot append: No space left on device");
  EXPECT_EQ(store.get(kId)->status.text(), "failed");
  EXPECT_EQ(store.get(other)->status.text(), "paused");
  auto late = store.fact(js(fill(started(1))));
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late) << "a later fact of its attempt is ignored, not refused";
  ASSERT_TRUE(store.save_unwritten());
  EXPECT_EQ(store.events(kId, 0)->back()["message"], json::Value("Cannot append: No space left on device"));
  EXPECT_FALSE(fs::exists(folder.versions() / other / "events.jsonl"));
}

TEST(StoreLeftovers, FoldersWithoutARecordAndDeletionTrashGo) {
  Folder folder;
  Store store = open_store(folder.versions());
  ASSERT_TRUE(store.save(new_job(), {}));
  const std::string upload = "11111111111111111111111111111111";
  const std::string older = "22222222222222222222222222222222";
  write_file(folder.versions() / upload / "upload", "RIFF....");      // an upload cut short
  write_file(folder.versions() / older / "state.npz", "older layout");  // imported by the worker, not ours to take
  write_file(folder.versions() / "not-an-id" / "keep", "x");
  write_file(folder.versions() / "library.json", "{}");
  write_file(folder.path() / (".deleting-" + kOther) / "song" / "audio.f32", "pcm");
  write_file(folder.path() / ".deleting-later" / "keep", "x");

  ASSERT_TRUE(store.remove_leftovers());
  EXPECT_FALSE(fs::exists(folder.versions() / upload));
  EXPECT_FALSE(fs::exists(folder.path() / (".deleting-" + kOther)));
  for (const fs::path& kept : {folder.versions() / kId / "session.json", folder.versions() / older / "state.npz",
                               folder.versions() / "not-an-id" / "keep", folder.versions() / "library.json",
                               folder.path() / ".deleting-later" / "keep"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
}

// ---- deletion and documents ----------------------------------------------------

bool has_trash(const fs::path& out) {
  for (const auto& entry : fs::directory_iterator(out)) {
    if (entry.path().filename().string().rfind(".deleting-", 0) == 0) return true;
  }
  return false;
}

TEST(StoreDelete, MovesTheSongAndItsScoreSourcesAwayAndStoresTheLibrary) {
  Folder folder;
  Store store = open_store(folder.versions());
  ASSERT_TRUE(store.save(new_job(), {}));
  write_file(folder.versions() / kId / "audio.f32", "pcm");
  write_file(folder.path() / "cover-sources" / kId / "score.abc", "X:1");

  ASSERT_TRUE(store.delete_song(kId, js(R"({"workspaces":[]})")));
  EXPECT_FALSE(fs::exists(folder.versions() / kId));
  EXPECT_FALSE(fs::exists(folder.path() / "cover-sources" / kId));
  EXPECT_FALSE(has_trash(folder.path()));
  EXPECT_EQ(slurp(folder.versions() / "library.json"), "{\"workspaces\":[]}\n");
  EXPECT_TRUE(store.ids().empty());
  EXPECT_FALSE(store.get(kId));
}

TEST(StoreDelete, LibraryThatCannotBeWrittenPutsEverythingBack) {
  Folder folder;
  Store store = open_store(folder.versions());
  ASSERT_TRUE(store.save(new_job(), {}));
  write_file(folder.path() / "cover-sources" / kId / "score.abc", "X:1");
  fs::create_directories(folder.versions() / "library.json" / "in-the-way");

  ASSERT_FALSE(store.delete_song(kId, js("{}")));
  EXPECT_TRUE(fs::exists(folder.versions() / kId / "session.json"));
  EXPECT_EQ(slurp(folder.path() / "cover-sources" / kId / "score.abc"), "X:1");
  EXPECT_FALSE(has_trash(folder.path()));
  EXPECT_TRUE(store.get(kId));
  EXPECT_EQ(store.ids(), std::vector<std::string>{kId});
}

// A small disk of its own for the store, filled up one way or the other:
// the deletion still goes through, and the library document is written into
// the room the song's files leave.
struct FullDiskCase {
  const char* name;
  const char* options;  // of the tmpfs
  bool inodes;          // filled with files (no folder can be made) rather than with bytes
};

class StoreDeleteOnAFullDisk : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(StoreDeleteOnAFullDisk, FreesTheDiskAndStoresTheLibrary) {
  Folder folder;
  const fs::path disk = folder.path() / "disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, GetParam().options) != 0) {
    GTEST_SKIP() << "a small file system needs the right to mount one: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};

  Store store = open_store(disk / "versions");
  ASSERT_TRUE(store.save(new_job(), {}));
  write_file(disk / "versions" / kId / "audio.f32", std::string(256 * 1024, 'p'));
  write_file(disk / "cover-sources" / kId / "score.abc", "X:1");
  if (GetParam().inodes) {
    for (int i = 0;; ++i) {
      const int fd = ::open((disk / fmt::format("filler-{}", i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) break;
      ::close(fd);
    }
  } else {
    const int fd = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  ASSERT_FALSE(store.put_document("library", js(R"({"workspaces":[]})"))) << "the disk is full";

  ASSERT_TRUE(store.delete_song(kId, js(R"({"workspaces":[]})")));
  EXPECT_FALSE(fs::exists(disk / "versions" / kId));
  EXPECT_FALSE(fs::exists(disk / "cover-sources" / kId));
  EXPECT_FALSE(has_trash(disk));
  EXPECT_EQ(slurp(disk / "versions" / "library.json"), "{\"workspaces\":[]}\n");
  EXPECT_FALSE(store.get(kId));
}

INSTANTIATE_TEST_SUITE_P(Table, StoreDeleteOnAFullDisk,
                         ::testing::Values(FullDiskCase{"NoFreeBytes", "size=1m", false},
                                           FullDiskCase{"NoFreeFiles", "size=8m,nr_inodes=64", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StoreDelete, RemoveDeletesTheStoresFilesOnly) {
  Folder folder;
  Store store = open_store(folder.versions());
  std::vector<json::Value> events;
  events.push_back(event("x"));
  ASSERT_TRUE(store.save(new_job(), std::move(events)));
  write_file(folder.versions() / kId / "audio.f32", "pcm");

  ASSERT_TRUE(store.remove(kId));
  EXPECT_FALSE(store.get(kId));
  for (const char* name : {"session.json", "song.json", "events.jsonl"}) {
    EXPECT_FALSE(fs::exists(folder.versions() / kId / name)) << name;
  }
  EXPECT_EQ(slurp(folder.versions() / kId / "audio.f32"), "pcm");
  ASSERT_TRUE(store.remove(kId));  // nothing left to delete is no error
}

TEST(StoreDocument, MissingGivesTheDefaultAndBrokenIsAnError) {
  Folder folder;
  Store store = open_store(folder.versions());
  EXPECT_EQ(store.document("prompts", js(R"({"prompts":[]})"))->dump(), R"({"prompts":[]})");
  ASSERT_TRUE(store.put_document("prompts", js(R"({"prompts":[{"id":1.50}]})")));
  EXPECT_EQ(slurp(folder.versions() / "prompts.json"), "{\"prompts\":[{\"id\":1.50}]}\n");
  EXPECT_EQ(store.document("prompts", json::Value())->dump(), R"({"prompts":[{"id":1.50}]})");
  write_file(folder.versions() / "library.json", "{\"a\":");
  EXPECT_FALSE(store.document("library", json::Value::object()));
  EXPECT_TRUE(open_store(folder.versions()).ids().empty());  // documents are not versions
}

// ---- a writer killed at random -------------------------------------------------

// Reads the writer's output until it has announced `wanted` large events, or
// for at most five seconds.
void await_big_events(int fd, int wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string seen;
  while (std::count(seen.begin(), seen.end(), '\n') < wanted && std::chrono::steady_clock::now() < deadline) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
}

std::uintmax_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Waits, for at most two seconds, until one of the logs has grown by a good
// part of a large line: the writer is then in the middle of writing it (the
// kernel extends a file page by page while it copies a write in).
void await_growth(const std::vector<fs::path>& logs) {
  std::vector<std::uintmax_t> start;
  for (const fs::path& log : logs) start.push_back(size_or_zero(log));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < logs.size(); ++i) {
      if (size_or_zero(logs[i]) > start[i] + (24u << 10)) return;
    }
  }
}

// Another process applies facts and saves events, some of them hundreds of
// KiB long, and is killed with SIGKILL again and again: at a random moment,
// or while it is writing a large line. Every third round it instead crashes
// by itself in the middle of a large line (the kernel cuts the write at a
// file size limit and ends it with SIGXFSZ), so torn last lines are certain,
// not only likely. After every end the store must open, every log must read
// from its first event to its last with numbers 1, 2, 3, ... (none repeated,
// none lost in between), and the next writer must carry on from there.
TEST(StoreCrash, WriterKilledAtRandomLeavesEveryVersionReadable) {
  Folder folder;
  const std::vector<std::string> ids = {"a1000000000000000000000000000000", "b2000000000000000000000000000000",
                                        "c3000000000000000000000000000000"};
  {
    Store store = open_store(folder.versions());
    for (const std::string& id : ids) ASSERT_TRUE(store.save(new_job(id, "running"), {}));
  }

  std::vector<fs::path> logs;
  for (const std::string& id : ids) logs.push_back(folder.versions() / id / "events.jsonl");

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int torn = 0;  // kills that left a log with a torn last line
  int kills = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int round = 0; round < 50 && std::chrono::steady_clock::now() < deadline; ++round) {
    const bool crash = round % 3 == 2;
    runtime::Command writer;
    writer.program = STORE_WRITER;
    writer.args = {folder.versions().string(), std::to_string(rng())};
    if (crash) writer.args.push_back("tear");
    auto child = runtime::spawn(writer, runtime::Stdio{.in = runtime::Stream::null, .out = runtime::Stream::pipe});
    ASSERT_TRUE(child) << child.error().chain_text();
    int status = 0;
    if (crash) {
      // The pipe stays open until it has ended: its one "big" line must not
      // end it first.
      ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
      ::close(child->out);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the writer did not crash mid-line: " << status;
    } else {
      if (round % 3 == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 40000));
      } else {
        await_big_events(child->out, 1 + static_cast<int>(rng() % 3));
        await_growth(logs);
      }
      ASSERT_EQ(::kill(child->pid, SIGKILL), 0);
      ::close(child->out);
      ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended by itself: " << status;
    }
    ++kills;

    bool tore = false;
    for (const fs::path& log : logs) {
      const std::string text = slurp(log);
      tore = tore || (!text.empty() && text.back() != '\n');
    }
    if (crash) {
      EXPECT_TRUE(tore) << "round " << round << ": the crash left no torn line";
    }
    torn += tore;
    auto store = Store::open(folder.versions());
    ASSERT_TRUE(store) << "round " << round << ": " << store.error().chain_text();
    for (const std::string& id : ids) {
      if (!fs::exists(folder.versions() / id / "events.jsonl")) continue;  // no event yet
      auto seqs = all_seqs(*store, id);
      ASSERT_EQ(seqs, one_to(seqs.size())) << "round " << round << ", version " << id;
    }
  }

  // One more save on each version mends whatever the last kill left.
  Store store = open_store(folder.versions());
  for (const std::string& id : ids) {
    const auto count = fs::exists(folder.versions() / id / "events.jsonl") ? all_seqs(store, id).size() : 0;
    std::vector<json::Value> events;
    events.push_back(event("last"));
    ASSERT_TRUE(store.save(*store.get(id), std::move(events)));
    EXPECT_EQ(all_seqs(store, id), one_to(count + 1));
    const std::string text = slurp(folder.versions() / id / "events.jsonl");
    EXPECT_EQ(text.back(), '\n');
  }
  std::printf("%d kills, %d of them left a torn last line\n", kills, torn);
  EXPECT_GT(torn, 0) << "no kill landed in the middle of a write";
  RecordProperty("torn_tails", torn);
}

}  // namespace
}  // namespace tunewick::daemon
