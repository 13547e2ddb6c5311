// The song routes over real HTTP on loopback: a song followed by its
// events, its control, its score and the page's timings, on an App whose
// worker is the scriptable fake.
#include "tunewick/daemon/routes_songs.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/settings.hpp"
#include "tunewick/tests/routes_fixture.hpp"

namespace tunewick::daemon::api {
namespace {

using routes_fixture::Answer;
using routes_fixture::kRun;
using routes_fixture::RoutesTest;
using test_support::eventually;
using test_support::js;
using test_support::slurp;
namespace fs = std::filesystem;

TEST_F(RoutesTest, ASongIsFollowedToItsEndWithoutLosingAnEvent) {
  start(kRun);
  std::string id = create(R"({"caption":"rain on tin","batch":2})");
  // The number of the last event seen. Each request asks for what comes after it, so 0 begins with
  // the first event.
  std::uint64_t since = 0;
  std::vector<std::uint64_t> seqs;
  json::Value last;
  // Pages are fetched until one reports the song as complete. Its events are collected before the
  // status is looked at, so those of the last page are kept too.
  ASSERT_TRUE(eventually([&] {
    last = get(fmt::format("/api/sessions/{}/events?since={}", id, since)).json();
    for (const json::Value& e : *last["events"].as_array()) {
      seqs.push_back(*e["seq"].as_u64());
      since = seqs.back();
    }
    return last["status"] == json::Value("complete");
  }));
  // The finishing page may be the one that brought the last events.
  json::Value rest = get(fmt::format("/api/sessions/{}/events?since={}", id, since)).json();
  EXPECT_TRUE(rest["events"].as_array()->empty()) << "events after the finished status: " << rest.dump();
  // Numbers start at 1 and have no gaps, so a lost or repeated event shows at its place: with 1,
  // 2, 4 the check at i = 2 expects 3 and fails. An empty list would pass this loop unnoticed,
  // hence the next check.
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
  EXPECT_FALSE(seqs.empty());

  json::Value record = get("/api/sessions/" + id).json();
  EXPECT_EQ(record["id"], json::Value(id));
  EXPECT_EQ(record["status"], json::Value("complete"));
}

// A query string with the expected status. The last field has two meanings: for 200 the number of
// the first event returned, written as text, otherwise the error message.
struct SinceCase {
  std::string name, query;
  int status;
  std::string first_seq_or_error;
};
void PrintTo(const SinceCase& c, std::ostream* os) { *os << c.query; }
class Since : public RoutesTest, public ::testing::WithParamInterface<SinceCase> {};

TEST_P(Since, ReadsFromItsNumber) {
  start(kRun);
  std::string id = finished_song();
  const SinceCase& c = GetParam();
  // The query is appended as it is, so each row brings its own "?", and the Absent row sends none.
  Answer a = get(fmt::format("/api/sessions/{}/events{}", id, c.query));
  ASSERT_EQ(a.status, c.status) << a.body;
  if (c.status == 200) {
    // Reads the first event without checking that there is one, so the finished song must have
    // logged more events than the largest number asked for: at least 3 for "?since=2".
    EXPECT_EQ((*a.json()["events"].as_array())[0]["seq"].dump(), c.first_seq_or_error) << a.body;
  } else {
    EXPECT_EQ(a.json()["error"], json::Value(c.first_seq_or_error));
  }
}

// A negative number reads from the start. %2B is an encoded plus sign, so "+1" is read as 1 and
// event 2 comes first, whereas the space from %20 is refused and not trimmed. The Huge row has 20
// digits and exceeds the largest 64-bit value, 18446744073709551615.
INSTANTIATE_TEST_SUITE_P(Table, Since,
                         ::testing::Values(SinceCase{"Absent", "", 200, "1"}, SinceCase{"Negative", "?since=-4", 200, "1"},
                                           SinceCase{"Two", "?since=2", 200, "3"},
                                           SinceCase{"Plus", "?since=%2B1", 200, "2"},
                                           SinceCase{"Letters", "?since=x", 400, "invalid digit found in string"},
                                           SinceCase{"Spaced", "?since=%201", 400, "invalid digit found in string"},
                                           SinceCase{"Empty", "?since=", 400, "cannot parse integer from empty string"},
                                           SinceCase{"Huge", "?since=99999999999999999999", 400,
                                                     "number too large to fit in target type"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RoutesTest, AQueuedSongHasNoEventsYetAndProgressOnRequest) {
  start();
  create();                   // runs, and holds the worker
  std::string id = create();  // waits behind it, with nothing logged yet
  ASSERT_FALSE(fs::exists(folder(id) / "events.jsonl"));
  // The missing log file is answered as an empty list and not as an error, and "progress" appears
  // as null because it was asked for.
  EXPECT_EQ(get(fmt::format("/api/sessions/{}/events?progress=1", id)).body,
            R"({"events":[],"status":"queued","progress":null})");
}

TEST_F(RoutesTest, StopGoesToTheServiceCore) {
  start();
  std::string id = create();
  Answer stopped = post(fmt::format("/api/sessions/{}/stop", id), "null");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.json()["id"], json::Value(id));
  // Exactly one cancel has reached the worker: the route hands the stop on and doesn't repeat it.
  ASSERT_EQ(sent("cancel").size(), 1u);
}

TEST_F(RoutesTest, AScoreInTheLogIsAnsweredWithoutTheWorker) {
  start(kRun);
  std::string id = finished_song();
  // The events are saved straight into the song's log, as if the run had written them. The ASSERT
  // inside leaves only the lambda, so after a failure there the test still goes on to the request.
  app->store.with([&](Store& s) {
    ASSERT_TRUE(s.save(*s.get(id), {js(R"({"event":"abc","text":"X:1"})"), js(R"({"event":"abc_final","text":"  X:2\nK:G\n"})")}));
  });
  Answer a = post(fmt::format("/api/sessions/{}/score", id));
  ASSERT_EQ(a.status, 200) << a.body;
  // The final score wins over the earlier "abc" event, and white space at both ends is cut off:
  // two leading spaces and the last line break are gone, the inner one stays.
  EXPECT_EQ(a.body, R"({"abc":"X:2\nK:G","source":"song","seconds":1})");
  EXPECT_TRUE(sent("score").empty());
}

TEST_F(RoutesTest, AScoreIsTranscribedOnceTheAddOnIsReady) {
  start(kRun);
  std::string unfinished = create();
  // From here on new songs don't finish. The first was created under kRun and still completes,
  // which is awaited below; the second stays running for the early request.
  ASSERT_TRUE(app->engine()->call("script", js(R"({"run":false})")));
  std::string running = create();
  Answer early = post(fmt::format("/api/sessions/{}/score", running));
  EXPECT_EQ(early.json()["error"], json::Value("Wait until the song has finished")) << early.body;

  std::string id = unfinished;
  ASSERT_TRUE(eventually([&] { return get(fmt::format("/api/sessions/{}/events", id)).json()["status"] == json::Value("complete"); }));
  Answer none = post(fmt::format("/api/sessions/{}/score", id));
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body, R"({"error":"Install SheetSage2 first","install":true})");

  // A folder in the settings is only half of what is needed. Until the worker also reports the
  // add-on as ready, the answer stays 409 and no score command is sent.
  ASSERT_TRUE(settings::merge(js(R"({"sheetsage2":"/tmp/addon"})")));
  EXPECT_EQ(post(fmt::format("/api/sessions/{}/score", id)).status, 409) << "the add-on is not ready";
  EXPECT_TRUE(sent("score").empty());

  ASSERT_TRUE(app->engine()->call("script", js(R"({"cover_ready":true})")));
  Answer made = post(fmt::format("/api/sessions/{}/score", id));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body, R"({"abc":"X:1\nK:C\nCDEF|","source":"sheetsage2","seconds":1.0,"transcribe_seconds":1.5})");
  // The folder passed to the worker is the one saved in the settings.
  EXPECT_EQ(sent("score").at(0)["folder"], json::Value("/tmp/addon"));

  // The first transcription was kept with the song, so the second request finds it there: the
  // source is now "song", and the count of score commands stays at 1.
  Answer again = post(fmt::format("/api/sessions/{}/score", id));
  EXPECT_EQ(again.json()["source"], json::Value("song")) << again.body;
  EXPECT_EQ(sent("score").size(), 1u);
}

// A timing sent by the page, whether it is accepted, and the line then expected in the file; the
// line is empty for refused rows.
struct TimingCase {
  std::string name, body;
  bool ok;
  std::string line;
};
void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.body; }
class Timing : public RoutesTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(Timing, IsRecordedWhenValid) {
  start();
  std::string id = create();
  const TimingCase& c = GetParam();
  Answer a = post(fmt::format("/api/sessions/{}/metrics", id), c.body);
  if (c.ok) {
    EXPECT_EQ(a.body, R"({"recorded":true})");
    // What is stored is the value as it was understood and not the body as sent, one JSON object
    // to a line.
    EXPECT_EQ(slurp(folder(id) / "client_metrics.jsonl"), c.line + "\n");
  } else {
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json()["error"], json::Value("invalid browser timing"));
    // A refused timing must not even create the file.
    EXPECT_FALSE(fs::exists(folder(id) / "client_metrics.jsonl"));
  }
}

// Seconds may come as a number, as text with spaces around it (" 2.5 " is stored as 2.5) or as a
// bool (true is stored as 1). Refused are negative and infinite values, a double sign, a kind
// outside the known ones and a missing value, all with the same message.
INSTANTIATE_TEST_SUITE_P(
    Table, Timing,
    ::testing::Values(TimingCase{"Number", R"({"kind":"abc_buffer","seconds":0.25})", true, R"({"kind":"abc_buffer","seconds":0.25})"},
                      TimingCase{"Text", R"({"kind":"audio_playable","seconds":" 2.5 "})", true,
                                 R"({"kind":"audio_playable","seconds":2.5})"},
                      TimingCase{"True", R"({"kind":"audio_buffer","seconds":true})", true,
                                 R"({"kind":"audio_buffer","seconds":1})"},
                      TimingCase{"Negative", R"({"kind":"abc_buffer","seconds":-1})", false, ""},
                      TimingCase{"Infinite", R"({"kind":"abc_buffer","seconds":"inf"})", false, ""},
                      TimingCase{"DoubleSign", R"({"kind":"abc_buffer","seconds":"+-1"})", false, ""},
                      TimingCase{"NewKind", R"({"kind":"page_load","seconds":1})", false, ""},
                      TimingCase{"NoSeconds", R"({"kind":"abc_buffer"})", false, ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tunewick::daemon::api
