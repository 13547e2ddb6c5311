// The benchmark store: the current report, the measurements folded into it,
// its finish and stop, the reports an earlier service left, and the views.
#include "tunewick/daemon/profile.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "shared/tests/support.hpp"
#include "tunewick/daemon/ids.hpp"
#include "tunewick/daemon/json_file.hpp"

namespace tunewick::daemon {
namespace {

using test_support::js;
using test_support::slurp;

namespace fs = std::filesystem;

// Fixture whose store lives in a fresh folder under the system's temporary folder. Tests either
// begin a run through the store, or plant report files and reopen it, then compare two sides:
// `view` and `current()` show what the store holds, `on_disk` what was saved. Several tests depend
// on those two differing, so a check moved from one side to the other tests something else.
class ProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new id in the name keeps tests that run at the same time, and leftovers of a killed run,
    // out of each other's folders.
    root = fs::temp_directory_path() / ("profiles-" + new_id());
    // Neither `root` nor `profiles` exists at this point, and none is created here: the first test
    // checks that opening leaves it so.
    auto opened = Profiles::open(root / "profiles");
    ASSERT_TRUE(opened);
    profiles.emplace(std::move(*opened));
  }
  // `remove_all` accepts a path that does not exist, so a test that never wrote anything ends
  // without an error too.
  void TearDown() override { fs::remove_all(root); }

  // A report.json in `<profiles>/<folder>/`, as an earlier service left it.
  void plant(const std::string& folder, const json::Value& report) {
    // Makes `root` and `profiles` as well when they are missing, so a test may plant before
    // anything else has touched the disk.
    fs::create_directories(root / "profiles" / folder);
    // The stream is a temporary and closes at the end of this statement, so the report is complete
    // on disk before the caller goes on to `reopen` or `history`.
    std::ofstream(root / "profiles" / folder / "report.json") << report.dump() << "\n";
  }
  // The store as the next service pass opens it.
  void reopen() {
    // The new store opens while the old one is still alive; `emplace` then destroys the old one.
    // What the old store held in memory alone, such as progress, does not come from the files and
    // is gone.
    auto opened = Profiles::open(root / "profiles");
    ASSERT_TRUE(opened) << opened.error().chain_text();
    profiles.emplace(std::move(*opened));
  }
  // A running report with a suite of `samples` songs and these rows.
  std::string running(std::string_view rows, int samples = 4) {
    // The run must begin first because its plan fact has to carry the run's id. `EXPECT_` is used
    // in the helpers that return a value, since gtest's `ASSERT_` macros work in void functions
    // alone.
    auto id = profiles->begin(json::Value::object());
    EXPECT_TRUE(id);
    json::Value plan = json::Value::object();
    json::Value suite = json::Value::object();
    json::Value list = json::Value::array();
    // Empty objects are enough, because the suite's songs are just counted: three rows on a suite
    // of 4 give a `total_samples` of 12.
    for (int i = 0; i < samples; ++i) list.push_back(json::Value::object());
    suite.set("samples", list);
    suite.set("sha256", "s1");
    plan.set("suite", suite);
    plan.set("rows", js(rows));
    EXPECT_TRUE(profiles->fact(fact(*id, "plan", plan.dump())));
    return *id;
  }
  // Forwards to `snapshot` and records a failure of its own when that fails. It returns null then,
  // which is also the answer for "no report yet", so a test that expects a refusal calls
  // `snapshot` directly.
  json::Value view(std::optional<std::string> id, bool compact = false, std::optional<std::string> compare = {}) {
    auto got = profiles->snapshot(id, compact, compare);
    EXPECT_TRUE(got) << got.error().chain_text();
    return got ? *got : json::Value();
  }

  // Reads the file without going through the store, so it shows what was really saved even where
  // the store's copy has moved on.
  json::Value on_disk(const std::string& id) {
    auto doc = read_json(root / "profiles" / id / "report.json");
    EXPECT_TRUE(doc);
    return doc ? *doc : json::Value();
  }
  // Wraps the data in the envelope `Profiles::fact` takes. `data` is JSON text, not a value, so
  // that the tables below can hold it as plain strings, including data that is not an object.
  json::Value fact(const std::string& id, std::string_view event, std::string_view data) {
    json::Value f = js(R"({"version":1,"kind":"profile"})");
    f.set("id", id);
    f.set("event", event);
    f.set("data", js(data));
    return f;
  }

  fs::path root;
  // Empty until `SetUp` has opened the store; being an optional lets `reopen` put another store in
  // its place.
  std::optional<Profiles> profiles;
};

TEST_F(ProfilesTest, OpensWithoutCurrentReportOrFolder) {
  EXPECT_TRUE(profiles->current().is_null());
  EXPECT_FALSE(profiles->active());
  // Opening a store is a read: a service that never measures leaves no empty folder behind.
  EXPECT_FALSE(fs::exists(root / "profiles"));
}

TEST_F(ProfilesTest, BeginWritesARunningReport) {
  auto id = profiles->begin(js(R"({"model":"brevix"})"));
  ASSERT_TRUE(id) << id.error().chain_text();
  EXPECT_TRUE(valid_id(*id));
  EXPECT_TRUE(profiles->active());
  json::Value report = on_disk(*id);
  // The first save happens within `begin`, so file and memory agree before any fact has arrived.
  EXPECT_EQ(report, profiles->current());
  std::vector<std::string> keys;
  for (const auto& [key, value] : *report.as_object()) keys.push_back(key);
  // The keys are compared as a sequence, so their order in the file is fixed here along with their
  // names: adding a member or moving one fails this test.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "id", "version", "started_at", "status", "progress", "rows",
                                            "report_path", "markdown_path", "completed_samples", "resolved_samples",
                                            "total_samples", "launch"}));
  EXPECT_EQ(report["progress"], js(R"({"phase":"detect"})"));
  // The argument of `begin` is kept whole under `launch` and is not spread over the report's own
  // members.
  EXPECT_EQ(report["launch"], js(R"({"model":"brevix"})"));
}

TEST_F(ProfilesTest, PlanAndRowsAreMergedCountedAndSaved) {
  auto id = profiles->begin(json::Value::object());
  ASSERT_TRUE(id);
  // A plan's members land at the top level of the report, as `device` shows. With three songs and
  // two rows the total is 2 × 3 = 6.
  ASSERT_TRUE(profiles->fact(fact(*id, "plan", R"({"suite":{"samples":[1,2,3]},
      "rows":[{"status":"pending"},{"status":"pending"}],"device":"cpu"})")));
  // `index` is the position in `rows`, counted from 0, so this changes the second row and leaves
  // the first pending. Its one sample makes `completed_samples` 1.
  ASSERT_TRUE(profiles->fact(fact(*id, "row", R"({"index":1,"status":"complete","samples":[{"s":1}]})")));
  json::Value report = on_disk(*id);
  EXPECT_EQ(report["device"], json::Value("cpu"));
  EXPECT_EQ((*report["rows"].as_array())[1]["status"], json::Value("complete"));
  EXPECT_EQ(report["total_samples"], json::Value(6));
  EXPECT_EQ(report["completed_samples"], json::Value(1));
  // The pending row has resolved none, the ended one all three.
  EXPECT_EQ(report["resolved_samples"], json::Value(3));
}

TEST_F(ProfilesTest, ProgressStaysInMemory) {
  auto id = profiles->begin(json::Value::object());
  ASSERT_TRUE(id);
  // A progress fact is applied without a save: the file still has the `detect` phase that `begin`
  // wrote, while `current()` already has `restore`.
  ASSERT_TRUE(profiles->fact(fact(*id, "progress", R"({"phase":"restore"})")));
  EXPECT_EQ(profiles->current()["progress"], js(R"({"phase":"restore"})"));
  EXPECT_EQ(on_disk(*id)["progress"], js(R"({"phase":"detect"})"));
}

// One fact the store must refuse, with the exact message it must give. `event` and `data` go into
// the envelope for the running report, so the refusal comes from the fact's content and not from
// its id.
struct RefusedCase {
  const char* name;
  const char* event;
  const char* data;
  const char* message;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the type.
// Without it a failing case is printed as the bytes of its pointers.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
// Adds the parameter to the ordinary fixture, so the table's cases get the same fresh store and
// the same helpers as the plain tests.
class ProfilesRefuse : public ProfilesTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ProfilesRefuse, ChangesNothing) {
  auto id = profiles->begin(json::Value::object());
  ASSERT_TRUE(id);
  // A single row that is a number, not an object: index 0 then exists but cannot be merged into,
  // and index 1 is the first one past the end. The two give different messages in the table.
  ASSERT_TRUE(profiles->fact(fact(*id, "plan", R"({"rows":[7]})")));
  // Taken after the plan, by value, so the comparison at the end covers the rows too and would
  // show a fact that was applied in part before being refused.
  const json::Value before = profiles->current();
  auto applied = profiles->fact(fact(*id, GetParam().event, GetParam().data));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), GetParam().message);
  EXPECT_EQ(profiles->current(), before);
}

// The row cases follow the checks a row passes through: an index must be present, it must lie
// within `rows`, and the row found there must be an object. The event name is checked as well, so
// `sample` is refused although its data is a valid object.
INSTANTIATE_TEST_SUITE_P(Table, ProfilesRefuse,
                         ::testing::Values(RefusedCase{"plan_not_object", "plan", "[1]", "Invalid profile plan"},
                                           RefusedCase{"row_without_index", "row", R"({"status":"x"})", "Missing profile group index"},
                                           RefusedCase{"row_out_of_range", "row", R"({"index":1})", "Unknown profile group"},
                                           RefusedCase{"row_not_object", "row", R"({"index":0})", "Invalid profile group"},
                                           RefusedCase{"unknown_event", "sample", "{}", "Unknown benchmark event"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfilesTest, FactsOfOtherRunsAreIgnored) {
  auto id = profiles->begin(json::Value::object());
  ASSERT_TRUE(id);
  const json::Value before = profiles->current();
  EXPECT_TRUE(profiles->fact(fact(new_id(), "plan", R"({"device":"gpu"})")));
  // This event would be refused for the running report, as `sample` is above. Success here shows
  // that the id is compared before the event is looked at, so a late message from another run is
  // no error, whatever it holds.
  EXPECT_TRUE(profiles->fact(fact(new_id(), "nonsense", "null")));
  EXPECT_EQ(profiles->current(), before);
}

TEST_F(ProfilesTest, RowsWithSamplesAreMeasuredAndProgressWaitsForTheNextSave) {
  const std::string id = running(R"([{"status":"pending"},{"status":"pending"}])", 1);
  // Held in memory until the row fact below saves the whole report, which carries this progress to
  // the disk with it.
  ASSERT_TRUE(profiles->fact(fact(id, "progress", R"({"phase":"generate","index":0})")));
  ASSERT_TRUE(profiles->fact(fact(id, "row", R"({"index":0,"status":"running"})")));
  EXPECT_EQ(on_disk(id)["progress"], js(R"({"phase":"generate","index":0})"));
  // A row that has no samples yet is saved without `statistics`, so a reader must allow for their
  // absence.
  EXPECT_FALSE((*on_disk(id)["rows"].as_array())[0].contains("statistics"));

  // 5 seconds of generation for 20 seconds of audio give an `rtf` of 5 / 20 = 0.25. It is written
  // to the sample as well as to the row's statistics. One sample has no spread, so `sd` is null
  // and not 0.
  ASSERT_TRUE(profiles->fact(fact(id, "row", R"({"index":0,"status":"ok",
      "samples":[{"status":"ok","audio_seconds":20,"generation_seconds":5}]})")));
  const json::Value row = (*on_disk(id)["rows"].as_array())[0];
  EXPECT_EQ(row["statistics"]["rtf"], js(R"({"n":1,"mean":0.25,"sd":null})"));
  EXPECT_EQ((*row["samples"].as_array())[0]["rtf"], js("0.25"));
}

// Rows and the three counts they must give. `completed` is the number of samples measured;
// `resolved` also counts the songs that will not be measured any more because their row has ended.
struct CountCase {
  const char* name;
  const char* rows;
  int total, completed, resolved;
};
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }
class ProfilesCount : public ProfilesTest, public ::testing::WithParamInterface<CountCase> {};

// Suites of four songs; the counts are recounted after the finish too.
TEST_P(ProfilesCount, ResolvedSamples) {
  const CountCase& c = GetParam();
  const std::string id = running(c.rows);
  auto expect = [&](const json::Value& report) {
    EXPECT_EQ(report["total_samples"], json::Value(c.total));
    EXPECT_EQ(report["completed_samples"], json::Value(c.completed));
    EXPECT_EQ(report["resolved_samples"], json::Value(c.resolved));
  };
  expect(on_disk(id));
  // Finishing turns the rows still running or pending into interrupted ones. Those must go on
  // counting just what they measured: if they were taken as ended like a failed row, the first
  // case would jump from 5 resolved to 12.
  ASSERT_TRUE(profiles->finish(js(R"({"status":"stopped"})")));
  expect(on_disk(id));
}

// With four songs a row, the first case resolves 4 + 1 + 0 = 5. In the second, a row skipped by
// `user_stop` resolves its 1 sample while any other skip resolves all 4, again 5. In the third,
// `oom` and a row with no status at all both resolve 4, giving 8, though 2 + 1 = 3 were completed.
INSTANTIATE_TEST_SUITE_P(
    Table, ProfilesCount,
    ::testing::Values(
        CountCase{"OkRunningAndPending",
                  R"([{"status":"ok","samples":[1,2,3,4]},{"status":"running","samples":[1]},{"status":"pending"}])",
                  12, 5, 5},
        CountCase{"StoppedByTheUserCountsWhatItMeasured",
                  R"([{"status":"skipped","skip_kind":"user_stop","samples":[1]},{"status":"skipped","samples":[]}])",
                  8, 1, 5},
        CountCase{"FailedRowsResolveTheWholeSuite", R"([{"status":"oom","samples":[1,2]},{"samples":[1]}])", 8, 3, 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfilesTest, FinishEndsTheRunOnceAndWritesItsMarkdown) {
  // One row of each kind a finish can meet: `ok` and `error` are final and stay, while `running`
  // and `pending` become `interrupted`.
  const std::string id = running(R"([{"status":"ok"},{"status":"running"},{"status":"pending"},{"status":"error"}])");
  ASSERT_TRUE(profiles->fact(fact(id, "progress", R"({"phase":"restore"})")));
  // The members of the result are merged into the report, except `id`: the run's folder is named
  // by it, so a result must not be able to change it.
  ASSERT_TRUE(profiles->finish(js(R"({"status":"complete","recommendations":{"batch":null},"id":"../../elsewhere"})")));
  EXPECT_FALSE(profiles->active());
  const json::Value report = on_disk(id);
  // The finish saves the report and keeps it as the current one, so it stays visible after the run
  // is no longer active.
  EXPECT_EQ(report, profiles->current());
  EXPECT_EQ(report["id"], json::Value(id)) << "the run keeps its id";
  EXPECT_EQ(report["status"], json::Value("complete"));
  EXPECT_TRUE(report["progress"].is_null());
  EXPECT_TRUE(report["finished_at"].is_number());
  std::vector<std::string> statuses;
  for (const json::Value& row : *report["rows"].as_array()) statuses.push_back(*row["status"].as_string());
  EXPECT_EQ(statuses, (std::vector<std::string>{"ok", "interrupted", "interrupted", "error"}));
  const std::string markdown = slurp(root / "profiles" / id / "report.md");
  EXPECT_TRUE(markdown.starts_with("# Tunewick 性能评测\n\n")) << markdown;
  EXPECT_NE(markdown.find("报告 `" + id + "` · complete"), std::string::npos);

  // Later results and facts of the same run change nothing.
  ASSERT_TRUE(profiles->finish(js(R"({"status":"failed","error":"late"})")));
  ASSERT_TRUE(profiles->fact(fact(id, "row", R"({"index":0,"status":"oom"})")));
  EXPECT_EQ(on_disk(id), report);
  EXPECT_EQ(profiles->current(), report);
}

TEST_F(ProfilesTest, AResultThatIsNotAnObjectChangesNothing) {
  const std::string id = running(R"([{"status":"running"}])");
  const json::Value before = profiles->current();
  // Valid JSON of the wrong type. The run stays active and has no `report.md`, so a proper result
  // can still finish it afterwards.
  auto finished = profiles->finish(js("[1]"));
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), "Invalid benchmark result");
  EXPECT_EQ(profiles->current(), before) << "no row is marked before the result is checked";
  EXPECT_TRUE(profiles->active());
  EXPECT_FALSE(fs::exists(root / "profiles" / id / "report.md"));
}

TEST_F(ProfilesTest, StopWritesTheCancelMarkerOfTheRunningReportOnly) {
  const std::string id = running("[]");
  auto stopping = profiles->stop(id);
  ASSERT_TRUE(stopping) << stopping.error().chain_text();
  // Compared as text, which fixes the order of the two members as well as their values.
  EXPECT_EQ(stopping->dump(), R"({"status":"stopping","id":")" + id + R"("})");
  EXPECT_TRUE(fs::exists(root / "profiles" / id / "cancel"));
  // The marker's existence is the whole message, so the file has no content.
  EXPECT_EQ(fs::file_size(root / "profiles" / id / "cancel"), 0u);
  EXPECT_TRUE(profiles->active()) << "running until the measurement ends";
  EXPECT_TRUE(profiles->stop(id)) << "asked again while it stops";

  // An id that was never begun, the running id behind a path prefix, and no id at all: all three
  // get the same refusal, because the argument must equal the running report's id exactly.
  for (const std::string& other : {new_id(), std::string("../") + id, std::string()}) {
    auto refused = profiles->stop(other);
    ASSERT_FALSE(refused) << other;
    EXPECT_EQ(refused.error().message(), "That profile is no longer running");
  }
  ASSERT_TRUE(profiles->finish(js(R"({"status":"stopped"})")));
  // Once the run has finished, its own id is refused as well.
  EXPECT_FALSE(profiles->stop(id));
}

TEST_F(ProfilesTest, OpenFinishesEveryReportAnEarlierServiceLeftRunning) {
  // Three runs with start times 100, 150 and 200; the first and last were still running when their
  // service ended. Two of them are needed to show that opening does not stop at the newest.
  const std::string older = new_id(), newest = new_id(), done = new_id();
  plant(older, js(R"({"id":")" + older + R"(","started_at":100,"status":"running","rows":[{"status":"pending"}]})"));
  plant(done, js(R"({"id":")" + done + R"(","started_at":150,"status":"complete","rows":[]})"));
  plant(newest, js(R"({"id":")" + newest + R"(","started_at":200,"status":"running","progress":{"phase":"generate"},
      "rows":[{"status":"running"},{"status":"ok"}]})"));
  // All the repair happens while opening: the expectations below read the files without calling
  // anything else on the store first.
  reopen();
  for (const std::string& id : {older, newest}) {
    const json::Value report = on_disk(id);
    EXPECT_EQ(report["status"], json::Value("interrupted")) << id;
    EXPECT_EQ(report["error"], json::Value("Service exited during the benchmark"));
    EXPECT_TRUE(report["progress"].is_null());
    EXPECT_TRUE(report["finished_at"].is_number());
    EXPECT_EQ((*report["rows"].as_array())[0]["status"], json::Value("interrupted"));
    EXPECT_TRUE(fs::exists(root / "profiles" / id / "report.md"));
  }
  // Just the row that was unfinished is marked; a result that was already measured is kept.
  EXPECT_EQ((*on_disk(newest)["rows"].as_array())[1]["status"], json::Value("ok"));
  EXPECT_EQ(on_disk(done)["status"], json::Value("complete"));
  // The report with the latest `started_at`, 200, becomes the current one. It is shown by the
  // views but is not active, so nothing can be stopped.
  EXPECT_EQ(profiles->current()["id"], json::Value(newest));
  EXPECT_FALSE(profiles->active());
  EXPECT_EQ(view(std::nullopt)["status"], json::Value("interrupted"));
}

// A measurement process killed with its service, or with its worker only,
// leaves its scratch folder in the run's folder, whatever the run's report
// says then (running, failed once the worker's call failed, or no readable
// report at all): the next start removes every one, and nothing else.
TEST_F(ProfilesTest, OpenRemovesTheScratchOfEveryMeasurementThatWasCutOff) {
  // One planted run. The id has a default initializer, so the table below gives the report alone
  // and each element still gets an id of its own.
  struct Run {
    const char* report;  // the report's own members; none for a report that cannot be read
    std::string id = new_id();
  };
  Run runs[] = {{R"("started_at":100,"status":"running","rows":[])"},
                {R"("started_at":150,"status":"failed","error":"Model executor request interrupted","rows":[])"},
                {R"("started_at":200,"status":"complete","rows":[])"},
                {nullptr}};
  for (const Run& run : runs) {
    if (run.report) {
      plant(run.id, js(R"({"id":")" + run.id + R"(",)" + run.report + "}"));
    } else {
      fs::create_directories(root / "profiles" / run.id);
      // Cut off in the middle of the object, as JSON that cannot be parsed. Clearing scratch must
      // therefore go by the folders it finds and not by the reports it can read.
      std::ofstream(root / "profiles" / run.id / "report.json") << R"({"id":)";
    }
    // The `measure-` prefix marks scratch. It holds a file two levels down, so the removal has to
    // be recursive to succeed.
    const fs::path scratch = root / "profiles" / run.id / "measure-k3j2x9";
    fs::create_directories(scratch / "songs");
    std::ofstream(scratch / "songs" / "audio.f32") << std::string(4096, 'x');
    // Both halves of the rule are tested: this has the prefix but is a file, and `kept` is a
    // folder but lacks the prefix. Neither may be removed.
    std::ofstream(root / "profiles" / run.id / "measure-notes.txt") << "a file of that name is not scratch";
    fs::create_directories(root / "profiles" / run.id / "kept");
  }
  reopen();
  for (const Run& run : runs) {
    const std::string label = run.report ? run.report : "unreadable";
    EXPECT_FALSE(fs::exists(root / "profiles" / run.id / "measure-k3j2x9")) << label;
    EXPECT_TRUE(fs::exists(root / "profiles" / run.id / "measure-notes.txt")) << label;
    EXPECT_TRUE(fs::exists(root / "profiles" / run.id / "kept")) << label;
    EXPECT_TRUE(fs::exists(root / "profiles" / run.id / "report.json")) << label;
  }
}

// A run whose measurement did not reach its own end (its worker died and
// the call failed) leaves scratch that its finish removes; the scratch of
// the run still measuring is its own.
TEST_F(ProfilesTest, AFinishRemovesTheScratchOfTheRunThatEnded) {
  const std::string id = running(R"([{"index":0,"status":"running"}])");
  const fs::path scratch = root / "profiles" / id / "measure-a1b2c3";
  fs::create_directories(scratch / "tmp0" / "logs");
  std::ofstream(scratch / "tmp0" / "logs" / "lm.log") << "loading";
  // Called in the middle of a run, this must pass over the active run's folder: deleting there
  // would take files from under the process that is measuring.
  profiles->clear_scratch();
  EXPECT_TRUE(fs::exists(scratch)) << "the running measurement's scratch is its own";
  // The same folder goes once the run has ended, even though it ended as failed, and without a
  // restart of the service.
  ASSERT_TRUE(profiles->finish(js(R"({"status":"failed","error":"Model executor request interrupted"})")));
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_EQ(on_disk(id)["status"], json::Value("failed"));
}

// A report whose own id is not its folder's would lead the store's writes
// somewhere else: it is never read back, so nothing is written for it.
TEST_F(ProfilesTest, AReportNamingAnotherIdIsNeverRead) {
  // The folder name is a valid id, so it is the report's content that rules it out. The second
  // report names a well-formed id, which shows that the id must match the folder and not merely
  // look right.
  const std::string folder = new_id();
  plant(folder, js(R"({"id":"../../x","started_at":1,"status":"running","rows":[]})"));
  const std::string other = new_id();
  plant(other, js(R"({"id":")" + new_id() + R"(","started_at":2,"status":"running","rows":[]})"));
  // Both reports say `running`, a state that opening would otherwise finish and give a
  // `report.md`. The unchanged list of files below shows they were passed over.
  reopen();
  EXPECT_TRUE(profiles->current().is_null());
  EXPECT_EQ(view(std::nullopt), json::Value());
  EXPECT_EQ(*profiles->history(), json::Value::array());
  EXPECT_FALSE(profiles->snapshot(folder, false, std::nullopt));
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(root)) left.push_back(fs::relative(entry.path(), root));
  // Directory iteration has no defined order, so both lists are sorted before they are compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> planted = {"profiles", "profiles/" + folder, "profiles/" + folder + "/report.json",
                                      "profiles/" + other, "profiles/" + other + "/report.json"};
  std::sort(planted.begin(), planted.end());
  EXPECT_EQ(left, planted) << "nothing was written";
  // Nor does a worker's plan change the run's id.
  const std::string id = running("[]");
  // The plan is accepted and its id is dropped; refusing the whole plan would fail the assertion.
  ASSERT_TRUE(profiles->fact(fact(id, "plan", R"({"id":"../../x","device":{}})")));
  EXPECT_EQ(profiles->current()["id"], json::Value(id));
}

TEST_F(ProfilesTest, ViewsOfTheCurrentReportAreCopies) {
  EXPECT_EQ(view(std::nullopt), json::Value()) << "no report yet";
  const std::string id = running(R"([{"status":"running","samples":[{"status":"ok","audio_seconds":10}]}])");
  // Progress is not on the disk at this point, so finding it in the view shows that the view is
  // made from the store's memory.
  ASSERT_TRUE(profiles->fact(fact(id, "progress", R"({"phase":"generate"})")));
  json::Value live = view(std::nullopt);
  EXPECT_EQ(live["progress"], js(R"({"phase":"generate"})"));
  // The row came with the plan and has no statistics in the store; the view works them out from
  // its one sample.
  EXPECT_EQ((*live["rows"].as_array())[0]["statistics"]["audio_seconds"]["n"], json::Value(1)) << "enriched";
  EXPECT_FALSE((*profiles->current()["rows"].as_array())[0].contains("statistics")) << "on a copy";
  // Asking for the current report by its id gives the same as asking without one, live progress
  // included, and not the older file.
  EXPECT_EQ(view(id), live);
  ASSERT_TRUE(profiles->finish(js(R"({"status":"complete"})")));
  EXPECT_TRUE(view(std::nullopt)["progress"].is_null());
}

TEST_F(ProfilesTest, SavedReportsAreFoundByTheirIdOnly) {
  const std::string saved = new_id();
  plant(saved, js(R"({"id":")" + saved + R"(","status":"complete","rows":[]})"));
  // 32 hexadecimal digits in capitals, with a folder and a report that agree with each other. It
  // is still not found, because an id must be in lower case.
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789";
  plant(upper, js(R"({"id":")" + upper + R"(","status":"complete"})"));
  reopen();
  EXPECT_EQ(view(saved)["id"], json::Value(saved));
  // A malformed id, a path and an id that was never saved all end in the same `not_found` error.
  for (const std::string& id : {upper, std::string("../") + saved, new_id()}) {
    auto missing = profiles->snapshot(id, false, std::nullopt);
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error().message(), "Not found");
    EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
  }
}

TEST_F(ProfilesTest, TheReferenceInCompactForm) {
  // The reference is available by name although no report was ever saved here.
  const json::Value full = view("reference");
  EXPECT_EQ(full["id"], json::Value("reference"));
  EXPECT_EQ((*full["rows"].as_array())[0]["statistics"]["version"], json::Value(2));
  const json::Value compact = view("reference", true);
  EXPECT_FALSE(compact.contains("launch"));
  const json::Value& row = (*compact["rows"].as_array())[0];
  EXPECT_FALSE(row.contains("samples"));
  EXPECT_EQ(row["sample_count"], json::Value(10));
  const json::Value& first = (*row["song_rates"].as_array())[0];
  EXPECT_EQ(first["id"], json::Value("01"));
  // The compact form copies the rate from the sample, so the two must be equal without any
  // rounding.
  EXPECT_EQ(first["stages"]["plan"]["tok_s"], (*full["rows"].as_array())[0]["samples"].as_array()->front()["stages"]["plan"]["tok_s"]);
  // A baseline is a saved report, never the reference.
  const std::string id = running("[]");
  auto compared = profiles->snapshot(std::nullopt, false, std::string("reference"));
  ASSERT_FALSE(compared);
  EXPECT_EQ(compared.error().message(), "Not found");
  (void)id;
}

TEST_F(ProfilesTest, CompactDropsSeriesAndSamples) {
  // The first row holds both bulky and small values side by side; the second has a number for
  // `memory` and a string for `samples`, to show that unexpected types are tolerated.
  const std::string id = running(R"([{"status":"ok","memory":{"series":[1,2],"worker_rss_mib":5},
      "configuration":{"load_memory":{"a":1},"lm":"x"},
      "samples":[{"id":"01","status":"ok","stages":{"music":{"tok_s":9.5,"spans":[]}},"windows":[]}]},
      {"status":"pending","memory":3,"samples":"none"}])");
  const json::Value compact = view(std::nullopt, true);
  EXPECT_FALSE(compact.contains("launch"));
  // The compact form is cut from a copy, so `launch` is still in the store.
  EXPECT_TRUE(profiles->current().contains("launch"));
  const json::Array& rows = *compact["rows"].as_array();
  EXPECT_EQ(rows[0]["memory"], js(R"({"worker_rss_mib":5})"));
  EXPECT_EQ(rows[0]["configuration"], js(R"({"lm":"x"})"));
  // A song keeps its id and three rates. A stage it lacks is listed with a null rate, so a client
  // can read `plan`, `abc` and `music` without checking that they are there.
  EXPECT_EQ(rows[0]["song_rates"], js(R"([{"id":"01","stages":{"plan":{"tok_s":null},"abc":{"tok_s":null},
      "music":{"tok_s":9.5}}}])"));
  // Samples that are not an array count as 0 and give an empty `song_rates`, and a `memory` that
  // is not an object passes through unchanged.
  EXPECT_EQ(rows[1]["sample_count"], json::Value(0));
  EXPECT_EQ(rows[1]["song_rates"], json::Value::array());
  EXPECT_EQ(rows[1]["memory"], json::Value(3));
  (void)id;
}

// A report and a saved baseline, each of one "ok" row unless a case says
// otherwise; the baseline's values are subtracted from the report's.
struct CompareCase {
  const char* name;
  const char* report;    // merged over the report's defaults
  const char* baseline;  // merged over the baseline's defaults
  // `compatible` says whether suite and recipe agree. It can be true while no delta appears, when
  // no row of the baseline matches.
  const char* block;     // the expected comparison block, without its id
  const char* deltas;    // the delta keys of the report's first row; "null": none at all
};
void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }
class ProfilesCompare : public ProfilesTest, public ::testing::WithParamInterface<CompareCase> {};

// Builds a complete report and then replaces whole top-level members. Nothing is merged deeper: a
// case that overrides `rows` has to repeat all the values it needs, and one that overrides
// `device` without a `revision` has none.
json::Value compare_fixture(std::string_view id, std::string_view overrides) {
  json::Value report = js(R"({"status":"complete","version":"0.3.2","suite":{"sha256":"s1"},"recipe":{"steps":8},
      "device":{"revision":"r1","gpu":{"name":"GPU","runtime":"cuda","uuid":"u1"}},
      "rows":[{"status":"ok","model":"A","backend":"cpp","precision":"F16","mode":"stream","concurrency":1,
               "summary":{"realtime":2.0,"stages":{"plan":{"tok_s":50},"abc":{"tok_s":60},"music":{"tok_s":70}}},
               "memory":{"worker_rss_mib":500,"device_peak_increase_mib":1000,"device_used_mib":3000,
                         "gpu_source":"nvml"}}]})");
  report.set("id", id);
  const json::Value changes = js(overrides);
  for (const auto& [key, value] : *changes.as_object()) report.set(key, value);
  return report;
}

TEST_P(ProfilesCompare, Deltas) {
  const CompareCase& c = GetParam();
  const std::string mine = new_id(), base = new_id();
  plant(mine, compare_fixture(mine, c.report));
  plant(base, compare_fixture(base, c.baseline));
  reopen();
  const json::Value compared = view(mine, false, base);
  const json::Value block = js(c.block);
  json::Value expected_block = json::Value::object();
  // The baseline's id is made anew on each run, so it cannot stand in the table and is added here.
  expected_block.set("id", base);
  for (const auto& [key, value] : *block.as_object()) expected_block.set(key, value);
  EXPECT_EQ(compared["comparison"], expected_block);
  json::Value deltas = json::Value::object();
  // Collects whatever starts with `delta_`, so a delta that should not be there fails the case as
  // surely as a wrong value does.
  for (const auto& [key, value] : *(*compared["rows"].as_array())[0].as_object()) {
    if (key.starts_with("delta_")) deltas.set(key, value);
  }
  const json::Value wanted = js(c.deltas);
  EXPECT_EQ(deltas, wanted.is_null() ? json::Value::object() : wanted);
  // Comparing is part of the view: neither the deltas nor the `comparison` block reach the file.
  EXPECT_EQ(on_disk(mine), compare_fixture(mine, c.report)) << "the saved report is not changed";
}

// `SameMachine` matches although the models differ, so the model is not part of the match.
// Realtime is a percentage, (3.0 − 2.0) / 2.0 = 50; the others are differences, such as 65.5 − 70
// = −4.5 for music. Two missing suite digests do not count as equal. Another GPU `uuid` drops the
// device deltas but keeps the worker's memory. A baseline realtime of 0 cannot be divided by, so
// that key is absent, while other missing values give a null delta.
INSTANTIATE_TEST_SUITE_P(
    Table, ProfilesCompare,
    ::testing::Values(
        CompareCase{"SameMachine", R"({"rows":[{"status":"ok","model":"B","backend":"cpp","precision":"F16",
                       "mode":"stream","concurrency":1,"summary":{"realtime":3.0,"stages":{"plan":{"tok_s":55},
                       "abc":{"tok_s":60},"music":{"tok_s":65.5}}},"memory":{"worker_rss_mib":450,
                       "device_peak_increase_mib":1100,"device_used_mib":2900,"gpu_source":"nvml"}}]})",
                    "{}", R"({"compatible":true,"version":"0.3.2","revision":"r1"})",
                    R"({"delta_realtime_percent":50.0,"delta_stage_tok_s":{"plan":5.0,"abc":0.0,"music":-4.5},
                        "delta_worker_rss_mib":-50.0,"delta_device_peak_increase_mib":100.0,
                        "delta_device_used_mib":-100.0})"},
        CompareCase{"AnotherSuite", "{}", R"({"suite":{"sha256":"s2"},"version":"0.3.1"})",
                    R"({"compatible":false,"version":"0.3.1","revision":"r1"})", "null"},
        CompareCase{"AnotherRecipe", "{}", R"({"recipe":{"steps":50}})",
                    R"({"compatible":false,"version":"0.3.2","revision":"r1"})", "null"},
        CompareCase{"NoSuiteDigest", R"({"suite":{}})", R"({"suite":{}})",
                    R"({"compatible":false,"version":"0.3.2","revision":"r1"})", "null"},
        CompareCase{"AnotherGpuHasNoDeviceDeltas", "{}",
                    R"({"device":{"gpu":{"name":"GPU","runtime":"cuda","uuid":"u2"}}})",
                    R"({"compatible":true,"version":"0.3.2","revision":null})",
                    R"({"delta_realtime_percent":0.0,"delta_stage_tok_s":{"plan":0.0,"abc":0.0,"music":0.0},
                        "delta_worker_rss_mib":0.0})"},
        CompareCase{"NoMatchingConfiguration", "{}",
                    R"({"rows":[{"status":"ok","backend":"cpp","precision":"F16","mode":"whole","concurrency":1},
                                {"status":"oom","backend":"cpp","precision":"F16","mode":"stream","concurrency":1}]})",
                    R"({"compatible":true,"version":"0.3.2","revision":"r1"})", "null"},
        CompareCase{"ABaselineWithoutRealtime", "{}",
                    R"({"rows":[{"status":"ok","backend":"cpp","precision":"F16","mode":"stream","concurrency":1,
                        "summary":{"realtime":0,"stages":{"plan":{"tok_s":40}}},"memory":{"gpu_source":"nvml"}}]})",
                    R"({"compatible":true,"version":"0.3.2","revision":"r1"})",
                    R"({"delta_stage_tok_s":{"plan":10.0,"abc":null,"music":null},"delta_worker_rss_mib":null,
                        "delta_device_peak_increase_mib":null,"delta_device_used_mib":null})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfilesTest, HistoryListsReadableReportsNewestFirst) {
  // The expected order is by `started_at`: 30.5, 20, 10, then the report without one.
  const std::string a = new_id(), b = new_id(), c = new_id(), broken = new_id(), undated = new_id();
  plant(a, js(R"({"id":")" + a + R"(","started_at":10,"status":"complete","version":"0.3.2",
      "device":{"revision":"r","gpu":{"name":"GPU"}},"rows":[{},{}]})"));
  plant(b, js(R"({"id":")" + b + R"(","started_at":30.5,"status":"failed","rows":"none"})"));
  plant(undated, js(R"({"id":")" + undated + R"(","status":"complete"})"));
  plant(c, js(R"({"id":")" + c + R"(","started_at":20,"status":"stopped"})"));
  fs::create_directories(root / "profiles" / broken);
  std::ofstream(root / "profiles" / broken / "report.json") << "{\"id\":";
  fs::create_directories(root / "profiles" / new_id());  // no report at all
  // It has the latest start time, 99, and would head the list, but its folder name is not a valid
  // id.
  plant("notes", js(R"({"id":"notes","started_at":99})"));
  // There is no `reopen` before this call: the store was opened over a missing folder, so the
  // history has to be read from the disk when asked for.
  auto history = profiles->history();
  ASSERT_TRUE(history) << history.error().chain_text();
  std::vector<json::Value> ids;
  for (const json::Value& entry : *history->as_array()) ids.push_back(entry["id"]);
  EXPECT_EQ(ids, (std::vector<json::Value>{json::Value(b), json::Value(c), json::Value(a), json::Value(undated)}));
  // Compared as text to fix the order of the members. `groups` is the number of rows, here 2,
  // while `revision` and `device` are lifted out of the nested device object.
  EXPECT_EQ(history->as_array()->at(2).dump(),
            R"({"id":")" + a + R"(","started_at":10,"status":"complete","version":"0.3.2","revision":"r","groups":2,)"
            R"("device":"GPU"})");
  // This is the report whose `rows` is a string: it is still listed, with null in place of a
  // count.
  EXPECT_EQ(history->as_array()->at(0)["groups"], json::Value());
}

}  // namespace
}  // namespace tunewick::daemon
