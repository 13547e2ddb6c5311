// The audio routes over real HTTP on loopback: the PCM ranges of a running
// and a finished song, the kept listening mix, and the downloads, on an App
// whose worker is the scriptable fake.
#include "tunewick/daemon/routes_audio.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "tunewick/tests/routes_fixture.hpp"

namespace tunewick::daemon::api {
namespace {

using routes_fixture::Answer;
using routes_fixture::kRun;
using routes_fixture::raw_get;
using routes_fixture::RoutesTest;
using test_support::eventually;
using test_support::js;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct PcmCase {
  std::string name, query;
  int status;
  std::string error;    // for a refusal
  std::size_t frames;   // for a range
  float first;          // left sample of the first frame
};
void PrintTo(const PcmCase& c, std::ostream* os) { *os << c.query; }
class Pcm : public RoutesTest, public ::testing::WithParamInterface<PcmCase> {};

TEST_P(Pcm, RangesOfAFinishedSong) {
  start(kRun);
  std::string id = finished_song();  // 48,000 frames, each holding its number
  const PcmCase& c = GetParam();
  Answer a = get(fmt::format("/api/sessions/{}/pcm{}", id, c.query));
  ASSERT_EQ(a.status, c.status) << a.body;
  if (c.status != 200) {
    EXPECT_EQ(a.json()["error"], json::Value(c.error));
    return;
  }
  EXPECT_EQ(a.header("Content-Type"), "application/octet-stream");
  ASSERT_EQ(a.body.size(), c.frames * 8);
  if (c.frames) {
    float left;
    std::memcpy(&left, a.body.data(), 4);
    EXPECT_EQ(left, c.first);
  }
  EXPECT_TRUE(files_named(id, "range-").empty()) << "the range file is removed once opened";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Pcm,
    ::testing::Values(PcmCase{"TrackByDefault", "?start=10&end=20", 200, "", 10, 20.0f},
                      PcmCase{"Preview", "?start=10&end=20&mix=preview", 200, "", 10, 10.0f},
                      PcmCase{"Empty", "?start=0&end=0", 200, "", 0, 0},
                      PcmCase{"ToTheEnd", "?start=47999&end=48000", 200, "", 1, 2 * 47999.0f},
                      PcmCase{"Trimmed", "?start=%20%2B5%20&end=6", 200, "", 1, 10.0f},
                      PcmCase{"PastTheEnd", "?start=0&end=48001", 400, "PCM range is outside committed samples", 0, 0},
                      PcmCase{"Backwards", "?start=5&end=4", 400, "PCM range is outside committed samples", 0, 0},
                      PcmCase{"BeforeStart", "?start=-1&end=4", 400, "PCM range is outside committed samples", 0, 0},
                      PcmCase{"BadMix", "?start=0&end=1&mix=both", 400,
                              "Track playback requires a completed or stopped session", 0, 0},
                      PcmCase{"BadNumber", "?start=1.5&end=4", 400, "invalid literal for int() with base 10: '1.5'", 0, 0},
                      PcmCase{"NoEnd", "?start=0", 404, "unknown session or range", 0, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(RoutesTest, ARunningSongPlaysOnlyThePreview) {
  start();
  std::string id = create();
  Answer preview = get(fmt::format("/api/sessions/{}/pcm?start=0&end=0", id));
  EXPECT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(sent("pcm").back()["track"], json::Value(false));
  Answer track = get(fmt::format("/api/sessions/{}/pcm?start=0&end=0&mix=track", id));
  EXPECT_EQ(track.status, 400);
  EXPECT_EQ(track.json()["error"], json::Value("Track playback requires a completed or stopped session"));
}

// The left sample of each frame of a PCM body.
std::vector<float> left_samples(const std::string& body) {
  std::vector<float> out(body.size() / 8);
  for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(&out[i], body.data() + 8 * i, 4);
  return out;
}

TEST_F(RoutesTest, AFinishedSongsTrackMixIsKeptAndServedWithoutTheWorker) {
  start(kRun);
  std::string id = finished_song();
  // Made as the song finished, before anyone asks, and moved into place whole.
  EXPECT_TRUE(eventually([&] {
    const auto kept = files_named(id, "listening-");
    return kept.size() == 1 && kept[0].ends_with(".f32");
  }));
  Answer first = get(fmt::format("/api/sessions/{}/pcm?start=100&end=103", id));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(left_samples(first.body), (std::vector<float>{200, 202, 204}));
  ASSERT_EQ(files_named(id, "listening-").size(), 1u);
  EXPECT_EQ(fs::file_size(folder(id) / files_named(id, "listening-")[0]), 48'000u * 8);
  EXPECT_EQ(sent("listening_mix").size(), 1u);

  // Later ranges, and byte ranges of them, cost no worker call.
  Answer later = get(fmt::format("/api/sessions/{}/pcm?start=47998&end=48000", id));
  EXPECT_EQ(left_samples(later.body), (std::vector<float>{2 * 47998.0f, 2 * 47999.0f}));
  Answer part = call("GET", fmt::format("/api/sessions/{}/pcm?start=10&end=20", id), "", {{"Range", "bytes=8-15"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range"), "bytes 8-15/80");
  EXPECT_EQ(left_samples(part.body), (std::vector<float>{22}));
  Answer beyond = call("GET", fmt::format("/api/sessions/{}/pcm?start=10&end=20", id), "", {{"Range", "bytes=80-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */80");
  EXPECT_EQ(sent("listening_mix").size(), 1u);
  EXPECT_TRUE(sent("pcm").empty());

  // A download reads the kept mix.
  EXPECT_EQ(get(fmt::format("/api/sessions/{}/wav", id)).status, 200);
  EXPECT_EQ(sent("export").back()["mix"], json::Value(files_named(id, "listening-")[0]));

  // A changed recording gets a new mix, and the old one goes.
  const std::string old_mix = files_named(id, "listening-")[0];
  {
    std::ofstream recording(folder(id) / "audio.f32", std::ios::binary | std::ios::trunc);
    const std::vector<float> ones(2 * 48'000, 1.0f);
    recording.write(reinterpret_cast<const char*>(ones.data()), static_cast<std::streamsize>(ones.size() * 4));
  }
  fs::last_write_time(folder(id) / "audio.f32", fs::last_write_time(folder(id) / "audio.f32") + 2s);
  // The worker computes the range until the new mix is kept, which it may
  // be already when the range reaches the worker's lane; never the old mix.
  EXPECT_EQ(left_samples(get(fmt::format("/api/sessions/{}/pcm?start=5&end=6", id)).body), (std::vector<float>{2}));
  const std::size_t computed = sent("pcm").size();
  EXPECT_LE(computed, 1u);
  EXPECT_TRUE(eventually([&] {
    const auto kept = files_named(id, "listening-");
    return kept.size() == 1 && kept[0] != old_mix && kept[0].ends_with(".f32");
  }));
  EXPECT_EQ(sent("listening_mix").size(), 2u);
  EXPECT_EQ(left_samples(get(fmt::format("/api/sessions/{}/pcm?start=7&end=8", id)).body), (std::vector<float>{2}));
  EXPECT_EQ(sent("pcm").size(), computed);

  // A deleted song takes its kept mix with it.
  Answer deleted = post("/api/library", fmt::format(R"({{"action":"delete_song","id":"{}"}})", id));
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_FALSE(fs::exists(folder(id)));
}

// A finished song of an earlier pass is checked by its files before its
// first range, never by the worker, which may be busy or stopped: its audio
// there is a range, whatever the worker would say; its audio gone is none.
TEST_F(RoutesTest, ASongOfAnEarlierPassIsCheckedBeforeItsFirstRange) {
  start(kRun);
  const std::string id = finished_song();
  const std::string range = fmt::format("/api/sessions/{}/pcm?start=0&end=2", id);
  ASSERT_EQ(get(range).status, 200);
  stop();

  start(js(R"({"missing":true})"));
  const std::size_t before = sent("validate").size();
  EXPECT_EQ(get(range).status, 200);
  EXPECT_EQ(get(fmt::format("/api/sessions/{}/events?since=0", id)).status, 200);
  EXPECT_EQ(get(fmt::format("/api/sessions/{}", id)).status, 200);
  EXPECT_EQ(sent("validate").size(), before) << "the worker is not asked";

  fs::resize_file(folder(id) / "audio.f32", 8);  // one frame of the song's frames left
  Answer gone = get(range);
  EXPECT_EQ(gone.status, 404) << gone.body;
  EXPECT_EQ(sent("validate").size(), before);
}

TEST_F(RoutesTest, ATrackRangeIsAnsweredWhenItsMixCannotBeKept) {
  // As on a full disk: the worker cannot write the mix, and the range comes
  // through a memory file instead, leaving nothing in the song folder.
  start(js(R"({"run":true,"pattern":true,"frames":48000,"refuse":{"listening_mix":"No space left on device"}})"));
  std::string id = finished_song();
  const auto before = files_named(id, "");
  Answer range = get(fmt::format("/api/sessions/{}/pcm?start=7&end=9", id));
  ASSERT_EQ(range.status, 200) << range.body;
  EXPECT_EQ(left_samples(range.body), (std::vector<float>{14, 16}));
  EXPECT_EQ(sent("pcm").back()["track"], json::Value(true));
  EXPECT_EQ(files_named(id, ""), before);
  EXPECT_EQ(sent("export").size(), 0u);
  EXPECT_EQ(get(fmt::format("/api/sessions/{}/flac", id)).status, 200);
  EXPECT_EQ(sent("export").back().find("mix"), nullptr) << "the download computes the mix itself";
}

TEST_F(RoutesTest, PreviewRangesComeFromTheRecordingUnlessTheyNeedBridging) {
  start(kRun);
  std::string id = finished_song();  // frames from 33 on hold samples beyond full scale
  Answer plain = get(fmt::format("/api/sessions/{}/pcm?start=10&end=12&mix=preview", id));
  EXPECT_EQ(left_samples(plain.body), (std::vector<float>{10, 11}));
  EXPECT_TRUE(sent("pcm").empty());
  // A sample the worker must bridge sends that range, and only that one, to it.
  {
    std::fstream recording(folder(id) / "audio.f32", std::ios::binary | std::ios::in | std::ios::out);
    recording.seekp(8 * 20);
    const float huge = 1e9f;
    recording.write(reinterpret_cast<const char*>(&huge), 4);
  }
  for (const char* range : {"start=19&end=21", "start=0&end=30", "start=30&end=34"}) {
    EXPECT_EQ(get(fmt::format("/api/sessions/{}/pcm?{}&mix=preview", id, range)).status, 200);
  }
  EXPECT_EQ(sent("pcm").size(), 3u);
  EXPECT_EQ(sent("pcm").back()["track"], json::Value(false));
  EXPECT_EQ(left_samples(get(fmt::format("/api/sessions/{}/pcm?start=21&end=23&mix=preview", id)).body),
            (std::vector<float>{21, 22}));
  EXPECT_EQ(sent("pcm").size(), 3u);
}

TEST_F(RoutesTest, OneRangeIsAtMostThirtyTwoSeconds) {
  start(js(R"({"run":true,"frames":1536001})"));
  std::string id = finished_song();
  Answer whole = get(fmt::format("/api/sessions/{}/pcm?start=1&end=1536001", id));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 1'536'000u * 8);
  EXPECT_EQ(get(fmt::format("/api/sessions/{}/pcm?start=0&end=1536001", id)).status, 400);
}

TEST_F(RoutesTest, AClientLeavingMidStreamLeavesTheServiceHealthy) {
  start(js(R"({"run":true,"frames":1536000})"));
  std::string id = finished_song();
  for (int i = 0; i < 4; ++i) {
    httplib::Client c("127.0.0.1", port);
    std::size_t got = 0;
    auto r = c.Get(fmt::format("/api/sessions/{}/pcm?start=0&end=1536000", id).c_str(),
                   [&](const char*, std::size_t n) { return (got += n) < 100'000; });
    EXPECT_FALSE(r);
  }
  EXPECT_EQ(get("/api/identity").status, 200);
  EXPECT_TRUE(eventually([&] { return files_named(id, "range-").empty(); }));
}

struct ExportCase {
  std::string format, type;
};
void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.format; }
class Export : public RoutesTest, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(Export, DownloadsUnderTheTitle) {
  start(kRun);
  std::string id = finished_song(R"({"caption":"Café de nuit"})");
  const ExportCase& c = GetParam();
  Answer a = get(fmt::format("/api/sessions/{}/{}", id, c.format));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, fmt::format("{} 48000", c.format));
  EXPECT_EQ(a.header("Content-Type"), c.type);
  // The client library decodes percent signs in header values: read the
  // header as it is on the wire.
  EXPECT_NE(raw_get(port, fmt::format("/api/sessions/{}/{}", id, c.format)).find(
                fmt::format("Content-Disposition: attachment; filename=\"tunewick-{}.{}\"; filename*=UTF-8''Caf%C3%A9%20de%20nuit.{}\r\n",
                            id.substr(0, 8), c.format, c.format)),
            std::string::npos);
  EXPECT_TRUE(files_named(id, "export-").empty());
}

TEST_F(RoutesTest, TheDownloadNameKeepsNoDirectionControlOrLeadingDash) {
  start(kRun);
  std::string id = finished_song(R"({"caption":"-evil\u202egalf.exe"})");
  EXPECT_NE(raw_get(port, fmt::format("/api/sessions/{}/flac", id)).find(
                fmt::format("filename*=UTF-8''evilgalf%2Eexe.flac\r\n")),
            std::string::npos)
      << raw_get(port, fmt::format("/api/sessions/{}/flac", id));
}

INSTANTIATE_TEST_SUITE_P(Table, Export,
                         ::testing::Values(ExportCase{"wav", "audio/wav"}, ExportCase{"mp3", "audio/mpeg"},
                                           ExportCase{"flac", "audio/flac"}),
                         [](const auto& info) { return info.param.format; });

TEST_F(RoutesTest, ASongWithoutAudioHasNoExport) {
  start();
  std::string id = create();
  Answer a = get(fmt::format("/api/sessions/{}/wav", id));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json()["error"], json::Value("This version has no audio yet"));
  EXPECT_TRUE(sent("export").empty());
}

// How many requests of the worker's lane are handled at once.
constexpr int kWorkerLane = 16;

// A range of a finished song of an earlier pass is read from its recording
// on the lane that never waits for the worker: with the worker stopped (and
// not given up on while the test runs) and its own lane taken by twice as
// many requests as it handles at once, each waiting for the worker, the
// range is answered while they all still wait.
TEST_F(RoutesTest, ARangeOfAnEarlierPassWaitsForNoneOfTheWorkersRequests) {
  watch = {.stopped = 1h, .quiet = 1h, .answer = 1h};
  read_limit = 120s;
  // Silence: plain samples, which a range reads from the recording as they are.
  start(js(R"({"run":true,"frames":48000})"));
  const std::string id = finished_song();
  ASSERT_FALSE(id.empty());
  stop();

  start();
  const pid_t worker = app->engine()->pid();
  ASSERT_EQ(::kill(worker, SIGSTOP), 0);
  // Each export first asks the worker whether the song's files are whole.
  std::atomic<int> answered{0};
  std::vector<std::thread> waiting;
  for (int i = 0; i < 2 * kWorkerLane; ++i) {
    waiting.emplace_back([&] {
      get(fmt::format("/api/sessions/{}/wav", id));
      ++answered;
    });
  }
  const bool lane_full = eventually([&] { return app->engine()->inline_calls() >= kWorkerLane; }, 30s);

  const int range = lane_full ? get(fmt::format("/api/sessions/{}/pcm?start=0&end=4800&mix=preview", id)).status : 0;
  const int done_meanwhile = answered.load();

  ASSERT_EQ(::kill(worker, SIGCONT), 0);
  for (std::thread& t : waiting) t.join();
  ASSERT_TRUE(lane_full) << app->engine()->inline_calls() << " calls wait for the worker";
  EXPECT_EQ(range, 200);
  EXPECT_EQ(done_meanwhile, 0) << "the worker's lane was not taken all the while";
}

}  // namespace
}  // namespace tunewick::daemon::api
