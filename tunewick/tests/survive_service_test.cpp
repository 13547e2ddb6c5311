// The service as it meets a hostile request, a worker that dies or stops,
// a service killed in the middle of a song and a full disk: the real program
// with the real model worker on Python and the tiny model processes, whose
// language model writes its music a little slower so that a song is still
// running when the test strikes.
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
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

using test_support::eventually;
using test_support::js;
using namespace test_service;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string text_of(const json::Value& value) { return value.as_string() ? *value.as_string() : value.dump(); }

// Why the service holds a stopped worker.
std::string stopped_cause(pid_t worker) {
  return fmt::format("The model worker (process {}) is stopped; nothing is asked of it until it runs again", worker);
}

// Whether the service holds the stopped worker: only then does it let go of
// the calls that wait for it. A read answered before this was not held up
// by the worker, however busy the machine.
bool held(int port, pid_t worker) { return get_json(port, "/api/info")["cause"] == json::Value(stopped_cause(worker)); }

// How many requests of `op` the service has written to a stopped worker that
// it has not read: a copy of its input is read, not the input itself.
std::size_t unread_requests(pid_t worker, const std::string& op) {
  const int input = ::open(fmt::format("/proc/{}/fd/0", worker).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (input < 0) return 0;
  int copy[2];
  if (::pipe2(copy, O_NONBLOCK | O_CLOEXEC) != 0) {
    ::close(input);
    return 0;
  }
  ::fcntl(copy[1], F_SETPIPE_SZ, ::fcntl(input, F_GETPIPE_SZ));
  std::string bytes;
  if (::tee(input, copy[1], std::numeric_limits<int>::max(), SPLICE_F_NONBLOCK) > 0) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(copy[0], buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(copy[0]);
  ::close(copy[1]);
  ::close(input);
  return test_support::occurrences(bytes, fmt::format(R"("op":"{}")", op));
}

// Asks every read at once; their answers, once all have come.
std::vector<Answer> all_at_once(const std::vector<std::function<Answer()>>& reads) {
  std::vector<std::future<Answer>> asked;
  for (const auto& read : reads) asked.push_back(std::async(std::launch::async, read));
  std::vector<Answer> answers;
  for (auto& a : asked) answers.push_back(a.get());
  return answers;
}

class Survive : public Serve {
 protected:
  void SetUp() override {
    Serve::SetUp();
    // Music tokens 4 ms apart: the warm-up takes a few seconds, a song of a
    // minute about six.
    json::Value commands = js(test_support::slurp(root / "commands.json"));
    json::Value lm = commands["lm"];
    (*lm.as_array())[2] = json::Value(R"({"delay":{"music":0.004}})");
    commands.set("lm", lm);
    std::ofstream(root / "commands.json") << commands.dump();
  }

  fs::path versions() const { return root / "library" / "versions"; }

  // A new song's id; "" (and a test failure) when it was refused.
  std::string song(int port, const std::string& request) {
    Answer made = post(port, "/api/sessions", request);
    EXPECT_EQ(made.status, 200) << made.raw;
    return str(made.body["id"]);
  }
  std::string status(int port, const std::string& id) {
    return str(get_json(port, fmt::format("/api/sessions/{}/events?since=999999", id))["status"]);
  }
  std::vector<json::Value> events(int port, const std::string& id) {
    json::Value page = get_json(port, fmt::format("/api/sessions/{}/events", id));
    return page["events"].as_array() ? *page["events"].as_array() : std::vector<json::Value>();
  }
  // The song's record as the store last wrote it.
  json::Value on_disk(const std::string& id) { return parse(test_support::slurp(versions() / id / "session.json")); }

  void expect_complete(int port, const std::string& id) {
    std::string end;
    ASSERT_TRUE(follow(port, id, end)) << "the song did not end";
    EXPECT_EQ(end, "complete") << id;
  }
};

// Refusals that come before the worker is asked, or before any song is
// written; the worker is still the first one afterwards.
TEST_F(Survive, HostileBodiesAreRefusedBeforeAnyWork) {
  auto service = serve("hostile");
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();
  ASSERT_TRUE(wait_ready(port)) << service->output();
  const pid_t first = worker_of(service->pid());

  const std::string deep = R"({"caption":"x","a":)" + std::string(1000, '[') + std::string(1000, ']') + "}";
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  for (const Case& c : {
           Case{"deep song", "/api/sessions", deep, 400, "JSON nests deeper than 64 levels"},
           Case{"deep prompt", "/api/prompts", deep, 400, "JSON nests deeper than 64 levels"},
           Case{"deep edit", "/api/library", deep, 400, "JSON nests deeper than 64 levels"},
           Case{"seed of 2^63", "/api/sessions", R"({"caption":"x","seed":9223372036854775808})", 400,
                "Seed must be less than 2^63"},
           Case{"seed as a long text", "/api/sessions", R"({"caption":"x","seed":"123456789012345678901234567890"})",
                400, "Seed must be less than 2^63"},
           Case{"batch of seeds past the limit", "/api/sessions",
                R"({"caption":"x","seed":9223372036854775807,"batch":2})", 400, "Seed must be less than 2^63"},
       }) {
    Answer a = post(port, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    EXPECT_EQ(a.body["error"], json::Value(c.error)) << c.name;
  }
  std::size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(versions())) folders += entry.is_directory();
  EXPECT_EQ(folders, 0u) << "nothing of a refused song is on disk";
  EXPECT_EQ(get_json(port, "/api/sessions")["sessions"].dump(), "[]");

  expect_complete(port, song(port, R"({"caption":"after the refusals","duration":4,"seed":3})"));
  EXPECT_EQ(worker_of(service->pid()), first) << service->output();
  EXPECT_EQ(service->output().find("Starting a new model worker"), std::string::npos);
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

// A worker killed in the middle of a song: that song fails, the one waiting
// stays queued, readiness tells why and what comes next, a new worker is
// started in the same service, and the songs after it complete.
TEST_F(Survive, AWorkerKilledMidSongIsReplacedAndTheNextSongsComplete) {
  auto service = serve("killed-worker");
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();
  ASSERT_TRUE(wait_ready(port)) << service->output();

  const std::string running = song(port, R"({"caption":"cut short","duration":120,"seed":1})");
  const std::string waiting = song(port, R"({"caption":"next in line","duration":4,"seed":2})");
  ASSERT_TRUE(eventually([&] { return status(port, running) == "running"; }, 60s)) << service->output();
  EXPECT_EQ(status(port, waiting), "queued");

  const pid_t lost = worker_of(service->pid());
  ASSERT_GT(lost, 0);
  ASSERT_EQ(::kill(lost, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return status(port, running) == "failed"; }, 30s)) << service->output();
  EXPECT_EQ(events(port, running).back()["message"],
            json::Value("Service or engine interrupted; execution was not replayed"));

  const json::Value info = get_json(port, "/api/info");
  EXPECT_EQ(info["readiness"], json::Value("warming")) << info.dump();
  EXPECT_EQ(text_of(info["cause"]).rfind("The model worker stopped (Model executor disconnected); a new one", 0), 0u)
      << info.dump();
  Answer refused = post(port, "/api/sessions", R"({"caption":"too soon"})");
  EXPECT_EQ(refused.status, 503) << refused.raw;
  EXPECT_EQ(text_of(refused.body["error"]).rfind("The model worker stopped", 0), 0u) << refused.raw;

  ASSERT_TRUE(eventually([&] { return process_gone(lost); }, 10s)) << "the killed worker is reaped";
  ASSERT_TRUE(wait_ready(port)) << service->output();
  const pid_t next = worker_of(service->pid());
  EXPECT_GT(next, 0);
  EXPECT_NE(next, lost);
  EXPECT_FALSE(get_json(port, "/api/info").contains("cause"));

  expect_complete(port, waiting);
  expect_complete(port, song(port, R"({"caption":"after the new worker","duration":4,"seed":3})"));
  EXPECT_NE(service->output().find("Starting a new model worker"), std::string::npos);
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

// A worker that is stopped: a call that waits for it ends within seconds,
// saying that the worker is stopped, the routes that need no worker answer
// at once meanwhile, and once it runs again it is kept.
TEST_F(Survive, AStoppedWorkerCostsOnlyTheCallsThatWaitForIt) {
  auto service = serve("stopped-worker");
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();
  ASSERT_TRUE(wait_ready(port)) << service->output();
  const std::string done = song(port, R"({"caption":"short","duration":4,"seed":4})");
  expect_complete(port, done);

  const pid_t worker = worker_of(service->pid());
  ASSERT_TRUE(test_support::stop_process(worker)) << "the worker's threads stopped";
  // Without its kept listening mix, a range of the song is the worker's to compute.
  for (const auto& entry : fs::directory_iterator(versions() / done)) {
    if (entry.path().filename().string().rfind("listening-", 0) == 0) fs::remove(entry.path());
  }
  const auto begun = Clock::now();
  auto range = std::async(std::launch::async, [&] { return get(port, fmt::format("/api/sessions/{}/pcm?start=0&end=4800", done)); });
  ASSERT_TRUE(eventually([&] { return unread_requests(worker, "pcm") == 1; }, 30s)) << "the range waits for the worker";

  const std::vector<const char*> names = {"save a prompt", "read the library", "list the songs", "read the song",
                                          "readiness"};
  const std::vector<Answer> quick = all_at_once({
      [&] { return post(port, "/api/prompts", R"({"action":"save","caption":"kept"})"); },
      [&] { return get(port, "/api/library"); },
      [&] { return get(port, "/api/sessions"); },
      [&] { return get(port, "/api/sessions/" + done); },
      [&] { return get(port, "/api/info"); },
  });
  for (std::size_t i = 0; i < quick.size(); ++i) EXPECT_EQ(quick[i].status, 200) << names[i] << ": " << quick[i].raw;
  // One that waited for the worker would have answered only once the range was let go.
  EXPECT_FALSE(held(port, worker)) << "a route that needs no worker waited for the stopped one";

  Answer late = range.get();
  EXPECT_EQ(late.status, 503) << late.raw;
  EXPECT_EQ(late.body["error"], json::Value(stopped_cause(worker)));
  EXPECT_LT(Clock::now() - begun, 10s) << "not the 15 s of the range's own deadline";

  ASSERT_EQ(::kill(worker, SIGCONT), 0);
  ASSERT_TRUE(wait_ready(port, 30s)) << get_json(port, "/api/info").dump();
  expect_complete(port, song(port, R"({"caption":"after the pause","duration":4,"seed":5})"));
  EXPECT_EQ(worker_of(service->pid()), worker) << "a worker that answers again is kept";
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

// Thirty-two calls wait on a stopped worker: they hold only the permits of
// the worker's lane, and every read the page makes while a song plays
// answers at once, the range of a finished song from its kept mix included.
TEST_F(Survive, CallsWaitingOnAStoppedWorkerHoldUpNoneOfThePagesReads) {
  auto service = serve("stopped-worker-lanes");
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();
  ASSERT_TRUE(wait_ready(port)) << service->output();
  const std::string done = song(port, R"({"caption":"kept mix","duration":4,"seed":16})");
  expect_complete(port, done);
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : fs::directory_iterator(versions() / done)) {
      // Not the file it is written to before it takes its name.
      const std::string name = entry.path().filename().string();
      if (name.starts_with("listening-") && name.ends_with(".f32")) return true;
    }
    return false;
  }, 30s)) << "the kept mix is made";

  const pid_t worker = worker_of(service->pid());
  ASSERT_TRUE(test_support::stop_process(worker)) << "the worker's threads stopped";
  std::vector<std::future<Answer>> downloads;
  for (int i = 0; i < 32; ++i) {
    downloads.push_back(std::async(std::launch::async, [&] { return get(port, fmt::format("/api/sessions/{}/wav", done)); }));
  }
  // As many as the worker's lane lets through wait in its input; the rest wait for a permit.
  ASSERT_TRUE(eventually([&] { return unread_requests(worker, "export") == 16; }, 30s))
      << unread_requests(worker, "export") << " downloads wait for the worker";

  const std::vector<std::pair<const char*, std::string>> reads = {
      {"identity", "/api/identity"},
      {"readiness", "/api/info"},
      {"event poll", fmt::format("/api/sessions/{}/events?since=0", done)},
      {"library page", "/api/sessions"},
      {"playlists", "/api/library"},
      {"kept-mix range", fmt::format("/api/sessions/{}/pcm?start=0&end=4800", done)},
  };
  std::vector<std::function<Answer()>> asks;
  for (const auto& read : reads) asks.push_back([&port, path = read.second] { return get(port, path); });
  const std::vector<Answer> answers = all_at_once(asks);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].status, 200) << reads[i].first << ": " << answers[i].raw.substr(0, 200);
  }
  // One held up behind the downloads would have answered only once they were let go.
  EXPECT_FALSE(held(port, worker)) << "a read of the page waited for the stopped worker";
  // Held for as long as the worker stays stopped, the downloads end with why.
  for (auto& d : downloads) {
    ASSERT_EQ(d.wait_for(30s), std::future_status::ready);
    Answer a = d.get();
    EXPECT_EQ(a.status, 503) << a.raw.substr(0, 200);
    EXPECT_NE(text_of(a.body["error"]).find("is stopped"), std::string::npos) << a.raw.substr(0, 200);
  }

  ASSERT_EQ(::kill(worker, SIGCONT), 0);
  ASSERT_TRUE(wait_ready(port, 30s)) << get_json(port, "/api/info").dump();
  EXPECT_EQ(get(port, fmt::format("/api/sessions/{}/wav", done)).status, 200);
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

// A worker stopped while it runs no song is noticed within seconds: readiness
// names it, the call that waits for it (the next song's) ends saying so, and
// so does a call made meanwhile; once it runs again, it is kept and makes
// songs.
TEST_F(Survive, AStoppedWorkerIsNoticedWithinSecondsWhateverItWasDoing) {
  auto service = serve("stopped-idle");
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();
  ASSERT_TRUE(wait_ready(port)) << service->output();
  const pid_t worker = worker_of(service->pid());
  const std::string cause = stopped_cause(worker);

  ASSERT_TRUE(test_support::stop_process(worker)) << "the worker's threads stopped";
  const auto stopped = Clock::now();
  auto waiting = std::async(std::launch::async, [&] { return post(port, "/api/sessions", R"({"caption":"next","duration":4})"); });
  json::Value info;
  ASSERT_TRUE(eventually([&] {
    info = get_json(port, "/api/info");
    return info["cause"] == json::Value(cause);
  }, 20s)) << info.dump() << service->output();
  const auto noticed = Clock::now() - stopped;
  std::fprintf(stderr, "A stopped worker was noticed after %.2f s\n",
               std::chrono::duration<double>(noticed).count());
  EXPECT_LT(noticed, 6s);
  EXPECT_EQ(info["readiness"], json::Value("failed")) << info.dump();

  Answer ended = waiting.get();
  EXPECT_EQ(ended.status, 503) << ended.raw;
  EXPECT_EQ(ended.body["error"], json::Value(cause));
  EXPECT_LT(Clock::now() - stopped, 10s) << "not the 90 s of its own deadline";
  const auto asked = Clock::now();
  Answer refused = post(port, "/api/sessions", R"({"caption":"meanwhile","duration":4})");
  EXPECT_EQ(refused.status, 503) << refused.raw;
  EXPECT_EQ(refused.body["error"], json::Value(cause));
  EXPECT_LT(Clock::now() - asked, 10s) << "refused at once, not after the 90 s of its deadline";

  ASSERT_EQ(::kill(worker, SIGCONT), 0);
  ASSERT_TRUE(wait_ready(port, 30s)) << get_json(port, "/api/info").dump();
  EXPECT_FALSE(get_json(port, "/api/info").contains("cause"));
  expect_complete(port, song(port, R"({"caption":"after it runs again","duration":4,"seed":30})"));
  EXPECT_EQ(worker_of(service->pid()), worker) << "a worker that runs again is kept";
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

// After a restart, a finished song of the earlier pass is read (its range,
// its events, its record) from its files alone, with the worker stopped.
TEST_F(Survive, AFinishedSongOfAnEarlierPassIsReadWithoutTheWorker) {
  std::string done;
  {
    auto first = serve("earlier-pass");
    const int port = first->announced_port();
    ASSERT_GT(port, 0) << first->output();
    ASSERT_TRUE(wait_ready(port)) << first->output();
    done = song(port, R"({"caption":"from before","duration":4,"seed":31})");
    expect_complete(port, done);
    ASSERT_TRUE(eventually([&] {
      for (const auto& entry : fs::directory_iterator(versions() / done)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("listening-") && name.ends_with(".f32")) return true;
      }
      return false;
    }, 30s)) << "the kept mix is made";
    ::kill(first->pid(), SIGTERM);
    ASSERT_EQ(first->wait_exit(), 0) << first->output();
  }
  auto service = serve("later-pass");
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();
  ASSERT_TRUE(wait_ready(port)) << service->output();
  const pid_t worker = worker_of(service->pid());
  ASSERT_TRUE(test_support::stop_process(worker)) << "the worker's threads stopped";

  struct Read {
    const char* name;
    std::string path;
    std::size_t bytes;  // of the body; 0 for a JSON document
  };
  for (const Read& r : {
           Read{"track range", fmt::format("/api/sessions/{}/pcm?start=0&end=4800&mix=track", done), 4800u * 8u},
           Read{"preview range", fmt::format("/api/sessions/{}/pcm?start=4800&end=9600&mix=preview", done), 4800u * 8u},
           Read{"events", fmt::format("/api/sessions/{}/events?since=0", done), 0},
           Read{"record", fmt::format("/api/sessions/{}", done), 0},
       }) {
    Answer a = get(port, r.path);
    EXPECT_EQ(a.status, 200) << r.name << ": " << a.raw.substr(0, 200);
    if (r.bytes) {
      EXPECT_EQ(a.raw.size(), r.bytes) << r.name;
    }
  }
  // One that waited for the worker would have answered only once the service held it.
  EXPECT_FALSE(held(port, worker)) << "a read of a finished song waited for the stopped worker";
  EXPECT_EQ(get(port, "/api/sessions/" + done).body["status"], json::Value("complete"));
  // Its audio cut short is no song to read.
  fs::resize_file(versions() / done / "audio.f32", 4096);
  Answer missing = get(port, fmt::format("/api/sessions/{}/pcm?start=4800&end=9600&mix=preview", done));
  EXPECT_EQ(missing.status, 404) << missing.raw.substr(0, 200);

  ASSERT_EQ(::kill(worker, SIGCONT), 0);
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

// A few kilobytes at a sampling rate of 1 Hz announce an hour: such an
// upload is refused from its header, by name and length, long before it
// could become an hour of audio, and the service goes on as before.
TEST_F(Survive, AnUploadLongerThanTheLongestSongIsRefusedByNameAndLength) {
  auto service = serve("long-upload");
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();
  ASSERT_TRUE(wait_ready(port)) << service->output();
  struct Case {
    std::uint32_t frames;
    const char* length;
  };
  for (const Case& c : {Case{3600, "3600 s (1:00:00)"}, Case{601, "601 s (0:10:01)"}}) {
    // 16-bit stereo at 1 Hz: four bytes a second.
    std::string wav = "RIFF____WAVEfmt ";
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>(v >> (8 * i))); };
    auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) wav.push_back(static_cast<char>(v >> (8 * i))); };
    u32(16), u16(1), u16(2), u32(1), u32(4), u16(4), u16(16);
    wav += "data";
    u32(c.frames * 4);
    wav += std::string(c.frames * 4, '\0');
    for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<char>((wav.size() - 8) >> (8 * i));

    auto http = client(port);
    const auto sent = Clock::now();
    auto answer = http.Post("/api/library/upload", {{"X-Filename", "slow tape.wav"}}, wav, "application/octet-stream");
    const auto took = Clock::now() - sent;
    ASSERT_TRUE(answer) << c.length;
    EXPECT_EQ(answer->status, 400) << answer->body;
    EXPECT_EQ(parse(answer->body)["error"],
              json::Value(fmt::format("slow tape.wav lasts {}; an upload may last at most 600 s (10 minutes), as long "
                                      "as the longest song",
                                      c.length)))
        << answer->body;
    std::fprintf(stderr, "An upload of %zu bytes lasting %s was refused in %.2f s\n", wav.size(), c.length,
                 std::chrono::duration<double>(took).count());
    EXPECT_LT(took, 10s);
  }
  EXPECT_EQ(get_json(port, "/api/sessions")["sessions"].dump(), "[]");
  expect_complete(port, song(port, R"({"caption":"after the long uploads","duration":4,"seed":32})"));
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

// Connections that stay open without a request, ever more of them, while a
// song runs under a low open-file limit: the service keeps descriptors for
// its store and its worker, the clients beyond what it can hold wait their
// turn, and the song is written to its end.
TEST_F(Survive, IdleConnectionsPastTheOpenFileLimitWaitTheirTurn) {
  auto service = serve("descriptors");
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();
  ASSERT_TRUE(wait_ready(port)) << service->output();
  const rlimit low{256, 256};
  ASSERT_EQ(::prlimit(service->pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

  const std::string id = song(port, R"({"caption":"through the crowd","duration":120,"seed":17})");
  ASSERT_TRUE(eventually([&] { return status(port, id) == "running"; }, 60s)) << service->output();
  // Rounds of 400 idle connections, each kept until the service has closed
  // the idle ones it took.
  for (int round = 0; round < 2; ++round) {
    std::vector<int> idle;
    for (int i = 0; i < 400; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
      idle.push_back(fd);
    }
    std::this_thread::sleep_for(6s);
    for (int fd : idle) ::close(fd);
  }

  expect_complete(port, id);
  const json::Value info = get_json(port, "/api/info");
  EXPECT_EQ(info["readiness"], json::Value("ready")) << info.dump();
  EXPECT_FALSE(info.contains("cause")) << info.dump();
  EXPECT_EQ(service->output().find("Too many open files"), std::string::npos) << service->output();
  expect_complete(port, song(port, R"({"caption":"after the crowd","duration":4,"seed":18})"));
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

// Started with a low soft limit of open files, the service takes the hard one.
TEST_F(Survive, TheOpenFileLimitIsRaisedToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 512) GTEST_SKIP() << "the hard limit is too low to tell";
  const rlimit low{256, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto service = serve("raised-limit");  // the child inherits the low soft limit
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();
  rlimit seen{};
  ASSERT_EQ(::prlimit(service->pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
  EXPECT_EQ(seen.rlim_cur, own.rlim_max);
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

// A service killed in the middle of songs, and started again: the song cut
// off before its first checkpoint fails readably, the one cut off after it
// resumes from there, the one waiting in the queue can be resumed, and what
// has no record is gone.
TEST_F(Survive, SongsCutOffByAKilledServiceComeBackPausedOrFailed) {
  std::string finished, cut, waiting;
  {
    auto service = serve("killed-1");
    const int port = service->announced_port();
    ASSERT_GT(port, 0) << service->output();
    ASSERT_TRUE(wait_ready(port)) << service->output();
    finished = song(port, R"({"caption":"finished","duration":4,"seed":6})");
    expect_complete(port, finished);
    cut = song(port, R"({"caption":"cut before its checkpoint","duration":120,"seed":7})");
    waiting = song(port, R"({"caption":"waiting","duration":4,"seed":8})");
    // Some of its audio is on disk when the service goes.
    ASSERT_TRUE(eventually([&] { return on_disk(cut)["samples"].as_u64().value_or(0) >= 4800; }, 60s))
        << service->output();
    const pid_t worker = worker_of(service->pid());
    ::kill(service->pid(), SIGKILL);
    ASSERT_EQ(service->wait_exit(), 128 + SIGKILL);
    // The worker sees its service gone and ends its group.
    ASSERT_TRUE(eventually([&] { return process_ended(worker); }, 10s));
  }
  ASSERT_EQ(str(on_disk(cut)["status"]), "running") << "cut off in flight";
  // What an upload killed while it decoded and a deletion killed half-way leave.
  const std::string orphan = random_hex32();
  fs::create_directories(versions() / orphan);
  std::ofstream(versions() / orphan / "upload") << "RIFF";
  const fs::path trash = root / "library" / (".deleting-" + random_hex32());
  fs::create_directories(trash / "song");

  std::string resumable;
  {
    auto service = serve("killed-2");
    const int port = service->announced_port();
    ASSERT_GT(port, 0) << service->output();
    ASSERT_TRUE(wait_ready(port)) << service->output();
    EXPECT_FALSE(fs::exists(versions() / orphan));
    EXPECT_FALSE(fs::exists(trash));

    Answer record = get(port, "/api/sessions/" + cut);
    EXPECT_EQ(record.status, 200) << record.raw;
    EXPECT_EQ(record.body["status"], json::Value("failed"));
    EXPECT_EQ(events(port, cut).back()["message"],
              json::Value("Service or engine interrupted; execution was not replayed"));
    EXPECT_EQ(str(on_disk(cut)["status"]), "failed");
    Answer heard = get(port, fmt::format("/api/sessions/{}/pcm?start=0&end=4800", cut));
    EXPECT_EQ(heard.status, 200) << "what it made before the end plays: " << heard.raw.substr(0, 200);
    EXPECT_EQ(heard.raw.size(), 4800u * 8u);

    Answer range = get(port, fmt::format("/api/sessions/{}/pcm?start=0&end=4800", finished));
    EXPECT_EQ(range.status, 200);
    EXPECT_EQ(range.raw.size(), 4800u * 8u);

    EXPECT_EQ(status(port, waiting), "queued");
    Answer resumed = post(port, fmt::format("/api/sessions/{}/resume", waiting), "{}");
    EXPECT_EQ(resumed.status, 200) << resumed.raw;
    expect_complete(port, waiting);

    // A song paused half-way keeps a checkpoint; it runs on from it and is
    // cut off again.
    resumable = song(port, R"({"caption":"cut after its checkpoint","duration":120,"seed":9})");
    ASSERT_TRUE(eventually([&] { return status(port, resumable) == "running"; }, 60s)) << service->output();
    ASSERT_TRUE(eventually([&] { return on_disk(resumable)["samples"].as_u64().value_or(0) > 0; }, 60s))
        << service->output();
    Answer paused = post(port, fmt::format("/api/sessions/{}/pause", resumable), "{}");
    ASSERT_EQ(paused.status, 200) << paused.raw;
    ASSERT_TRUE(eventually([&] { return str(on_disk(resumable)["saved_status"]) == "paused"; }, 60s))
        << service->output();
    // The checkpoint is written paused before the worker's end of the run
    // makes the version paused: only then can it resume.
    ASSERT_TRUE(eventually([&] { return status(port, resumable) == "paused"; }, 60s)) << service->output();
    ASSERT_EQ(post(port, fmt::format("/api/sessions/{}/resume", resumable), "{}").status, 200);
    ASSERT_TRUE(eventually([&] { return status(port, resumable) == "running"; }, 60s)) << service->output();
    const pid_t worker = worker_of(service->pid());
    ::kill(service->pid(), SIGKILL);
    ASSERT_EQ(service->wait_exit(), 128 + SIGKILL);
    ASSERT_TRUE(eventually([&] { return process_ended(worker); }, 10s));
  }

  auto service = serve("killed-3");
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();
  ASSERT_TRUE(wait_ready(port)) << service->output();
  EXPECT_EQ(get_json(port, "/api/sessions/" + resumable)["status"], json::Value("paused"));
  Answer still = get(port, fmt::format("/api/sessions/{}/pcm?start=0&end=4800", cut));
  EXPECT_EQ(still.status, 200) << "what the cut song made plays after any number of restarts: "
                               << still.raw.substr(0, 200);
  EXPECT_EQ(still.raw.size(), 4800u * 8u);
  const std::uint64_t kept = *on_disk(resumable)["saved_samples"].as_u64();
  EXPECT_GT(kept, 0u);
  Answer resumed = post(port, fmt::format("/api/sessions/{}/resume", resumable), "{}");
  EXPECT_EQ(resumed.status, 200) << resumed.raw;
  expect_complete(port, resumable);
  EXPECT_EQ(on_disk(resumable)["samples"].as_u64(), 120u * 48000u);
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

// The song library on a small disk of its own, filled up while a song runs:
// that song ends failed instead of running for ever, a new song is refused
// with a message that says the disk is full, what is on disk stays readable,
// deleting a song works, and the service makes songs again by itself once
// there is room.
class FullDisk : public Survive {
 protected:
  void SetUp() override {
    Survive::SetUp();
    fs::create_directories(root / "library");
    if (::mount("tmpfs", (root / "library").c_str(), "tmpfs", 0, size) != 0) {
      GTEST_SKIP() << "a small file system needs the right to mount one: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2((root / "library").c_str(), MNT_DETACH);
    Survive::TearDown();
  }

  // Writes a file that takes every free block of the library's disk.
  void fill() {
    const int fd = ::open((root / "library" / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{1}}) {
      const std::string block(chunk, 'x');
      while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
      }
    }
    ::close(fd);
  }
  void make_room() { fs::remove(root / "library" / "filler"); }

  const char* size = "size=32m";  // of the disk, as the mount writes it

 private:
  bool mounted_ = false;
};

TEST_F(FullDisk, FailsOnlyWhatCannotBeWrittenAndRecoversWhenThereIsRoom) {
  auto service = serve("full-disk");
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();
  ASSERT_TRUE(wait_ready(port)) << service->output();
  const std::string kept = song(port, R"({"caption":"kept","duration":4,"seed":11})");
  expect_complete(port, kept);
  const std::string doomed = song(port, R"({"caption":"deleted to make room","duration":4,"seed":12})");
  expect_complete(port, doomed);

  const std::string cut = song(port, R"({"caption":"running when the disk fills","duration":120,"seed":13})");
  ASSERT_TRUE(eventually([&] { return status(port, cut) == "running"; }, 60s)) << service->output();
  fill();
  ASSERT_TRUE(eventually([&] { return status(port, cut) == "failed"; }, 60s)) << service->output();

  // The failure that could not be written put the hold on: new songs are
  // refused with its cause, and nothing of them is left.
  const json::Value info = get_json(port, "/api/info");
  EXPECT_EQ(info["readiness"], json::Value("failed")) << info.dump();
  EXPECT_EQ(text_of(info["cause"]).rfind("The disk of the song library is full (", 0), 0u) << info.dump();
  EXPECT_NE(text_of(info["cause"]).find("songs can be made again once it has room"), std::string::npos);
  Answer held = post(port, "/api/sessions", R"({"caption":"still no room"})");
  EXPECT_EQ(held.status, 503) << held.raw;
  EXPECT_EQ(held.body["error"], info["cause"]);
  const json::Value listing = get_json(port, "/api/sessions");
  ASSERT_TRUE(listing["sessions"].as_array());
  EXPECT_EQ(listing["sessions"].as_array()->size(), 3u) << listing.dump();
  std::size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(versions())) folders += entry.is_directory();
  EXPECT_EQ(folders, 3u) << "nothing of a refused song is on disk";

  // What is on disk reads without any room.
  EXPECT_EQ(get(port, "/api/sessions/" + kept).body["status"], json::Value("complete"));
  EXPECT_EQ(get(port, "/api/library").status, 200);
  EXPECT_EQ(status(port, cut), "failed");
  Answer range = get(port, fmt::format("/api/sessions/{}/pcm?start=0&end=4800&mix=track", kept));
  EXPECT_EQ(range.status, 200) << range.raw.substr(0, 300);
  EXPECT_EQ(range.raw.size(), 4800u * 8u);

  // Deleting a song is how the user frees the disk.
  Answer deleted = post(port, "/api/library", fmt::format(R"({{"action":"delete_song","id":"{}"}})", doomed));
  EXPECT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_FALSE(fs::exists(versions() / doomed));
  EXPECT_EQ(get(port, "/api/sessions/" + doomed).status, 404);

  make_room();
  ASSERT_TRUE(wait_ready(port, 30s)) << get_json(port, "/api/info").dump();
  EXPECT_FALSE(get_json(port, "/api/info").contains("cause"));
  EXPECT_EQ(str(on_disk(cut)["status"]), "failed") << "its end is written once there is room";
  // Its failure names the full disk first, not the words of the write that failed.
  std::optional<std::string> said;
  for (const json::Value& event : events(port, cut)) {
    if (str(event["event"]) == "error") {
      said = str(event["message"]);
      break;
    }
  }
  ASSERT_TRUE(said) << "the song cut by the full disk logs no error";
  EXPECT_TRUE(said->starts_with("The disk of the song library is full (")) << *said;
  const std::string again = song(port, R"({"caption":"room again","duration":4,"seed":15})");
  std::string end;
  ASSERT_TRUE(follow(port, again, end)) << service->output();
  EXPECT_EQ(end, "complete") << service->output();
  EXPECT_EQ(get(port, "/api/sessions/" + kept).body["status"], json::Value("complete"));
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}


// A service started on a full disk says so, not that its models failed:
// its worker cannot warm up there, new songs are held with the disk's
// cause, and once there is room a new worker warms up and songs are made.
TEST_F(FullDisk, AServiceStartedOnAFullDiskHoldsNewSongsUntilThereIsRoom) {
  fill();
  auto service = serve("started-full");
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();
  json::Value info;
  ASSERT_TRUE(eventually([&] {
    info = get_json(port, "/api/info");
    return info["readiness"] == json::Value("failed");
  }, 60s)) << info.dump();
  EXPECT_EQ(text_of(info["cause"]).rfind("The disk of the song library is full (Too little room in ", 0), 0u)
      << info.dump();
  Answer held = post(port, "/api/sessions", R"({"caption":"no room yet"})");
  EXPECT_EQ(held.status, 503) << held.raw;
  EXPECT_EQ(held.body["error"], info["cause"]);

  make_room();
  ASSERT_TRUE(wait_ready(port, 60s)) << get_json(port, "/api/info").dump() << service->output();
  EXPECT_FALSE(get_json(port, "/api/info").contains("cause"));
  expect_complete(port, song(port, R"({"caption":"room at last","duration":4,"seed":19})"));
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

// A warm-up that fails for want of room says so, not that its models
// failed, and keeps saying so while the disk has too little room, though
// the few files that are written after it still fit: here the worker waits
// for a wake to load its models, so the disk fills after the service's
// start, as it may while a benchmark runs or a precision changes.
TEST_F(FullDisk, AWarmUpThatFailedOnAFullDiskShowsTheFullDisk) {
  env.emplace_back("TUNEWICK_DEFER_MODELS", "1");
  auto service = serve("warm-up-full");
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();
  ASSERT_TRUE(eventually([&] { return str(get_json(port, "/api/info")["readiness"]) == "cold"; }, 60s))
      << service->output();
  fill();
  const fs::path filler = root / "library" / "filler";
  fs::resize_file(filler, fs::file_size(filler) - (128 << 10));  // room for the records, not for the warm-up
  Answer woken = post(port, "/api/model/wake", "{}");
  ASSERT_EQ(woken.status, 200) << woken.raw;
  json::Value info;
  ASSERT_TRUE(eventually([&] {
    info = get_json(port, "/api/info");
    return str(info["readiness"]) == "failed";
  }, 120s)) << info.dump() << service->output();
  const std::string cause = fmt::format(
      "The disk of the song library is full (The models could not warm up in {}: No space left on device); songs "
      "can be made again once it has room",
      versions().string());
  EXPECT_EQ(text_of(info["cause"]), cause) << info.dump();
  // Still so a while later: nothing of it has changed.
  std::this_thread::sleep_for(2s);
  info = get_json(port, "/api/info");
  EXPECT_EQ(str(info["readiness"]), "failed") << info.dump();
  EXPECT_EQ(text_of(info["cause"]), cause) << info.dump();

  make_room();
  ASSERT_TRUE(eventually([&] {
    info = get_json(port, "/api/info");
    return str(info["readiness"]) == "cold" && !info.contains("cause");
  }, 60s)) << info.dump() << service->output();
  ASSERT_EQ(post(port, "/api/model/wake", "{}").status, 200);
  ASSERT_TRUE(wait_ready(port, 120s)) << get_json(port, "/api/info").dump() << service->output();
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

// A download that cannot be written for want of room is the full disk's
// error, whatever the encoder says of it, in every format.
TEST_F(FullDisk, AnExportOnAFullDiskIsTheFullDisksError) {
  auto service = serve("export-full");
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();
  ASSERT_TRUE(wait_ready(port)) << service->output();
  const std::string id = song(port, R"({"caption":"to download","duration":4,"seed":20})");
  expect_complete(port, id);
  fill();
  for (const char* format : {"wav", "mp3", "flac"}) {
    Answer a = get(port, fmt::format("/api/sessions/{}/{}", id, format));
    EXPECT_EQ(a.status, 507) << format << ": " << a.raw.substr(0, 300);
    EXPECT_NE(text_of(a.body["error"]).find("No space left on device"), std::string::npos) << format << ": " << a.raw;
  }
  make_room();
  ASSERT_TRUE(wait_ready(port, 30s)) << get_json(port, "/api/info").dump();
  EXPECT_EQ(get(port, fmt::format("/api/sessions/{}/flac", id)).status, 200);
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

// How much room an upload finds on the library's disk: enough for the file
// it sends, not for the audio it decodes to.
struct Room {
  const char* name;
  std::uint32_t seconds;  // of 8 kHz mono: 16 kB a second sent, 384 kB once decoded to 48 kHz stereo
  std::uintmax_t left;    // bytes left free on the 32 MiB disk
};

void PrintTo(const Room& r, std::ostream* os) { *os << r.name; }

class FullUpload : public FullDisk, public ::testing::WithParamInterface<Room> {};

// An upload whose file still fits on the disk while its decoded audio does
// not is the full disk's error too, in the service's own words, as a
// download's is: whether the disk then looks full (the room left is less
// than the service needs) or not (more, once the failed audio is gone).
TEST_P(FullUpload, AnUploadOnAFullDiskIsTheFullDisksError) {
  const Room& room = GetParam();
  auto service = serve("upload-full");
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();
  ASSERT_TRUE(wait_ready(port)) << service->output();
  std::string wav = "RIFF____WAVEfmt ";
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>(v >> (8 * i))); };
  auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) wav.push_back(static_cast<char>(v >> (8 * i))); };
  u32(16), u16(1), u16(1), u32(8000), u32(16000), u16(2), u16(16);
  wav += "data";
  u32(16000 * room.seconds);
  wav += std::string(16000 * room.seconds, '\0');
  for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<char>((wav.size() - 8) >> (8 * i));
  fill();
  const fs::path filler = root / "library" / "filler";
  fs::resize_file(filler, fs::file_size(filler) - room.left);

  auto c = client(port);
  auto answer = c.Post("/api/library/upload", {{"X-Filename", "little.wav"}}, wav, "application/octet-stream");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 507) << answer->body;
  EXPECT_EQ(text_of(parse(answer->body)["error"]),
            fmt::format("Cannot write the audio of little.wav into {}: No space left on device", versions().string()))
      << answer->body;
  make_room();
  ASSERT_TRUE(wait_ready(port, 30s)) << get_json(port, "/api/info").dump();
  answer = c.Post("/api/library/upload", {{"X-Filename", "little.wav"}}, wav, "application/octet-stream");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

INSTANTIATE_TEST_SUITE_P(Table, FullUpload,
                         ::testing::Values(Room{"less_than_the_service_needs", 1, 128 << 10},
                                           Room{"more_than_the_service_needs", 20, 4 << 20}),
                         [](const ::testing::TestParamInfo<Room>& info) { return std::string(info.param.name); });

// On a disk of a few hundred megabytes, the few megabytes a user frees lift
// the hold by themselves.
class SmallDisk : public FullDisk {
 protected:
  SmallDisk() { size = "size=256m"; }
};

TEST_F(SmallDisk, AFewMegabytesFreedLiftTheHold) {
  auto service = serve("small-disk");
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();
  ASSERT_TRUE(wait_ready(port)) << service->output();
  expect_complete(port, song(port, R"({"caption":"finished first","duration":4,"seed":21})"));
  const std::string cut = song(port, R"({"caption":"cut off by the full disk","duration":120,"seed":22})");
  ASSERT_TRUE(eventually([&] { return status(port, cut) == "running"; }, 60s)) << service->output();
  std::ofstream(root / "library" / "to-free") << std::string(8 << 20, 'x');
  fill();
  ASSERT_TRUE(eventually([&] { return status(port, cut) == "failed"; }, 60s)) << service->output();
  ASSERT_EQ(post(port, "/api/sessions", R"({"caption":"no room"})").status, 503);

  fs::remove(root / "library" / "to-free");
  ASSERT_TRUE(wait_ready(port, 30s)) << get_json(port, "/api/info").dump();
  expect_complete(port, song(port, R"({"caption":"in the room freed","duration":4,"seed":23})"));
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

}  // namespace
}  // namespace tunewick
