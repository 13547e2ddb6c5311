// A service pass for tests: an App on a real song store in a temporary
// folder, with the scriptable fake worker (a real Python process speaking
// the worker's protocol) started and greeted on demand. The tests of the App,
// the song queue, the service state and the library's documents share it,
// so their suites keep the one fixture type that GoogleTest insists on for
// the tests of one suite: it lives in a named namespace, not a file's own.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/tests/runtime_support.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/daemon/app.hpp"
#include "tunewick/daemon/ids.hpp"

namespace tunewick::daemon::app_fixture {

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::js;

// An item of a JSON array.
inline const json::Value& item(const json::Value& array, std::size_t i) { return (*array.as_array()).at(i); }

// A song request of caption "x" with one more member, given as JSON text.
inline json::Value caption_and(std::string_view key, std::string_view value) {
  json::Value request = js(R"({"caption":"x"})");
  request.set(key, js(value));
  return request;
}

inline const json::Value kBrevix = js(R"({"model":"brevix","loop_depth":2})");

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("app-" + new_id());
    fs::create_directories(root);
  }
  void TearDown() override {
    retire();
    fs::remove_all(root);
  }

  // Ends the pass: the worker first, then the App, once the worker's reader
  // thread no longer holds it, so that nothing writes into the folder after.
  void retire() {
    if (!app) return;
    if (worker) app->engine()->shutdown();
    worker = false;
    std::weak_ptr<App> gone = app;
    app.reset();
    ASSERT_TRUE(eventually([&] { return gone.expired(); }));
  }

  fs::path out() const { return root / "out"; }
  fs::path folder(const std::string& id) const { return out() / "versions" / id; }

  // A new pass on the song library: a new App, without a worker yet.
  void open(json::Value launch_record = kBrevix) {
    retire();
    auto store = Store::open(out() / "versions");
    ASSERT_TRUE(store) << store.error().chain_text();
    auto profiles = Profiles::open(out() / "profiles");
    ASSERT_TRUE(profiles);
    App::Setup setup{.out = out(), .models = root / "models", .launch_options = json::Value::object(),
                     .launch_record = std::move(launch_record)};
    app = std::make_shared<App>(std::move(setup), std::move(*store), std::move(*profiles));
  }

  // A new pass whose App starts its own fake workers, each with a request
  // record of its own, the way a service pass starts the real one.
  void open_supervised(App::Watch watch = {}) {
    open();
    auto store = Store::open(out() / "versions");
    ASSERT_TRUE(store);
    auto profiles = Profiles::open(out() / "profiles");
    ASSERT_TRUE(profiles);
    App::Setup setup{.out = out(), .models = root / "models", .launch_options = json::Value::object(),
                     .launch_record = kBrevix};
    setup.watch = watch;
    setup.start_worker = [this](Engine::FactHandler on_fact) {
      runtime::Command command;
      command.program = TUNEWICK_TEST_PYTHON;
      command.arg(FAKE_WORKER);
      ++pass;
      return Engine::start(command, {"--out", out().string(), "--record", record().string()}, {}, std::move(on_fact));
    };
    app.reset();
    app = std::make_shared<App>(std::move(setup), std::move(*store), std::move(*profiles));
    worker = true;
  }

  // Starts the fake worker for the App, scripts it and greets it.
  void start_worker(const json::Value& script = json::Value::object(), bool greet = true) {
    runtime::Command command;
    command.program = TUNEWICK_TEST_PYTHON;
    command.arg(FAKE_WORKER);
    ++pass;
    auto engine = Engine::start(command, {"--out", out().string(), "--record", record().string()}, {},
                                App::fact_handler(app));
    ASSERT_TRUE(engine) << engine.error().chain_text();
    ASSERT_TRUE(app->set_engine(std::move(*engine)));
    worker = true;
    ASSERT_TRUE(app->engine()->call("script", script));
    if (greet) {
      ASSERT_TRUE(app->greet());
    }
  }

  void start(const json::Value& script = json::Value::object(), json::Value launch_record = kBrevix) {
    open(std::move(launch_record));
    start_worker(script);
  }

  fs::path record() const { return root / fmt::format("requests-{}.jsonl", pass); }

  // The data of every request of `op` the worker of this pass received.
  std::vector<json::Value> sent(std::string_view op) const { return test_support::recorded_requests(record(), op); }
  std::vector<std::string> ids_of(const json::Value& start) const {
    std::vector<std::string> ids;
    for (const json::Value& job : *start["jobs"].as_array()) ids.push_back(*job["id"].as_string());
    return ids;
  }

  Job job(const std::string& id) {
    return app->store.with([&](Store& s) {
      auto got = s.get(id);
      EXPECT_TRUE(got) << id;
      return got ? *got : Job();
    });
  }
  void change(const std::string& id, const std::function<void(Job&)>& edit) {
    app->store.with([&](Store& s) {
      Job j = *s.get(id);
      edit(j);
      ASSERT_TRUE(s.save(j, {}));
    });
  }
  std::vector<json::Value> events(const std::string& id) {
    return app->store.with([&](Store& s) {
      auto page = s.events(id, 0);
      return page ? *page : std::vector<json::Value>();
    });
  }
  std::vector<std::string> statuses(const std::string& id) {
    std::vector<std::string> out;
    for (const json::Value& e : events(id)) {
      if (e["event"] == json::Value("status")) out.push_back(*e["status"].as_string());
    }
    return out;
  }

  std::string create_one(std::string_view request = R"({"caption":"rain"})") {
    auto made = app->queue.create(js(request));
    EXPECT_TRUE(made) << made.error().chain_text();
    return made ? *(*made)["id"].as_string() : std::string();
  }
  // Facts are applied on the worker's reader thread.
  bool idle() {
    return eventually([&] { return !app->queue.assignment_running; });
  }
  void play() { ASSERT_TRUE(app->engine()->call("play", json::Value::object())); }
  void capabilities(std::string_view data) {
    json::Value f = js(R"({"kind":"capabilities"})");
    f.set("data", js(data));
    app->fact(std::move(f));
  }

  fs::path root;
  int pass = 0;
  bool worker = false;
  std::shared_ptr<App> app;
};

}  // namespace tunewick::daemon::app_fixture
