// The song library over HTTP against the real `tunewick serve`: uploads
// decoded by the real model worker, workspaces and playlists kept across a
// restart of the service, and song deletion while the worker runs a song.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "shared/json.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/tests/service_fixture.hpp"

namespace tunewick {
namespace {

using namespace test_service;
using test_support::js;
using test_support::raw_exchange;
using test_support::slurp;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// In two channels this makes 96,000 bytes of 16-bit samples on the way in and 192,000 bytes of
// floats once decoded. The size, event and range checks below derive from it.
constexpr std::uint32_t kFrames = 24'000;  // half a second at 48 kHz

// Appends the bytes in the host's order, which gives the little-endian fields a WAV file needs on
// a little-endian machine.
void put16(std::string& out, std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }
void put32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

// A 48 kHz stereo 16-bit WAV file of a quiet tone; `keep` cuts the file
// after that many bytes, as a transfer that broke off would.
std::string wav(std::uint32_t frames, std::size_t keep = std::string::npos) {
  // Two channels of two bytes each make four bytes per frame, so kFrames gives 96,000 bytes.
  const std::uint32_t data = frames * 4;
  std::string out = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: the other 36 header bytes plus the samples.
  // The whole header is therefore 44 bytes, the figure the cut files below count from.
  put32(out, 36 + data);
  out += "WAVEfmt ";
  // The format chunk is 16 bytes long: integer PCM, two channels, sample rate, bytes per second,
  // bytes per frame and bits per sample, in that fixed order.
  put32(out, 16);
  put16(out, 1);
  put16(out, 2);
  put32(out, 48'000);
  put32(out, 48'000 * 4);
  put16(out, 4);
  put16(out, 16);
  out += "data";
  // The declared length follows frames and not keep, so a cut file promises more samples than it
  // holds.
  put32(out, data);
  for (std::uint32_t n = 0; n < frames; ++n) {
    // A square wave with a period of 100 frames, 480 Hz at this rate. It starts on the positive
    // half, so the first decoded sample has a known value, 2000.
    const auto sample = static_cast<std::int16_t>((n % 100 < 50) ? 2000 : -2000);
    put16(out, static_cast<std::uint16_t>(sample));
    put16(out, static_cast<std::uint16_t>(sample));
  }
  // With the default npos, substr returns the whole file; a keep past the end does the same.
  return out.substr(0, keep);
}

// The version folders of the library (the store's documents are files).
std::vector<std::string> version_folders(const fs::path& versions) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code form yields an empty range instead of throwing when the folder does not exist
  // yet. Directory order is unspecified, so callers compare the result with an empty list or look
  // at its size.
  for (const auto& entry : fs::directory_iterator(versions, ec)) {
    if (entry.is_directory()) out.push_back(entry.path().filename().string());
  }
  return out;
}

// Upload bodies the front end received into the versions folder and has not
// moved or removed.
std::size_t received_bodies(const fs::path& versions) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(versions, ec)) {
    // Searching backwards from position 0 can match only at the start of the name, which makes
    // this a prefix test.
    if (entry.path().filename().string().rfind(".upload-", 0) == 0) ++count;
  }
  return count;
}

// An absent value sends no header at all, while an empty one sends the header with nothing in it.
// The upload table uses both forms.
httplib::Headers upload_headers(const std::optional<std::string>& name, const std::optional<std::string>& workspace) {
  httplib::Headers headers;
  if (name) headers.emplace("X-Filename", *name);
  if (workspace) headers.emplace("X-Workspace", *workspace);
  return headers;
}

// Shared steps for tests that run one or more services on the same root folder. start() must come
// first, because it records the port that post() and the tests' own clients use; stop() ends a
// service before another is started on the same files.
class Library : public Serve {
 protected:
  // The service on the test's library, answering HTTP.
  std::unique_ptr<Program> start(const std::string& name) {
    auto service = serve(name);
    // Assigned anew at each start, so after a restart the same helpers reach the new service.
    port = service->announced_port();
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_GT(port, 0) << service->output();
    return service;
  }
  void stop(Program& service) {
    ::kill(service.pid(), SIGTERM);
    // Waiting here means the old process has ended before a test goes on to start the next one.
    // Anything but exit code 0 fails the test and prints the service's output.
    EXPECT_EQ(service.wait_exit(), 0) << service.output();
  }
  httplib::Result post(const std::string& path, const std::string& body) {
    auto c = client(port);
    return c.Post(path.c_str(), body, "application/json");
  }
  fs::path versions() const { return root / "library" / "versions"; }

  // Stays 0 until start() has run.
  int port = 0;
};

// ---- uploads that become songs ---------------------------------------------

struct GoodUpload {
  const char* name;
  std::optional<std::string> filename;  // X-Filename as sent
  std::optional<std::string> workspace;  // X-Workspace as sent
  // Also the base of the stored upload name, which is this title with .wav added when a filename
  // was sent.
  std::string title;
  std::string stored_workspace;
};

// Headers are percent-decoded first: the third name becomes "my songs/démo.wav", its last part is
// "démo.wav", and without the extension the title is "démo". "a.b.wav" loses just its last
// extension. A missing filename gives the title "song", and a missing or empty workspace gives
// "default".
const GoodUpload kGoodUploads[] = {
    {"plain_name", "take one.wav", std::nullopt, "take one", "default"},
    {"no_name_header", std::nullopt, "", "song", "default"},
    {"percent_encoded_path_keeps_the_last_part", "my%20songs%2Fd%C3%A9mo.wav", "live%20sets", "d\u00e9mo",
     "live sets"},
    {"workspace_id_stored_as_given", "a.b.wav", "3f9a0c12ab77", "a.b", "3f9a0c12ab77"},
};

// The upload is answered once the song is complete, so its events and files can be checked
// straight after the reply without polling. All cases run one after another against one service.
TEST_F(Library, SmallWavUploadsBecomeCompleteSongsWithTwoEvents) {
  auto service = start("uploads");
  auto c = client(port);
  for (const GoodUpload& u : kGoodUploads) {
    SCOPED_TRACE(u.name);
    auto answer = c.Post("/api/library/upload", upload_headers(u.filename, u.workspace), wav(kFrames), "audio/wav");
    // The result is false when no response arrived; reading it would then be invalid, hence the
    // fatal check.
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body << service->output();
    const json::Value song = parse(answer->body);
    const std::string id = str(song["id"]);
    // The id goes into request paths and names the song's folder, so the checks below depend on
    // it.
    ASSERT_EQ(id.size(), 32u) << answer->body;
    EXPECT_EQ(str(song["status"]), "complete");
    EXPECT_EQ(str(song["song"]["title"]), u.title);
    EXPECT_EQ(str(song["song"]["workspace"]), u.stored_workspace);
    EXPECT_EQ(str(song["song"]["cover"]), fmt::format("/api/sessions/{}/cover?v=final", id));
    // The stored name keeps the extension the title drops, but not the leading folders: "démo.wav"
    // for the third case. With no filename sent it is plain "song".
    EXPECT_EQ(str(song["options"]["upload"]), u.filename ? u.title + ".wav" : "song");

    const json::Value page = get_json(port, fmt::format("/api/sessions/{}/events?since=0", id));
    const json::Array* events = page["events"].as_array();
    ASSERT_TRUE(events) << page.dump();
    // Fatal, because the lines below index both events.
    ASSERT_EQ(events->size(), 2u) << page.dump();
    EXPECT_EQ(str((*events)[0]["event"]), "audio");
    EXPECT_EQ((*events)[0]["start"].as_u64(), 0u);
    // Event positions count frames, not bytes or single samples, so the end is 24,000 for stereo
    // audio too.
    EXPECT_EQ((*events)[0]["end"].as_u64(), kFrames);
    EXPECT_EQ((*events)[0]["sample_rate"].as_u64(), 48000u);
    EXPECT_EQ((*events)[0]["retained"], json::Value(true));
    EXPECT_EQ(str((*events)[1]["event"]), "status");
    EXPECT_EQ(str((*events)[1]["status"]), "complete");
    EXPECT_EQ((*events)[1]["samples"].as_u64(), kFrames);
    // Sequence numbers start at 1 and have no gaps, which is why since=0 returns the full list.
    for (std::size_t n = 0; n < events->size(); ++n) EXPECT_EQ((*events)[n]["seq"].as_u64(), n + 1);

    const fs::path folder = versions() / id;
    // Nothing called upload may stay in the song's folder once the song is complete.
    EXPECT_FALSE(fs::exists(folder / "upload"));
    // 24,000 frames of two 4-byte floats are 192,000 bytes.
    EXPECT_EQ(fs::file_size(folder / "audio.f32"), std::uintmax_t{kFrames} * 2 * 4);
    // Read from disk, so the stored title and workspace are checked apart from the HTTP answer.
    EXPECT_EQ(str(js(slurp(folder / "song.json"))["title"]), u.title);
    EXPECT_EQ(str(js(slurp(folder / "song.json"))["workspace"]), u.stored_workspace);

    // The decoded audio is the tone that was sent, and it plays.
    const std::string audio = slurp(folder / "audio.f32");
    ASSERT_GE(audio.size(), 4u);
    float first = 0;
    std::memcpy(&first, audio.data(), 4);
    // 16-bit samples are scaled by 1/32768, so 2000 becomes about 0.0610.
    EXPECT_NEAR(first, 2000.0 / 32768.0, 1e-6);
    // The range is in frames with an exclusive end, so 0 to kFrames covers the whole song.
    auto pcm = c.Get(fmt::format("/api/sessions/{}/pcm?start=0&end={}", id, kFrames).c_str());
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->status, 200) << pcm->body;
    EXPECT_EQ(pcm->body.size(), std::size_t{kFrames} * 2 * 4);
    // An uploaded song is finished: its listening mix is kept.
    EXPECT_TRUE(test_support::eventually([&] {
      // Listed afresh on each try, as the listening- file may appear some time after the upload
      // was answered.
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("listening-")) return true;
      }
      return false;
    }));
  }
  stop(*service);
}

// ---- uploads that are refused ----------------------------------------------

struct BadUpload {
  const char* name;
  std::string filename;
  std::string body;
  // Compared with the whole error text, not a part of it.
  std::string error;
};

// The second file keeps 48,000 of its 96,000 sample bytes, and the third is a bare 44-byte header
// that still declares them all. An empty body gets the size message, not the audio one. Names are
// judged after decoding and on their last part: "a%2F.." comes down to ".." and "songs%2F" to
// nothing, and both count as missing.
const BadUpload kBadUploads[] = {
    {"not_audio", "notes.wav", "these are words, not sound\n", "The file could not be read as audio"},
    {"cut_short", "cut.wav", wav(kFrames, 44 + kFrames * 2), "The file could not be read as audio"},
    {"header_only", "bare.wav", wav(kFrames, 44), "The file could not be read as audio"},
    {"empty", "empty.wav", "", "The audio file must be smaller than 300 MB"},
    {"name_dot", ".", wav(kFrames), "Missing filename"},
    {"name_dot_dot", "..", wav(kFrames), "Missing filename"},
    {"name_path_to_dot_dot", "a%2F..", wav(kFrames), "Missing filename"},
    {"name_ends_in_a_slash", "songs%2F", wav(kFrames), "Missing filename"},
    {"name_holds_nul", "a%00b.wav", wav(kFrames), "Invalid filename"},
    {"name_not_utf8", "%ff.wav", wav(kFrames), "invalid utf-8 sequence"},
};

TEST_F(Library, RefusedUploadsLeaveNoFolderAndNoSong) {
  // A body an earlier service was still receiving when it ended.
  fs::create_directories(versions());
  // The name carries the prefix received_bodies() counts, so the first check after the start shows
  // whether this leftover was removed.
  std::ofstream(versions() / ".upload-0123456789abcdef0123456789abcdef.part") << "RIFF";
  auto service = start("refused");
  EXPECT_EQ(received_bodies(versions()), 0u);
  auto c = client(port);
  for (const BadUpload& u : kBadUploads) {
    SCOPED_TRACE(u.name);
    auto answer = c.Post("/api/library/upload", upload_headers(u.filename, std::nullopt), u.body, "audio/wav");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400) << answer->body;
    EXPECT_EQ(str(parse(answer->body)["error"]), u.error) << answer->body;
    // Checked after each case, so a leftover is reported under the case that made it.
    EXPECT_EQ(version_folders(versions()), std::vector<std::string>{}) << service->output();
    EXPECT_EQ(received_bodies(versions()), 0u);
  }

  // Over the limit: refused from the declared length, before any byte.
  const std::string head = fmt::format(
      "POST /api/library/upload HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Filename: big.wav\r\n"
      "Content-Length: 300000001\r\nConnection: close\r\n\r\n",
      port);
  // Sent raw because the headers declare 300,000,001 bytes and no body follows; the reply has to
  // come without one.
  const std::string reply = raw_exchange(port, head);
  EXPECT_NE(reply.find(" 400 "), std::string::npos) << reply;
  EXPECT_NE(reply.find("The audio file must be smaller than 300 MB"), std::string::npos) << reply;
  EXPECT_EQ(version_folders(versions()), std::vector<std::string>{});

  // The service still takes a good file afterwards.
  auto good = c.Post("/api/library/upload", upload_headers("fine.wav", std::nullopt), wav(kFrames), "audio/wav");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200) << good->body;
  // Exactly one folder: the good song's, and none from the refusals before it.
  EXPECT_EQ(version_folders(versions()).size(), 1u);
  EXPECT_EQ(received_bodies(versions()), 0u);
  stop(*service);
}

// ---- workspaces and playlists ------------------------------------------------

TEST_F(Library, WorkspacesAndPlaylistsSurviveARestart) {
  auto first = start("first");
  const json::Value empty = get_json(port, "/api/library");
  // The default workspace is listed even when nothing has been stored, and the next check shows
  // that reading the library does not create its file.
  EXPECT_EQ(empty.dump(), R"({"workspaces":[{"id":"default","name":""}],"playlists":[]})");
  EXPECT_FALSE(fs::exists(versions() / "library.json"));

  auto workspace = post("/api/library", R"({"action":"create_workspace","name":"Demos"})");
  ASSERT_TRUE(workspace);
  ASSERT_EQ(workspace->status, 200) << workspace->body;
  // The default workspace holds index 0, so the new one is at index 1.
  const std::string workspace_id = str((*parse(workspace->body)["workspaces"].as_array())[1]["id"]);
  ASSERT_EQ(workspace_id.size(), 12u) << workspace->body;

  auto playlist = post("/api/library", R"({"action":"create_playlist","name":"Road"})");
  ASSERT_TRUE(playlist);
  ASSERT_EQ(playlist->status, 200) << playlist->body;
  const std::string playlist_id = str((*parse(playlist->body)["playlists"].as_array())[0]["id"]);
  ASSERT_EQ(playlist_id.size(), 12u) << playlist->body;

  auto c = client(port);
  // The song goes into the new workspace here, which the deletion at the end of the test relies
  // on.
  auto uploaded = c.Post("/api/library/upload", upload_headers("road.wav", workspace_id), wav(kFrames), "audio/wav");
  ASSERT_TRUE(uploaded);
  ASSERT_EQ(uploaded->status, 200) << uploaded->body;
  const std::string song_id = str(parse(uploaded->body)["id"]);
  // The rename comes after the song is added, so the listing compared later also shows that
  // renaming keeps a playlist's songs. Doubled braces are fmt's escape for single ones.
  for (const std::string& body :
       {fmt::format(R"({{"action":"add_song","id":"{}","song":"{}"}})", playlist_id, song_id),
        fmt::format(R"({{"action":"rename_playlist","id":"{}","name":"Road trip"}})", playlist_id)}) {
    auto done = post("/api/library", body);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->status, 200) << done->body;
  }

  // Ids of the wrong form or kind name nothing, and change nothing.
  const std::string before = get_json(port, "/api/library").dump();
  struct Refusal {
    std::string body, error;
  };
  // The second case sends a real id of the wrong kind, a workspace's to a playlist action. Ids
  // that are a number or null are refused like unknown ones, and a missing name is reported by its
  // quoted key.
  const Refusal refusals[] = {
      {R"({"action":"rename_workspace","id":"../../x","name":"y"})", "Unknown collection"},
      {fmt::format(R"({{"action":"rename_playlist","id":"{}","name":"y"}})", workspace_id), "Unknown collection"},
      {R"({"action":"add_song","id":12,"song":"x"})", "Unknown playlist"},
      {R"({"action":"remove_song","id":null,"song":"x"})", "Unknown playlist"},
      {R"({"action":"rename_song","id":"x"})", "Unknown library action"},
      {R"({"action":"move_workspace","id":"default"})", "Unknown collection action"},
      {R"({"action":"create_workspace"})", "'name'"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.body);
    auto answer = post("/api/library", r.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400) << answer->body;
    EXPECT_EQ(str(parse(answer->body)["error"]), r.error);
  }
  // One comparison after all refusals, which covers every one of them.
  EXPECT_EQ(get_json(port, "/api/library").dump(), before);
  // The first service must be gone before the second starts, so what the second lists can come
  // only from disk.
  stop(*first);

  auto second = start("second");
  const json::Value after = get_json(port, "/api/library");
  // Equal text means the same ids, the same order and the same fields.
  EXPECT_EQ(after.dump(), before);
  EXPECT_EQ(after.dump(), fmt::format(R"({{"workspaces":[{{"id":"default","name":""}},{{"id":"{}","name":"Demos"}}],)"
                                      R"("playlists":[{{"id":"{}","name":"Road trip","songs":["{}"]}}]}})",
                                      workspace_id, playlist_id, song_id));

  // Deleting the workspace sends its song home; the change is on disk.
  auto removed = post("/api/library", fmt::format(R"({{"action":"delete_workspace","id":"{}"}})", workspace_id));
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->status, 200) << removed->body;
  // Read straight from the song's folder, without asking the service.
  EXPECT_EQ(str(js(slurp(versions() / song_id / "song.json"))["workspace"]), "default");
  stop(*second);
}

// ---- song deletion -------------------------------------------------------------

TEST_F(Library, ASongTheWorkerRunsCannotBeDeletedUntilItStops) {
  // A slow plan stage keeps the song in the worker for a while.
  json::Value commands = parse(slurp(root / "commands.json"));
  // The element at index 2 is replaced by options that delay the plan stage, and the list is then
  // put back into commands.
  json::Value lm = commands["lm"];
  (*lm.as_array())[2] = json::Value(R"({"delay":{"plan":0.25}})");
  commands.set("lm", lm);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // service starts.
  std::ofstream(root / "commands.json", std::ios::trunc) << commands.dump();

  auto service = start("running");
  ASSERT_TRUE(test_service::wait_ready(port)) << service->output();
  auto created = post("/api/sessions", R"({"caption":"a slow one","duration":10,"seed":3})");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  const std::string id = str(parse(created->body)["id"]);
  auto listed = post("/api/library", R"({"action":"create_playlist","name":"p"})");
  ASSERT_TRUE(listed);
  const std::string playlist_id = str((*parse(listed->body)["playlists"].as_array())[0]["id"]);
  ASSERT_EQ(post("/api/library", fmt::format(R"({{"action":"add_song","id":"{}","song":"{}"}})", playlist_id, id))->status,
            200);
  // Taken with the song already in the playlist, so the later comparison shows that a refused
  // deletion does not drop it from there.
  const std::string before = get_json(port, "/api/library").dump();

  // The same request is refused first and accepted later; only the song's state changes in
  // between.
  const std::string deletion = fmt::format(R"({{"action":"delete_song","id":"{}"}})", id);
  auto refused = post("/api/library", deletion);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400) << refused->body;
  EXPECT_EQ(str(parse(refused->body)["error"]), "Wait until the song has finished");
  EXPECT_EQ(get_json(port, "/api/library").dump(), before);
  EXPECT_TRUE(fs::exists(versions() / id / "session.json"));
  const std::string running = str(get_json(port, "/api/sessions/" + id)["status"]);
  // Both are valid, since the worker may or may not have taken the song by now.
  EXPECT_TRUE(running == "queued" || running == "running") << running;

  auto stopped = post(fmt::format("/api/sessions/{}/stop", id), "");
  ASSERT_TRUE(stopped);
  ASSERT_EQ(stopped->status, 200) << stopped->body;
  // Once the worker has let the song go, it may leave.
  std::optional<httplib::Result> deleted;
  const auto end = Clock::now() + 60s;
  while (Clock::now() < end) {
    auto answer = post("/api/library", deletion);
    ASSERT_TRUE(answer);
    if (answer->status == 200) {
      deleted = std::move(answer);
      break;
    }
    // The stop request can be answered before the worker is done, so refusals are expected for a
    // while, but with no other reason than this one.
    EXPECT_EQ(str(parse(answer->body)["error"]), "Wait until the song has finished");
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(deleted) << service->output();
  // The playlist stays and just loses the song. The folder and the session must be gone as well.
  EXPECT_EQ(parse((*deleted)->body)["playlists"].dump(),
            fmt::format(R"([{{"id":"{}","name":"p","songs":[]}}])", playlist_id));
  EXPECT_FALSE(fs::exists(versions() / id));
  auto gone = client(port).Get(("/api/sessions/" + id).c_str());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  stop(*service);
}

}  // namespace
}  // namespace tunewick
