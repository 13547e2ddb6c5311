// Benchmarks over real HTTP on loopback: the front end serving an App whose
// worker is the scriptable fake, with a real benchmark store and song store
// in a temporary folder. A run's start, its facts, stop and finish, and the
// report routes.
#include "tunewick/daemon/routes_profile.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tunewick/daemon/app.hpp"
#include "tunewick/daemon/ids.hpp"
#include "tunewick/daemon/profile_run.hpp"
#include "tunewick/tests/routes_fixture.hpp"

namespace tunewick::daemon::api {
namespace {

using routes_fixture::Answer;
using routes_fixture::RoutesTest;
using test_support::eventually;
using test_support::js;
using test_support::slurp;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One ok song measured in the only row of a one-song suite.
const char* kMeasured = R"({"profile_events":[
  ["progress",{"phase":"detect"}],
  ["plan",{"profile_mode":"custom","suite":{"sha256":"s","samples":[{"id":"01"}]},
           "rows":[{"index":0,"backend":"cpp","precision":"F16","mode":"stream","concurrency":1,"status":"pending"}]}],
  ["row",{"index":0,"status":"running"}],
  ["progress",{"phase":"generate","index":0}],
  ["row",{"index":0,"status":"ok","samples":[{"id":"01","status":"ok","audio_seconds":20,"generation_seconds":5,
          "first_pcm_seconds":1}],"summary":{"realtime":4.0}}]],
  "profile_result":{"status":"complete","recommendations":{"single_song":{"row":0}}}})";

// A run that goes on until it is stopped, with one row still to measure.
const char* kHeld = R"({"profile_hold":true,"restore_seconds":0.5,"profile_events":[
  ["plan",{"suite":{"samples":[{"id":"01"},{"id":"02"}]},"rows":[{"index":0,"status":"pending"}]}],
  ["progress",{"phase":"generate","index":0}]],
  "profile_stop_events":[["row",{"index":0,"status":"skipped","skip_kind":"user_stop","samples":[]}]]})";

// A pass that benchmarks keep their launch record from.
class ProfileRoutes : public RoutesTest {
 protected:
  // Set in the constructor because start() copies launch_record into the App's setup; a change
  // after start() would not reach the pass.
  ProfileRoutes() { launch_record = js(R"({"model":"brevix","mode":"auto"})"); }

  // The folder start() opens the benchmark store on. Opening must not create it, since the refusal
  // tests take its absence as proof that no run was begun.
  fs::path profiles_folder() const { return root / "out" / "profiles"; }

  // Starts a run; its id.
  std::string begin(const std::string& body = "{}") {
    // Uses EXPECT and not ASSERT, as a GoogleTest ASSERT can't return from a function that yields
    // a value. A failed start gives an empty id. A second start during a run would fail here,
    // because its answer says "created":false.
    Answer started = post("/api/profile", body);
    EXPECT_EQ(started.status, 202) << started.body;
    const json::Value reply = started.json();
    EXPECT_EQ(reply["created"], json::Value(true)) << started.body;
    const std::string* id = reply["id"].as_string();
    return id ? *id : std::string();
  }
  // The report as a poller sees it, once `done` holds for it.
  json::Value poll(const std::string& id, const std::function<bool(const json::Value&)>& done) {
    // Declared outside the lambda so that the last report fetched survives the wait: it is what a
    // timeout prints and what the caller gets, whether or not `done` came to hold.
    json::Value seen;
    EXPECT_TRUE(eventually([&] {
      seen = get("/api/profile?id=" + id + "&compact=1").json();
      return done(seen);
    }, 20s)) << seen.dump();
    return seen;
  }
  // Treats any status but "running" as the end, so a test that expects "complete" gets a "failed"
  // report at once and shows it, rather than waiting out the 20 seconds.
  static bool ended(const json::Value& report) { return !json::text_is(report, "status", "running"); }
};

// Follows one run through its layers: the selection is checked by the worker, the run is
// requested, the scripted events build the report, and the result is read back from the route, the
// saved files and the history.
TEST_F(ProfileRoutes, ARunGoesFromItsStartToAFinishedReport) {
  start(js(kMeasured));
  const std::string id = begin(R"({"selection":{"device":"cpp-0","samples":["01"]}})");
  // Asserted because the id is put into the queries and file paths below.
  ASSERT_TRUE(valid_id(id)) << id;
  // The worker checked the selection; the run got the checked one, in order.
  ASSERT_EQ(sent("profile_validate").size(), 1u);
  EXPECT_EQ(sent("profile_validate")[0], js(R"({"device":"cpp-0","samples":["01"]})"));
  ASSERT_TRUE(eventually([&] { return sent("profile").size() == 1; }));
  // The client never sent "checked":true, so its presence shows that the run carries the worker's
  // reply to profile_validate and not the client's own selection.
  EXPECT_EQ(sent("profile")[0].dump(),
            R"({"id":")" + id + R"(","full":false,"selection":{"device":"cpp-0","samples":["01"],"checked":true}})");

  const json::Value report = poll(id, ended);
  EXPECT_EQ(report["status"], json::Value("complete"));
  EXPECT_TRUE(report["progress"].is_null());
  // The compact form leaves the launch record out; the saved report.json checked below still has
  // it.
  EXPECT_FALSE(report.contains("launch")) << "compact";
  const json::Value& row = (*report["rows"].as_array())[0];
  EXPECT_EQ(row["sample_count"], json::Value(1));
  // The factor is generation time over audio time: 5 s / 20 s = 0.25, the inverse of the 4.0 in
  // the row's scripted summary.
  EXPECT_EQ(row["statistics"]["rtf"]["mean"], json::Value(0.25));
  EXPECT_EQ(report["recommendations"], js(R"({"single_song":{"row":0}})"));

  // Read from disk and not through a route, so this checks what was stored.
  const json::Value saved = js(slurp(profiles_folder() / id / "report.json"));
  EXPECT_EQ(saved["launch"], js(R"({"model":"brevix","mode":"auto"})"));
  // One row times one sample in the suite makes one measurement. It ended ok, so it counts as
  // completed and as resolved.
  EXPECT_EQ(saved["completed_samples"], json::Value(1));
  EXPECT_EQ(saved["resolved_samples"], json::Value(1));
  // Without an id the route picks the latest report, here the sole run of this pass.
  EXPECT_EQ(get("/api/profile").json()["id"], json::Value(id)) << "the latest report";

  Answer markdown = get("/api/profile/report.md?id=" + id);
  ASSERT_EQ(markdown.status, 200) << markdown.body;
  EXPECT_EQ(markdown.header("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(markdown.header("Content-Disposition"), "attachment; filename=\"tunewick-profile-" + id + ".md\"");
  EXPECT_EQ(markdown.body, slurp(profiles_folder() / id / "report.md"));
  // The label is put together from the row's backend, precision, mode and concurrency, with
  // "stream" shown as 流式 and a concurrency of 1 as ×1. The 1/1 is one sample done out of one.
  EXPECT_NE(markdown.body.find("| Brevix · cpp F16 · 流式 ×1 | 1/1 |"), std::string::npos) << markdown.body;

  const json::Value history = get("/api/profile/history").json();
  // Asserted so that the index on the next line has an element to read.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ((*history.as_array())[0]["status"], json::Value("complete"));
  EXPECT_EQ(get("/api/info").json()["readiness"], json::Value("ready"));
}

// The script holds the run open, which gives the test time to try the other routes against it. The
// run ends when the stop route is called.
TEST_F(ProfileRoutes, WhileARunGoesOnTheServiceIsProfilingUntilItIsStopped) {
  start(js(kHeld));
  const std::string id = begin(R"({"full":true})");
  // The run's thread sends the request once the start is answered.
  ASSERT_TRUE(eventually([&] { return sent("profile").size() == 1; }));
  EXPECT_EQ(sent("profile")[0]["full"], json::Value(true));
  EXPECT_TRUE(sent("profile_validate").empty()) << "no selection to check";
  // Waits for the scripted generate phase, so the requests below meet a run that is under way.
  poll(id, [](const json::Value& r) { return json::text_is(r["progress"], "phase", "generate"); });

  EXPECT_EQ(get("/api/info").json()["readiness"], json::Value("profiling"));
  // A start during a run is answered with the id of the run in progress and "created":false. Its
  // selection is dropped unread: "elsewhere" is never sent to the worker for checking, and no
  // second profile request goes out.
  Answer again = post("/api/profile", R"({"selection":{"device":"elsewhere"}})");
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.json().dump(), R"({"id":")" + id + R"(","created":false})");
  EXPECT_EQ(sent("profile").size(), 1u);
  EXPECT_TRUE(sent("profile_validate").empty());
  // The run has the worker to itself: a new song and the options query, which the worker would
  // have to answer, are both turned away with the same message.
  Answer song = post("/api/sessions", R"({"caption":"rain"})");
  EXPECT_EQ(song.json()["error"], json::Value("A performance profile is running")) << song.body;
  EXPECT_EQ(get("/api/profile/options").json()["error"], json::Value("A performance profile is running"));

  // The answer comes before the run has ended. The script's restore_seconds of 0.5 then stretches
  // the restore phase so that polling can catch it.
  Answer stopping = post("/api/profile/stop", R"({"id":")" + id + R"("})");
  EXPECT_EQ(stopping.json().dump(), R"({"status":"stopping","id":")" + id + R"("})");
  // Still running while the worker brings its models back.
  const json::Value restoring =
      poll(id, [](const json::Value& r) { return json::text_is(r["progress"], "phase", "restore"); });
  // A client that takes "stopping" for the end would be wrong: the status changes when the restore
  // is over.
  EXPECT_EQ(restoring["status"], json::Value("running"));
  const json::Value stopped = poll(id, ended);
  EXPECT_EQ(stopped["status"], json::Value("stopped"));
  // The plan left this row pending; its final state comes from the row event the worker sends on
  // being stopped.
  const json::Value& row = (*stopped["rows"].as_array())[0];
  EXPECT_EQ(row["status"], json::Value("skipped"));
  EXPECT_EQ(row["skip_kind"], json::Value("user_stop"));
  // The suite has two samples, but the skipped row came back with an empty sample list, so nothing
  // counts as resolved.
  EXPECT_EQ(stopped["resolved_samples"], json::Value(0));
  // The id is still that of a real report, yet a stop is refused once its run has ended.
  EXPECT_EQ(post("/api/profile/stop", R"({"id":")" + id + R"("})").json()["error"],
            json::Value("That profile is no longer running"));
  // Checks just that profiling is over, and leaves open which readiness follows.
  EXPECT_NE(get("/api/info").json()["readiness"], json::Value("profiling"));
}

// The start itself succeeds, so the failure can't be told in its answer: it reaches the client
// through the report. The worker's message is kept word for word in the JSON and appears in the
// Markdown too.
TEST_F(ProfileRoutes, AFailedMeasurementFinishesTheReportAsFailed) {
  start(js(R"({"profile_error":"Benchmark process exited before finishing; check the service log"})"));
  const std::string id = begin();
  const json::Value report = poll(id, ended);
  EXPECT_EQ(report["status"], json::Value("failed"));
  EXPECT_EQ(report["error"], json::Value("Benchmark process exited before finishing; check the service log"));
  EXPECT_NE(slurp(profiles_folder() / id / "report.md").find("运行错误 Benchmark process exited"), std::string::npos);
}

TEST_F(ProfileRoutes, AWorkerLostDuringARunFailsIt) {
  start(js(kHeld));
  const std::string id = begin();
  // The worker must not go before the run is under way, or the test would cover a failed start
  // instead.
  poll(id, [](const json::Value& r) { return json::text_is(r["progress"], "phase", "generate"); });
  // The result is ignored on purpose: the call asks the worker to exit, and the report is what
  // shows how the loss was handled.
  app->engine()->call("exit", json::Value::object());
  const json::Value report = poll(id, ended);
  EXPECT_EQ(report["status"], json::Value("failed"));
  // as_string() gives a pointer that is null for other types, so the type is asserted before it is
  // followed.
  ASSERT_TRUE(report["error"].is_string());
  EXPECT_NE(report["error"].as_string()->find("Model executor"), std::string::npos) << report["error"].dump();
}

// One reason to refuse a run. `script` goes to the fake worker and `body` to the route; an empty
// `before` leaves the service as start() left it.
struct RefusalCase {
  const char* name;
  const char* script;
  const char* body;
  std::function<void(App&)> before;  // puts the service in the state the case needs
  int status;
  const char* error;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
// Adds the parameter through WithParamInterface because ProfileRoutes already derives from
// testing::Test; TestWithParam would bring in a second Test base.
class ProfileRefusals : public ProfileRoutes, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ProfileRefusals, BeginNoRun) {
  const RefusalCase& c = GetParam();
  start(js(c.script));
  // Has to follow start(), which creates the App and settles its readiness.
  if (c.before) c.before(*app);
  Answer refused = post("/api/profile", c.body);
  EXPECT_EQ(refused.status, c.status) << refused.body;
  EXPECT_EQ(refused.json()["error"], json::Value(c.error)) << refused.body;
  // A refusal must leave no trace: no profile request at the worker and nothing on disk.
  EXPECT_TRUE(sent("profile").empty());
  EXPECT_FALSE(fs::exists(profiles_folder())) << "no run folder";
}

// The first row is refused by the worker and its message is passed on unchanged. The last two set
// the App's state directly, so neither a slow warm-up nor a real song is needed to reach them.
INSTANTIATE_TEST_SUITE_P(
    Table, ProfileRefusals,
    ::testing::Values(
        RefusalCase{"SelectionTheWorkerRefuses", R"({"refuse":{"profile_validate":"Select an available device"}})",
                    R"({"selection":{"device":"gpu-7"}})", {}, 400, "Select an available device"},
        RefusalCase{"FullThatIsNotABoolean", "{}", R"({"full":"yes"})", {}, 400, "full must be a boolean"},
        RefusalCase{"WarmingUp", "{}", "{}",
                    [](App& app) { app.service.replace_state(js(R"({"readiness":"warming"})")); }, 400,
                    "Wait for the service to finish starting before profiling"},
        RefusalCase{"SongsInTheWorker", "{}", "{}", [](App& app) { app.queue.assignment_running = true; }, 400,
                    "Wait for queued songs to finish before profiling"}),
    [](const auto& info) { return std::string(info.param.name); });

// Once a pass is ending no run begins, and the refusal says why in the
// pass's own words rather than the start-up's.
TEST_F(ProfileRoutes, AShuttingDownServiceRefusesARun) {
  start();
  app->service.shutting_down = true;
  // Called directly and not over HTTP, because the flag set above is also what makes the front end
  // finish serving.
  auto refused = daemon::start_profile(*app, false, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Service is shutting down");
  EXPECT_FALSE(fs::exists(profiles_folder()));
}

// The same refusal as in the table, but with a real song: it stays in the worker because the
// script doesn't tell the fake to play it.
TEST_F(ProfileRoutes, ACurrentSongHoldsARunBackUntilItEnds) {
  start();
  Answer made = post("/api/sessions", R"({"caption":"rain"})");
  ASSERT_EQ(made.status, 200) << made.body;
  Answer refused = post("/api/profile", "{}");
  EXPECT_EQ(refused.json()["error"], json::Value("Wait for queued songs to finish before profiling")) << refused.body;
  ASSERT_TRUE(app->engine()->call("play", json::Value::object()));
  // Needed before begin(): until the flag clears, a start would still be refused with the message
  // above.
  ASSERT_TRUE(eventually([&] { return !app->queue.assignment_running; }));
  EXPECT_TRUE(valid_id(begin()));
}

// An empty `disposition` means that the header is absent, since Answer::header gives an empty
// string for a missing one.
struct ReportCase {
  const char* name;
  const char* path;
  int status;
  const char* expected;  // part of the body
  const char* disposition;
};
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }
class ProfileReports : public ProfileRoutes, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ProfileReports, Answer) {
  const ReportCase& c = GetParam();
  // No run is begun, so the "reference" report has to be there without one.
  start();
  Answer a = get(c.path);
  EXPECT_EQ(a.status, c.status) << a.body;
  EXPECT_NE(a.body.find(c.expected), std::string::npos) << a.body.substr(0, 400);
  EXPECT_EQ(a.header("Content-Disposition"), c.disposition);
}

// The malformed ids and the well-formed but unknown one get the same 404 page, so the answer
// doesn't tell them apart. The last row names a report that exists, as the second row shows, and
// is still a 404 because "reference" is not accepted in `compare`.
INSTANTIATE_TEST_SUITE_P(
    Table, ProfileReports,
    ::testing::Values(
        ReportCase{"ReferenceAsMarkdown", "/api/profile/report.md?id=reference", 200, "报告 `reference` · complete",
                   "attachment; filename=\"tunewick-profile-reference.md\""},
        ReportCase{"ReferenceCompact", "/api/profile?id=reference&compact=1", 200, "\"song_rates\":[", ""},
        ReportCase{"AnIdThatNoReportCanHave", "/api/profile?id=..%2F..%2Fetc", 404, "<title>Error response</title>", ""},
        ReportCase{"AMarkdownIdThatNoReportCanHave", "/api/profile/report.md?id=ABC", 404,
                   "<title>Error response</title>", ""},
        ReportCase{"AnUnknownRun", "/api/profile?id=0123456789abcdef0123456789abcdef", 404,
                   "<title>Error response</title>", ""},
        ReportCase{"TheReferenceIsNoBaseline", "/api/profile?id=reference&compare=reference", 404,
                   "<title>Error response</title>", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The body is compared as text: the worker's options document goes out unchanged.
TEST_F(RoutesTest, ProfileOptionsComeFromTheWorker) {
  start(js(R"({"profile_options":{"selections":["a"]}})"));
  EXPECT_EQ(get("/api/profile/options").body, R"({"selections":["a"]})");
}

// An id of the wrong type, 7, counts as missing. A well-formed id gets past that check and is
// refused because no run is going on.
TEST_F(ProfileRoutes, StopNeedsTheIdOfTheRunningReport) {
  start();
  EXPECT_EQ(post("/api/profile/stop", "{}").json()["error"], json::Value("Missing profile ID"));
  EXPECT_EQ(post("/api/profile/stop", R"({"id":7})").json()["error"], json::Value("Missing profile ID"));
  EXPECT_EQ(post("/api/profile/stop", R"({"id":"0123456789abcdef0123456789abcdef"})").json()["error"],
            json::Value("That profile is no longer running"));
}

}  // namespace
}  // namespace tunewick::daemon::api
