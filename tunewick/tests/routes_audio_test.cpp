// The audio routes of a song over real HTTP on loopback: the front end
// serving an App whose worker is the scriptable fake (a real Python process),
// with a real song store in a temporary folder.
#include "tunewick/daemon/routes_audio.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "shared/tests/support.hpp"
#include "tunewick/daemon/api.hpp"
#include "tunewick/daemon/app.hpp"
#include "tunewick/daemon/ids.hpp"
#include "tunewick/daemon/routes.hpp"

namespace tunewick::daemon::api {
namespace {

using test_support::eventually;
using test_support::js;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How many requests of the worker's lane are handled at once.
constexpr int kWorkerLane = 16;

class RoutesAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("routes-audio-" + new_id());
    fs::create_directories(root / "config");
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  }
  void TearDown() override {
    stop();
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root);
  }

  // A pass: App, fake worker scripted with `script`, HTTP front end. A worker
  // that stops is neither held nor given up on while a test runs: the test
  // decides when it goes on.
  void start(const json::Value& script) {
    auto store = Store::open(root / "out" / "versions");
    ASSERT_TRUE(store) << store.error().chain_text();
    auto profiles = Profiles::open(root / "out" / "profiles");
    ASSERT_TRUE(profiles);
    App::Setup setup{.out = root / "out",
                     .models = root / "models",
                     .launch_record = js(R"({"model":"brevix","loop_depth":2})"),
                     .watch = {.stopped = 1h, .quiet = 1h, .answer = 1h}};
    app = std::make_shared<App>(std::move(setup), std::move(*store), std::move(*profiles));
    runtime::Command command;
    command.program = TUNEWICK_TEST_PYTHON;
    command.arg(FAKE_WORKER);
    auto engine = Engine::start(command, {"--out", (root / "out").string()}, {}, App::fact_handler(app));
    ASSERT_TRUE(engine) << engine.error().chain_text();
    ASSERT_TRUE(app->set_engine(std::move(*engine)));
    ASSERT_TRUE(app->engine()->call("script", script));
    ASSERT_TRUE(app->greet());

    auto listener = Listener::bind(0);
    ASSERT_TRUE(listener) << listener.error().chain_text();
    port = listener->port();
    served = std::async(std::launch::async, [l = std::move(*listener), h = hooks(app)]() mutable {
      return serve(std::move(l), std::move(h));
    });
    ASSERT_TRUE(eventually([&] { return get("/api/identity") == 200; }));
  }

  void stop() {
    if (!app) return;
    app->service.shutting_down = true;
    if (served.valid()) {
      EXPECT_EQ(served.wait_for(40s), std::future_status::ready);
      EXPECT_TRUE(served.get());
    }
    std::weak_ptr<App> gone = app;
    app.reset();
    EXPECT_TRUE(eventually([&] { return gone.expired(); }));
  }

  // The status of a GET, 0 when no answer came within `limit`.
  int get(const std::string& path, std::chrono::seconds limit = 20s) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(limit);
    auto answer = c.Get(path.c_str());
    return answer ? answer->status : 0;
  }

  std::string finished_song() {
    httplib::Client c("127.0.0.1", port);
    auto made = c.Post("/api/sessions", R"({"caption":"rain"})", "application/json");
    EXPECT_TRUE(made && made->status == 200) << (made ? made->body : "no answer");
    const json::Value reply = made ? js(made->body) : json::Value();
    const std::string id = reply["id"].as_string() ? *reply["id"].as_string() : "";
    if (id.empty()) return "";
    const std::string events = fmt::format("/api/sessions/{}/events", id);
    EXPECT_TRUE(eventually([&] {
      auto page = c.Get(events.c_str());
      return page && page->status == 200 && js(page->body)["status"] == json::Value("complete");
    }));
    return id;
  }

  fs::path root;
  int port = 0;
  std::shared_ptr<App> app;
  std::future<Status> served;
};

// A range of a finished song of an earlier pass is read from its recording
// on the lane that never waits for the worker: with the worker stopped and
// its own lane taken by twice as many requests as it handles at once, each
// waiting for the worker, the range is answered while they all still wait.
TEST_F(RoutesAudio, ARangeOfAnEarlierPassWaitsForNoneOfTheWorkersRequests) {
  // Silence: plain samples, which a range reads from the recording as they are.
  start(js(R"({"run":true,"frames":48000})"));
  const std::string id = finished_song();
  ASSERT_FALSE(id.empty());
  stop();

  start(json::Value::object());
  const pid_t worker = app->engine()->pid();
  ASSERT_EQ(::kill(worker, SIGSTOP), 0);
  // Each export first asks the worker whether the song's files are whole.
  std::atomic<int> answered{0};
  std::vector<std::thread> waiting;
  for (int i = 0; i < 2 * kWorkerLane; ++i) {
    waiting.emplace_back([&] {
      get(fmt::format("/api/sessions/{}/wav", id), 120s);
      ++answered;
    });
  }
  const bool lane_full = eventually([&] { return app->engine()->inline_calls() >= kWorkerLane; }, 30s);

  const auto asked = Clock::now();
  const int range = lane_full ? get(fmt::format("/api/sessions/{}/pcm?start=0&end=4800&mix=preview", id)) : 0;
  const auto took = Clock::now() - asked;
  const int done_meanwhile = answered.load();

  ASSERT_EQ(::kill(worker, SIGCONT), 0);
  for (std::thread& t : waiting) t.join();
  ASSERT_TRUE(lane_full) << app->engine()->inline_calls() << " calls wait for the worker";
  EXPECT_EQ(range, 200) << "after " << std::chrono::duration<double>(took).count() << " s";
  EXPECT_EQ(done_meanwhile, 0) << "the worker's lane was not taken all the while";
}

}  // namespace
}  // namespace tunewick::daemon::api
