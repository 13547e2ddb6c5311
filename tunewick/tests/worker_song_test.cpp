// One whole song through the `Engine` and the real model worker: the
// Python package's `tunewick.engine` started as the service starts it, with
// the tiny language-model and audio processes of the worker's tests.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/atomic_file.hpp"
#include "tunewick/daemon/engine.hpp"
#include "tunewick/tests/service_fixture.hpp"

namespace tunewick::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_service::str;

using test_service::Facts;

// Builds a JSON array that keeps the order of the items, as a command line needs.
json::Value strings(std::initializer_list<std::string> items) {
  json::Value list = json::Value::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

// Starts a real worker for each test in a temporary folder of its own, and collects the facts it
// reports in `facts`, where the test waits for them by kind.
class WorkerSong : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("worker-song-" + random_hex32());
    fs::create_directories(root);
    const std::string worker = WORKER_ROOT;
    const std::string tiny = worker + "/tests/tiny";
    // Each entry is a full command line: the interpreter, the script and one argument, an empty
    // JSON object.
    json::Value commands = json::Value::object();
    commands.set("lm", strings({TUNEWICK_TEST_PYTHON, tiny + "/lm.py", "{}"}));
    commands.set("audio", strings({TUNEWICK_TEST_PYTHON, tiny + "/audio.py", "{}"}));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the worker is started with its path.
    std::ofstream(root / "commands.json") << commands.dump();

    ::setenv("TUNEWICK_PYTHON", TUNEWICK_TEST_PYTHON, 1);
    Engine::Environment environment = {{"PYTHONPATH", worker + ":" + worker + "/standins"},
                                       {"XDG_CONFIG_HOME", (root / "config").string()}};
    // The callback holds `this`, so the engine must be gone before the fixture is; `TearDown` sees
    // to that.
    auto started = Engine::spawn(runtime::Profile::brevix,
                                 {"--out", (root / "library").string(), "--models", (root / "models").string(),
                                  "--commands", (root / "commands.json").string()},
                                 environment, [this](json::Value fact) { facts->add(std::move(fact)); });
    ::unsetenv("TUNEWICK_PYTHON");
    // Checked only after the variable is unset, because a failed ASSERT leaves `SetUp` at once.
    ASSERT_TRUE(started) << started.error().chain_text();
    engine = std::move(*started);
  }

  // Also runs when `SetUp` failed, and then `engine` is null. The engine ends before the folder is
  // removed, since the worker keeps its library there.
  void TearDown() override {
    if (engine) engine->shutdown();
    engine.reset();
    fs::remove_all(root);
  }

  fs::path root;
  // Outlives the engine: its reader reports the end of the worker's output last.
  std::shared_ptr<Facts> facts = std::make_shared<Facts>();
  // Declared after `facts` because members are destroyed in reverse order.
  std::unique_ptr<Engine> engine;
};

TEST_F(WorkerSong, OneWholeSongFromHelloToItsExport) {
  auto hello = engine->call("hello", json::Value());
  ASSERT_TRUE(hello) << hello.error().chain_text();
  EXPECT_EQ((*hello)["protocol"].as_i64(), 1);
  EXPECT_EQ(str((*hello)["info"]["readiness"]), "warming");

  // `hello` is answered while the worker is still warming; readiness arrives later as a fact, and
  // no song is requested before it.
  json::Value capabilities = facts->wait_for("capabilities", 120s);
  ASSERT_EQ(str(capabilities["data"]["readiness"]), "ready") << capabilities.dump();

  json::Value request = json::Value::object();
  request.set("caption", "a whole song");
  request.set("seed", 5);
  request.set("duration", 12);
  auto assignment = engine->call("normalize", request);
  ASSERT_TRUE(assignment) << assignment.error().chain_text();
  EXPECT_EQ(str((*assignment)["group_key"]).size(), 64u);

  const std::string id = random_hex32();
  const std::string attempt = random_hex32();
  json::Value job = json::Value::object();
  job.set("id", id);
  job.set("attempt", attempt);
  // The job carries the options that `normalize` returned, not the raw request.
  job.set("options", (*assignment)["options"]);
  json::Value jobs = json::Value::array();
  jobs.push_back(job);
  json::Value start = json::Value::object();
  start.set("jobs", jobs);
  auto accepted = engine->call("start", start);
  ASSERT_TRUE(accepted) << accepted.error().chain_text();
  EXPECT_EQ(accepted->dump(), R"({"accepted":true})");

  // `start` only confirms that the job was accepted. The song is made afterwards, and its facts
  // are read once the worker reports itself idle.
  json::Value idle = facts->wait_for("idle", 120s);
  ASSERT_FALSE(idle.is_null());
  std::vector<json::Value> song;
  for (const auto& fact : facts->all()) {
    if (str(fact["job"]) == id) song.push_back(fact);
  }
  // Three facts keep the first, the last but one and the last distinct, and keep `size() - 2`
  // below from wrapping around.
  ASSERT_GE(song.size(), 3u);
  for (std::size_t n = 0; n < song.size(); ++n) {
    // Sequence numbers start at 1 and have no gaps, so a lost, repeated or reordered fact fails
    // here.
    EXPECT_EQ(song[n]["sequence"].as_u64(), n + 1) << song[n].dump();
    EXPECT_EQ(str(song[n]["attempt"]), attempt);
  }
  EXPECT_EQ(str(song.front()["kind"]), "started");
  const json::Value& checkpoint = song[song.size() - 2];
  EXPECT_EQ(str(checkpoint["kind"]), "checkpoint");
  EXPECT_EQ(str(checkpoint["file"]), "compute-" + attempt + ".npz");
  // 300 × 1920 = 576000 frames, which over the 12 seconds asked for is 48000 a second.
  EXPECT_EQ(checkpoint["samples"].as_u64(), 300u * 1920u);
  EXPECT_EQ(str(song.back()["kind"]), "finished");
  EXPECT_EQ(str(song.back()["outcome"]), "complete");

  const fs::path folder = root / "library" / "versions" / id;
  // Eight bytes a frame, a four-byte float for each of two channels: 4608000 bytes.
  EXPECT_EQ(fs::file_size(folder / "audio.f32"), 300u * 1920u * 8u);

  json::Value exported = json::Value::object();
  exported.set("id", id);
  exported.set("samples", 300 * 1920);
  exported.set("format", "wav");
  exported.set("file", "song.wav");
  auto file = engine->call("export", exported);
  ASSERT_TRUE(file) << file.error().chain_text();
  EXPECT_EQ(file->dump(), R"({"file":"song.wav"})");
  // a 44-byte header and three bytes for each of the two channels of every frame
  EXPECT_EQ(fs::file_size(folder / "song.wav"), 44u + 300u * 1920u * 6u);

  // An ID with a path in it would lead out of the versions folder. The call must fail, with an
  // `ExecutionError` in the chain that marks the input as invalid.
  json::Value escape = json::Value::object();
  escape.set("id", "../" + id);
  auto refused = engine->call("validate", escape);
  ASSERT_FALSE(refused);
  const ExecutionError* detail = refused.error().find<ExecutionError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_TRUE(detail->invalid);

  // Shut down here and not left to `TearDown`, so that the closing fact can be awaited.
  engine->shutdown();
  json::Value end = facts->wait_for("disconnected", 10s);
  EXPECT_EQ(str(end["kind"]), "disconnected");
}

}  // namespace
}  // namespace tunewick::daemon
