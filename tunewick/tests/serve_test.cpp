// `tunewick serve` as a user runs it: the real program on a free loopback
// port, the real model worker on Python with the tiny model processes, HTTP
// from this test, SIGTERM to end it.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "shared/atomic_file.hpp"
#include "shared/json.hpp"
#include "tunewick/daemon/serve.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/tests/service_fixture.hpp"

namespace tunewick {
namespace {

using test_support::slurp;
using namespace test_service;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Copies four bytes in the host's own order, which gives the right value on a little-endian
// machine. There is no bounds check, so the caller must know that at + 4 lies within bytes.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// A new song of `request`, followed to its end: its id, or "" (and a test
// failure) when it was refused or did not complete.
std::string completed_song(int port, const std::string& request) {
  // Uses EXPECT and ADD_FAILURE because the ASSERT macros return without a value and so do not fit
  // a function that returns a string. Callers must check for "".
  Answer made = post(port, "/api/sessions", request);
  EXPECT_EQ(made.status, 200) << made.raw;
  const std::string id = str(made.body["id"]);
  std::string status;
  // follow waits for the song's end and fills in status; status means something just when follow
  // succeeded.
  if (id.empty() || !follow(port, id, status)) {
    ADD_FAILURE() << "the song did not end";
    return "";
  }
  EXPECT_EQ(status, "complete");
  return status == "complete" ? id : "";
}

// Walks one song through the service in the order a user would: start, readiness, request, events,
// audio ranges, downloads, shutdown.
TEST_F(Serve, OneSongFromItsRequestToItsDownloadsThenSigtermEndsCleanly) {
  auto service = serve("first");
  // A port of 0 or less means that no address was announced; the service's output then goes into
  // the failure message.
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();
  EXPECT_NE(service->output().find("Launch configuration"), std::string::npos) << service->output();

  const json::Value announced = record();
  EXPECT_EQ(announced["port"].as_i64(), port);
  EXPECT_EQ(announced["pid"].as_i64(), service->pid());

  // The first answer comes while the tiny models still warm up.
  std::vector<std::string> seen;
  // Bounds the wait, so that models which never become ready fail the test and do not hang it.
  const auto end = Clock::now() + 120s;
  while (Clock::now() < end && (seen.empty() || seen.back() != "ready")) {
    const std::string readiness = str(get_json(port, "/api/info")["readiness"]);
    // Notes a state when it differs from the last one, so polling every 50 ms leaves a short
    // history such as warming, ready and not hundreds of repeats.
    if (seen.empty() || seen.back() != readiness) seen.push_back(readiness);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(seen.empty());
  // HTTP has to answer before the models are ready; a service that opened its port after warming
  // up would show ready first.
  EXPECT_EQ(seen.front(), "warming");
  EXPECT_EQ(seen.back(), "ready") << service->output();

  auto c = client(port);
  auto created = c.Post("/api/sessions", R"({"caption":"a small waltz","duration":12,"seed":5})", "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  const std::string id = str(parse(created->body)["id"]);
  // The later requests build their paths from this id, so a malformed one stops the test here.
  ASSERT_EQ(id.size(), 32u) << created->body;

  std::string status;
  auto events = follow(port, id, status);
  ASSERT_TRUE(events) << service->output();
  ASSERT_EQ(status, "complete") << service->output();
  // Sequence numbers start at 1 and have no gaps: the event at index 0 carries 1, the next 2. This
  // is what makes a "since" number usable for polling.
  for (std::size_t n = 0; n < events->size(); ++n) EXPECT_EQ((*events)[n]["seq"].as_u64(), n + 1);

  // 12 s at 48 kHz.
  constexpr std::uint32_t kFrames = 12 * 48000;
  // The end is exclusive: 49000 - 1000 = 48000 frames, times 2 channels, times 4 bytes per sample,
  // is 384000 bytes.
  auto range = c.Get(fmt::format("/api/sessions/{}/pcm?start=1000&end=49000", id).c_str());
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 200);
  EXPECT_EQ(range->body.size(), 48000u * 2 * 4);
  // One frame past the end, 576001 against 576000. Such a range is refused and not cut down to
  // fit.
  auto outside = c.Get(fmt::format("/api/sessions/{}/pcm?start=0&end={}", id, kFrames + 1).c_str());
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 400) << outside->body;

  auto wav = c.Get(fmt::format("/api/sessions/{}/wav", id).c_str());
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->status, 200);
  // Guards the fixed header reads below, the furthest of which ends at byte 36.
  ASSERT_GT(wav->body.size(), 44u);
  EXPECT_EQ(wav->body.substr(0, 4), "RIFF");
  EXPECT_EQ(wav->body.substr(8, 4), "WAVE");
  // The data chunk is searched for because other chunks may stand before it; its size is the four
  // bytes after the name.
  const std::size_t data = wav->body.find("data");
  ASSERT_NE(data, std::string::npos);
  // The channel count has 16 bits, but le32 reads 32, so the mask drops the neighbouring field.
  // The block size at 32 is read the same way.
  const std::uint16_t channels = static_cast<std::uint16_t>(le32(wav->body, 22) & 0xffff);
  const std::uint16_t block = static_cast<std::uint16_t>(le32(wav->body, 32) & 0xffff);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(le32(wav->body, 24), 48000u);
  // Data bytes divided by bytes per frame gives frames, which must be 12 * 48000 = 576000.
  EXPECT_EQ(le32(wav->body, data + 4) / block, kFrames);

  auto flac = c.Get(fmt::format("/api/sessions/{}/flac", id).c_str());
  ASSERT_TRUE(flac);
  EXPECT_EQ(flac->status, 200);
  EXPECT_EQ(flac->body.substr(0, 4), "fLaC");
  EXPECT_EQ(flac->get_header_value("Content-Type"), "audio/flac");

  auto mp3 = c.Get(fmt::format("/api/sessions/{}/mp3", id).c_str());
  ASSERT_TRUE(mp3);
  EXPECT_EQ(mp3->status, 200);
  ASSERT_GT(mp3->body.size(), 1000u);
  // An MP3 may open with an ID3 tag or directly with a frame, whose sync is eleven set bits: a
  // byte of 0xff and the top three bits of the next.
  const bool tagged = mp3->body.substr(0, 3) == "ID3";
  const bool framed = static_cast<unsigned char>(mp3->body[0]) == 0xff && (mp3->body[1] & 0xe0) == 0xe0;
  EXPECT_TRUE(tagged || framed);

  ::kill(service->pid(), SIGTERM);
  // Exit code 0 means that the service handled SIGTERM and finished its own shutdown.
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
  // The record must go with the service, or later clients would be sent to a port nobody serves.
  EXPECT_FALSE(fs::exists(root / "config" / "tunewick" / "service.json"));
}

TEST_F(Serve, ASecondServiceOnTheSameLibraryFailsAndLeavesTheFirstAlone) {
  auto first = serve("first");
  const int port = first->announced_port();
  ASSERT_GT(port, 0) << first->output();

  // Started while the first still runs, since the clash over the library exists just for as long
  // as both do.
  auto second = serve("second");
  EXPECT_EQ(second->wait_exit(), 1) << second->output();
  EXPECT_NE(second->output().find("Error: Another service owns this song library: "), std::string::npos)
      << second->output();

  // The failed start must not have replaced or removed the record: it still holds the first
  // service's pid and port, and that service still answers.
  const json::Value announced = record();
  EXPECT_EQ(announced["pid"].as_i64(), first->pid());
  EXPECT_EQ(announced["port"].as_i64(), port);
  EXPECT_EQ(str(get_json(port, "/api/identity")["service"]), "tunewick");

  ::kill(first->pid(), SIGTERM);
  EXPECT_EQ(first->wait_exit(), 0) << first->output();
}

// Many clients at once on a finished song: every event page and every PCM
// range must equal what one quiet client read before.
TEST_F(Serve, ConcurrentPollsAndRangesOfAFinishedSongStayExact) {
  auto service = serve("load");
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();
  ASSERT_TRUE(test_service::wait_ready(port)) << service->output();
  const std::string id = completed_song(port, R"({"caption":"a short drone","duration":8,"seed":3})");
  ASSERT_FALSE(id.empty()) << service->output();
  auto c = client(port);

  // The reference answers are taken before the threads start and not changed afterwards, so the
  // threads can read them without a lock. Parsing and dumping both sides makes the comparison one
  // of content, not of the server's spacing.
  const std::string all_events = get_json(port, fmt::format("/api/sessions/{}/events?since=0", id)).dump();
  const std::string tail_events = get_json(port, fmt::format("/api/sessions/{}/events?since=5", id)).dump();
  // 72000 - 24000 = 48000 frames, one second of sound from inside the song.
  const std::string range_path = fmt::format("/api/sessions/{}/pcm?start=24000&end=72000", id);
  auto range = c.Get(range_path.c_str());
  ASSERT_TRUE(range);
  ASSERT_EQ(range->status, 200);
  const std::string expected_range = range->body;

  constexpr int kClients = 200;
  constexpr int kRounds = 3;
  // Kept apart so that a failure tells refused or dropped requests from answers with the wrong
  // content.
  std::atomic<int> wrong{0}, failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int n = 0; n < kClients; ++n) {
    // n is captured by value because the loop changes it while the threads run; the other captures
    // outlive the threads, which are joined below. Each thread has its own HTTP client.
    clients.emplace_back([&, n] {
      auto mine = client(port);
      for (int round = 0; round < kRounds; ++round) {
        // The remainder picks the request: 0 the PCM range, 1 all events, 2 the tail. Client 0
        // asks for them in the order 0, 1, 2 and client 1 in the order 1, 2, 0, so the kinds
        // overlap, and 200 clients in 3 rounds make 200 requests of each.
        if ((n + round) % 3 == 0) {
          auto answer = mine.Get(range_path.c_str());
          if (!answer || answer->status != 200) ++failed;
          else if (answer->body != expected_range) ++wrong;
        } else {
          const bool tail = (n + round) % 3 == 2;
          auto answer = mine.Get(fmt::format("/api/sessions/{}/events?since={}", id, tail ? 5 : 0).c_str());
          if (!answer || answer->status != 200) ++failed;
          else if (parse(answer->body).dump() != (tail ? tail_events : all_events)) ++wrong;
        }
      }
    });
  }
  // The counters are final once every thread has been joined.
  for (auto& t : clients) t.join();
  const auto took = Clock::now() - start;
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LT(took, 90s);

  // A client that hangs up in the middle of a download leaves the service serving.
  {
    // The inner scope destroys this client before the service is asked again.
    httplib::Client quitter("127.0.0.1", port);
    std::size_t got = 0;
    quitter.Get(fmt::format("/api/sessions/{}/wav", id).c_str(), [&](const char*, std::size_t size) {
      got += size;
      // Returning false makes the library cancel the download. The first piece that brings the
      // total to 4096 bytes or more ends it.
      return got < 4096;  // stop reading: the connection is dropped
    });
  }
  EXPECT_EQ(str(get_json(port, "/api/identity")["service"]), "tunewick");

  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

// What the worker computes for one range or download on its own, from the
// recording alone: the bytes a client received before the mix was kept.
constexpr const char* kComputedByTheWorker = R"(
import os
import sys
from pathlib import Path
from tunewick import audio_output as out
folder, samples, into = Path(sys.argv[1]), int(sys.argv[2]), Path(sys.argv[3])
title = os.environ.get("SONG_TITLE") or None
audio = out.committed_pcm(folder / "audio.f32")[:samples]
gain = out.track_gain(audio)
for spec in sys.argv[4:]:
    kind, start, end = spec.split(":")
    start, end = int(start), int(end)
    if kind in ("track", "preview"):
        out.write_pcm_range(audio, into / f"{kind}-{start}-{end}", start, end, gain if kind == "track" else None)
    else:
        out.write_audio(audio, into / kind, kind, title=title)
)";

// Collects the service's answers, waits for the kept mix and asks for the track ranges again, then
// has the worker's own Python code compute the same things and compares the bytes.
TEST_F(Serve, RangesAndDownloadsAreTheBytesTheWorkerComputes) {
  auto service = serve("same");
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();
  ASSERT_TRUE(test_service::wait_ready(port)) << service->output();
  const std::string id = completed_song(port, R"({"caption":"a short drone","duration":9,"seed":11})");
  ASSERT_FALSE(id.empty()) << service->output();
  auto c = client(port);
  const fs::path folder = root / "library" / "versions" / id;
  // A frame is two channels of four-byte floats, so 8 bytes: a recording of 432000 frames, 9 s at
  // 48 kHz, would be 3456000 bytes.
  const std::uint64_t samples = fs::file_size(folder / "audio.f32") / 8;  // a complete song's whole recording
  // Keeps the fixed ranges inside the recording. The highest of them ends at 192010 and straddles
  // 4 * 48000 = 192000, the seam between two blocks.
  ASSERT_GT(samples, 200'000u);

  // Across the 4 s blocks the worker works in, at both ends, and the whole song.
  const std::vector<std::string> asked = {
      "track:1000:49000", "track:191990:192010", "track:0:10", fmt::format("track:{}:{}", samples - 500, samples),
      fmt::format("track:0:{}", samples), "preview:1000:49000", "wav:0:0", "flac:0:0", "mp3:0:0"};
  // Turns a spec into a request. "track:1000:49000" becomes pcm?start=1000&end=49000&mix=track,
  // while "wav:0:0" becomes /wav and its zeros are not used; they are there so that the Python
  // side can split every spec into three.
  auto path_of = [&](const std::string& spec) {
    const auto kind = spec.substr(0, spec.find(':'));
    const auto bounds = spec.substr(kind.size() + 1);
    return kind == "track" || kind == "preview"
               ? fmt::format("/api/sessions/{}/pcm?start={}&end={}&mix={}", id, bounds.substr(0, bounds.find(':')),
                             bounds.substr(bounds.find(':') + 1), kind)
               : fmt::format("/api/sessions/{}/{}", id, kind);
  };
  // Keyed by the spec, so the later passes find the first answer to the same question.
  std::map<std::string, std::string> received;
  for (const std::string& spec : asked) {
    const std::string path = path_of(spec);
    auto answer = c.Get(path.c_str());
    ASSERT_TRUE(answer) << path;
    ASSERT_EQ(answer->status, 200) << path << ": " << answer->body;
    received[spec] = answer->body;
  }
  // The ranges asked before the song's mix was kept came from the worker,
  // the rest from the kept mix: ask them all again once it is there.
  EXPECT_TRUE(test_support::eventually([&] {
    std::size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      // Adds 1 for each matching file, since a bool counts as 0 or 1. The wait ends at exactly
      // one, so a second mix kept beside the first would fail the test.
      kept += name.starts_with("listening-") && name.ends_with(".f32");
    }
    return kept == 1;
  }, 60s)) << "one kept listening mix";
  for (const std::string& spec : asked) {
    // Previews are left out because they are computed without the track gain, and downloads are
    // not asked for twice.
    if (spec.starts_with("track")) {
      auto again = c.Get(path_of(spec).c_str());
      ASSERT_TRUE(again);
      EXPECT_TRUE(again->body == received[spec]) << spec << " from the kept mix";
    }
  }

  const fs::path expected = root / "expected";
  fs::create_directories(expected);
  std::ofstream(root / "computed.py") << kComputedByTheWorker;
  // The single quotes keep spaces in the paths from splitting arguments; the paths must not
  // contain a single quote themselves. PYTHONPATH makes the script import the worker's own
  // modules.
  std::string command = fmt::format("PYTHONPATH='{}' '{}' '{}' '{}' {} '{}'", WORKER_ROOT, TUNEWICK_TEST_PYTHON,
                                    (root / "computed.py").string(), folder.string(), samples, expected.string());
  // The specs hold just letters, digits and colons, so they need no quoting.
  for (const std::string& spec : asked) command += " " + spec;
  // Downloads carry the song's title as the service shows it.
  const json::Value title = get_json(port, "/api/sessions/" + id)["song"]["title"];
  ::setenv("SONG_TITLE", title.is_string() ? str(title).c_str() : "", 1);
  // The title travels in the environment and not in the command, so quotes or spaces in it cannot
  // break the shell line. The script must succeed before its output files are read.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ::unsetenv("SONG_TITLE");
  for (const std::string& spec : asked) {
    // Mirrors the file names the script writes: "track:0:10" is in track-0-10, and "wav:0:0" is in
    // wav.
    const auto kind = spec.substr(0, spec.find(':'));
    std::string name = kind;
    if (kind == "track" || kind == "preview") {
      name = spec;
      std::replace(name.begin(), name.end(), ':', '-');
    }
    const std::string want = slurp(expected / name);
    // The sizes are compared first for a readable message. The bytes go through EXPECT_TRUE
    // because EXPECT_EQ would print both bodies in full.
    EXPECT_EQ(received[spec].size(), want.size()) << spec;
    EXPECT_TRUE(received[spec] == want) << spec << " differs from the worker's own computation";
  }
}

// Every file under a folder by its path there, with its bytes.
std::map<std::string, std::string> files_under(const fs::path& folder) {
  // Comparing two of these maps shows a file that was added, removed or changed. Folders are not
  // entries, so an empty one goes unnoticed.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = slurp(entry.path());
  }
  return files;
}

// The ids of the library's listing.
std::vector<std::string> listed(int port) {
  std::vector<std::string> ids;
  const json::Value page = get_json(port, "/api/sessions");
  // as_array gives a null pointer when the field is no array, and the loop then runs over an empty
  // list. The conditional yields a temporary array, which the range-for keeps alive until it ends.
  for (const json::Value& song : page["sessions"].as_array() ? *page["sessions"].as_array() : json::Array{}) {
    ids.push_back(str(song["id"]));
  }
  // Sorted so that comparisons do not depend on the listing's order; callers must sort what they
  // expect too.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Songs whose files were damaged by hand (a song document and a record cut
// in half, a cover count past any count): the service still starts, leaves
// them out and names each with its file in its log and its start-up
// document, never touches their files, gives no new song a number one of
// them holds, and lists a mended one again at the next start.
TEST_F(Serve, DamagedSongsAreLeftOutAndNamedAndListedAgainOnceMended) {
  // Runs the service three times on one library: to make four songs, to meet three of them
  // damaged, and to list one of them again after mending.
  std::vector<std::string> ids;
  {
    // The block lets this service exit before its files are edited, so it cannot write over the
    // damage, and the next one can own the library.
    auto first = serve("before");
    const int port = first->announced_port();
    ASSERT_GT(port, 0) << first->output();
    ASSERT_TRUE(wait_ready(port)) << first->output();
    Answer made = post(port, "/api/sessions", R"({"caption":"four at once","duration":4,"seed":7,"batch":4})");
    ASSERT_EQ(made.status, 200) << made.raw;
    for (const json::Value& id : *made.body["batch"].as_array()) ids.push_back(str(id));
    ASSERT_EQ(ids.size(), 4u);
    for (const std::string& id : ids) {
      std::string status;
      ASSERT_TRUE(follow(port, id, status)) << first->output();
      ASSERT_EQ(status, "complete") << id;
    }
    ::kill(first->pid(), SIGTERM);
    ASSERT_EQ(first->wait_exit(), 0) << first->output();
  }
  const fs::path versions = root / "library" / "versions";
  // The batch's versions were numbered in order: the last holds the highest.
  for (std::size_t n = 0; n < ids.size(); ++n) {
    // The orders are 0 to 3, so ids[3] holds the highest. Its record is the one cut below, which
    // makes the numbering check further down mean something.
    ASSERT_EQ(parse(slurp(versions / ids[n] / "session.json"))["order"].as_u64(), n) << ids[n];
  }
  // The whole text is kept because writing it back is the mending at the end.
  const std::string song = slurp(versions / ids[1] / "song.json");
  std::ofstream(versions / ids[1] / "song.json", std::ios::trunc) << song.substr(0, song.size() / 2);
  json::Value counted = parse(slurp(versions / ids[2] / "song.json"));
  counted.set("cover_upload", "cover-upload.png");
  // This is 2^64, one more than an unsigned 64-bit integer holds, so it is built from text. The
  // document stays valid JSON; the value alone is at fault, unlike in the two files cut in half.
  counted.set("cover_version", *json::Value::number("18446744073709551616"));
  std::ofstream(versions / ids[2] / "song.json", std::ios::trunc) << counted.dump();
  // session.json is where the song's order is stored, so cutting it puts that number at risk as
  // well.
  const std::string record = slurp(versions / ids[3] / "session.json");
  std::ofstream(versions / ids[3] / "session.json", std::ios::trunc) << record.substr(0, record.size() / 2);
  std::map<std::string, std::map<std::string, std::string>> damaged;
  // Taken after the damage and before the next start, so a repair, a rewrite or a deletion by the
  // service would show.
  for (std::size_t n = 1; n < 4; ++n) damaged[ids[n]] = files_under(versions / ids[n]);
  // Beginnings of the expected errors. For the two cut files they stop after the colon, leaving
  // the parser's own wording open; the cover count's message is spelled out.
  const std::map<std::string, std::string> named = {
      {ids[1], "Cannot read " + (versions / ids[1] / "song.json").string() + ": "},
      {ids[2], "Cannot read " + (versions / ids[2] / "song.json").string() +
                   ": field `cover_version` is not a count of cover uploads: 18446744073709551616"},
      {ids[3], "Cannot read " + (versions / ids[3] / "session.json").string() + ": "}};

  std::string made_later;
  {
    auto service = serve("damaged");
    const int port = service->announced_port();
    ASSERT_GT(port, 0) << service->output();
    for (const auto& [id, error] : named) {
      EXPECT_NE(service->output().find("Left out of the library, its files as they are: " + error), std::string::npos)
          << service->output();
    }
    const json::Value startup = get_json(port, "/api/startup");
    std::map<std::string, std::string> reported;
    for (const json::Value& one : startup["damaged"].as_array() ? *startup["damaged"].as_array() : json::Array{}) {
      reported[str(one["folder"])] = str(one["error"]);
    }
    // Checked before the lookups below, because operator[] adds an empty entry for an id that is
    // missing.
    ASSERT_EQ(reported.size(), 3u) << startup.dump();
    // Compares just as much of the reported error as the expected beginning is long.
    for (const auto& [id, error] : named) EXPECT_EQ(reported[id].substr(0, error.size()), error) << reported[id];
    // Just the undamaged song is left in the listing, and asking for a damaged one by its id gives
    // 404.
    EXPECT_EQ(listed(port), std::vector<std::string>{ids[0]});
    EXPECT_EQ(get(port, "/api/sessions/" + ids[1]).status, 404);

    ASSERT_TRUE(wait_ready(port)) << service->output();
    made_later = completed_song(port, R"({"caption":"made beside them","duration":4,"seed":8})");
    ASSERT_FALSE(made_later.empty());
    // Counting the readable songs alone would give 1, and passing over just the cut record would
    // give 3. The expected 4 is one past the number held by the damaged ids[3].
    EXPECT_EQ(parse(slurp(versions / made_later / "session.json"))["order"].as_u64(), 4u)
        << "the damaged record's own number is not given again";
    ::kill(service->pid(), SIGTERM);
    ASSERT_EQ(service->wait_exit(), 0) << service->output();
  }
  // Compared once the service has exited, so writes made during shutdown count too.
  for (const auto& [id, files] : damaged) EXPECT_TRUE(files_under(versions / id) == files) << id << " was changed";

  // One song is mended and two stay damaged, so the new start must list three songs and report
  // two.
  std::ofstream(versions / ids[1] / "song.json", std::ios::trunc) << song;
  auto mended = serve("mended");
  const int port = mended->announced_port();
  ASSERT_GT(port, 0) << mended->output();
  std::vector<std::string> expected = {ids[0], ids[1], made_later};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed(port), expected);
  EXPECT_EQ(get_json(port, "/api/startup")["damaged"].size(), 2u);
  ::kill(mended->pid(), SIGTERM);
  EXPECT_EQ(mended->wait_exit(), 0) << mended->output();
}

// A worker of another protocol ends the pass before HTTP is served, and the
// address the pass announced is withdrawn.
TEST_F(Serve, AWorkerOfAnotherProtocolEndsThePassAndWithdrawsTheAddress) {
  // Builds a package with the worker's module name whose engine answers in the expected envelope
  // but reports protocol 2.
  fs::create_directories(root / "other" / "tunewick");
  std::ofstream(root / "other" / "tunewick" / "__init__.py");
  std::ofstream(root / "other" / "tunewick" / "engine.py") << R"(import json, sys
for line in sys.stdin:
    message = json.loads(line)
    if message.get("op") == "shutdown":
        break
    reply = {"version": 1, "request": message["request"], "result": {"protocol": 2, "info": {}}}
    sys.stdout.write(json.dumps(reply) + "\n")
    sys.stdout.flush()
)";
  // Changes the entry in place in the fixture's environment, which the service started below is
  // expected to use. The worker's Python then imports the package made here.
  for (auto& [name, value] : env) {
    if (name == "PYTHONPATH") value = (root / "other").string();
  }
  auto service = serve("other");
  EXPECT_EQ(service->wait_exit(), 1) << service->output();
  EXPECT_NE(service->output().find("Error: Incompatible model executor"), std::string::npos) << service->output();
  // The line that announces the service must not have been printed, since HTTP was not served.
  EXPECT_EQ(service->output().find("tunewick service at"), std::string::npos);
  // The record is checked after the exit, so one written earlier in the pass must have been taken
  // back.
  EXPECT_FALSE(fs::exists(root / "config" / "tunewick" / "service.json"));
}

// Passes that end before any worker starts, each with its own message.
struct Refusal {
  std::string name;
  // Arguments after `serve`; {port} is a port some other program holds.
  std::vector<std::string> args;
  // The port then reaches the program through its environment and not through a flag, and args can
  // stay empty.
  bool host_variable;  // the held port comes through TUNEWICK_HOST instead
  // The text after "Error: ", matched anywhere in the output, so it may be just the beginning of
  // the full message.
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of a dump
// of its bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

// Serve is already a test fixture, so the parameter comes from WithParamInterface. TestWithParam
// would bring in a second ::testing::Test base.
class ServeRefusals : public Serve, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ServeRefusals, EndsWithItsMessageAndWritesNoRecord) {
  const Refusal& c = GetParam();
  // Another program holds a port.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so bind takes a free one chosen by the system, and getsockname then
  // tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(holder, 4);
  socklen_t size = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &size);
  // The port is stored in network byte order, so ntohs has to come before the conversion to text.
  const std::string held = std::to_string(ntohs(addr.sin_port));

  std::vector<std::string> args = {"serve"};
  // Replaced when the whole argument is {port}; text around it would keep it as it stands.
  for (std::string arg : c.args) args.push_back(arg == "{port}" ? held : arg);
  // A copy, so the extra variable stays out of the fixture's own environment.
  auto run_env = env;
  if (c.host_variable) run_env.emplace_back("TUNEWICK_HOST", "http://localhost:" + held);
  // Started directly with the row's arguments, so the command line is exactly the one under test.
  Program program(root / "work", root / "refused.log", args, run_env);
  EXPECT_EQ(program.wait_exit(), 1) << program.output();
  std::string message = c.message;
  // Replaces the first {port}, which is six characters long; a message may hold it once or not at
  // all.
  if (auto at = message.find("{port}"); at != std::string::npos) message.replace(at, 6, held);
  EXPECT_NE(program.output().find("Error: " + message), std::string::npos) << program.output();
  // A refused start must leave no record behind. The holder socket stays open until after this
  // check, so the port is taken for the whole run.
  EXPECT_FALSE(fs::exists(root / "config" / "tunewick" / "service.json"));
  ::close(holder);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServeRefusals,
    ::testing::Values(
        Refusal{"PortFlagHeld", {"--port", "{port}"}, false,
                "Port {port} is in use by another program or another Tunewick service: "},
        Refusal{"HostVariablePortHeld", {}, true, "Port {port} is in use by another program or another Tunewick service: "},
        Refusal{"LoraWithoutItsFile", {"--port", "0", "--lora", ""}, false, "cannot make an empty path absolute"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// port is what url_port must return; nullopt means that the URL names no usable port.
struct HostCase {
  std::string name;
  std::string url;
  std::optional<std::uint16_t> port;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class HostPort : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostPort, OnlyAnExplicitPortCounts) { EXPECT_EQ(daemon::url_port(GetParam().url), GetParam().port); }

// The rows mark where a port may stand: after the host, or after the closing bracket, whose inner
// colons do not count. The ":80" in "/x:80" belongs to the path, 65536 is one more than 16 bits
// hold, and an address without a scheme is not taken for a URL.
INSTANTIATE_TEST_SUITE_P(
    Table, HostPort,
    ::testing::Values(HostCase{"NamedHost", "http://localhost:24000", 24000},
                      HostCase{"WithPath", "http://127.0.0.1:24001/api", 24001},
                      HostCase{"NoPort", "http://127.0.0.1", std::nullopt},
                      HostCase{"NoPortButPath", "http://127.0.0.1/x:80", std::nullopt},
                      HostCase{"BracketedAddress", "http://[::1]:24002", 24002},
                      HostCase{"PortTooLarge", "http://127.0.0.1:65536", std::nullopt},
                      HostCase{"NotAUrl", "127.0.0.1:24000", std::nullopt},
                      HostCase{"EmptyPort", "http://127.0.0.1:", std::nullopt}),
    [](const ::testing::TestParamInfo<HostCase>& info) { return info.param.name; });

TEST(DataRoot, TheNearestFolderHoldingATunewickFolderWins) {
  // The random part of the name keeps test runs at the same time out of each other's folders.
  const fs::path root = fs::temp_directory_path() / ("root-" + random_hex32());
  fs::create_directories(root / "a" / "tunewick");
  fs::create_directories(root / "a" / "b" / "c");
  // The search climbs from c through b, neither of which holds a tunewick folder, and stops at a.
  EXPECT_EQ(daemon::data_root(root / "a" / "b" / "c"), root / "a");
  // The starting folder itself is looked at first, so a is its own answer.
  EXPECT_EQ(daemon::data_root(root / "a"), root / "a");
  fs::remove_all(root);
}

}  // namespace
}  // namespace tunewick
