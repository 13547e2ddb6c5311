// The service's routes over real HTTP on loopback: the front end serving an
// App whose worker is the scriptable fake, with a real song store and a
// settings file in a temporary folder. The tests of every route module
// share it, so their suites keep the one fixture type that GoogleTest
// insists on for the tests of one suite: it lives in a named namespace, not
// a file's own.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "shared/catalogue/addons.hpp"
#include "shared/tests/runtime_support.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/daemon/api.hpp"
#include "tunewick/daemon/app.hpp"
#include "tunewick/daemon/ids.hpp"
#include "tunewick/daemon/routes.hpp"

namespace tunewick::daemon::api::routes_fixture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::js;
using test_support::slurp;

struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  json::Value json() const { return js(body); }
  std::string header(const char* name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A GET as raw bytes: the whole answer, head and body, as sent.
inline std::string raw_get(int port, const std::string& path) {
  return test_support::raw_exchange(
      port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path));
}

// A song the fake worker runs to its end at once: 48,000 frames, each
// holding its number.
inline const json::Value kRun = js(R"({"run":true,"pattern":true,"frames":48000})");

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("routes-" + new_id());
    fs::create_directories(root / "config");
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  }
  void TearDown() override {
    stop();
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root);
  }

  // A pass: App, fake worker scripted with `script`, HTTP front end.
  void start(const json::Value& script = json::Value::object()) {
    auto store = Store::open(root / "out" / "versions");
    ASSERT_TRUE(store) << store.error().chain_text();
    auto profiles = Profiles::open(root / "out" / "profiles");
    ASSERT_TRUE(profiles);
    App::Setup setup{.out = root / "out", .models = root / "models",
                     .launch_options = launch_options, .launch_record = launch_record, .watch = watch,
                     .catalogue = catalogue};
    app = std::make_shared<App>(std::move(setup), std::move(*store), std::move(*profiles));
    runtime::Command command;
    command.program = TUNEWICK_TEST_PYTHON;
    command.arg(FAKE_WORKER);
    auto engine = Engine::start(command, {"--out", (root / "out").string(), "--record", record().string()}, {},
                                App::fact_handler(app));
    ASSERT_TRUE(engine) << engine.error().chain_text();
    ASSERT_TRUE(app->set_engine(std::move(*engine)));
    worker = true;
    ASSERT_TRUE(app->engine()->call("script", script));
    ASSERT_TRUE(app->greet());

    auto listener = Listener::bind(0);
    ASSERT_TRUE(listener) << listener.error().chain_text();
    port = listener->port();
    Hooks h = hooks(app);
    if (on_request) {
      h.dispatch = [seen = on_request, routed = h.dispatch](const Request& request) {
        seen(request);
        return routed(request);
      };
    }
    served = std::async(std::launch::async,
                        [l = std::move(*listener), h = std::move(h)]() mutable { return serve(std::move(l), std::move(h)); });
    ASSERT_TRUE(eventually([&] { return get("/api/identity").status == 200; }));
  }

  // The end of a pass, in its order: the front end, the worker, then a
  // benchmark's thread, so that nothing writes into the folder after.
  void stop() {
    if (!app) return;
    app->service.shutting_down = true;
    if (served.valid()) {
      EXPECT_EQ(served.wait_for(40s), std::future_status::ready);
      EXPECT_TRUE(served.get());
    }
    if (worker) app->engine()->shutdown();
    worker = false;
    if (std::thread benchmark = app->benchmark.take(); benchmark.joinable()) benchmark.join();
    std::weak_ptr<App> gone = app;
    app.reset();
    EXPECT_TRUE(eventually([&] { return gone.expired(); }));
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const httplib::Headers& headers = {}, const char* type = "application/json") {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(read_limit);
    httplib::Result r = method == "GET"    ? c.Get(path.c_str(), headers)
                        : method == "POST" ? c.Post(path.c_str(), headers, body, type)
                        : method == "PUT"  ? c.Put(path.c_str(), headers, body, type)
                                           : c.Head(path.c_str(), headers);
    if (!r) return {};
    return {r->status, r->body, r->headers};
  }
  Answer get(const std::string& path) { return call("GET", path); }
  Answer post(const std::string& path, const std::string& body = "") { return call("POST", path, body); }

  fs::path record() const { return root / "requests.jsonl"; }
  std::vector<json::Value> sent(std::string_view op) const { return test_support::recorded_requests(record(), op); }
  fs::path folder(const std::string& id) const { return root / "out" / "versions" / id; }
  // Called with every request as the router gets it, when set before start().
  std::function<void(const Request&)> on_request;
  // The add-on components the pass checks installations against.
  const addons::Catalogue* catalogue = &addons::components();

  std::vector<std::string> files_named(const std::string& id, std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder(id))) {
      std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    return out;
  }

  // A song made through the routes; with `play` the fake worker runs it to
  // its end at once.
  std::string create(std::string_view request = R"({"caption":"rain"})") {
    Answer made = post("/api/sessions", std::string(request));
    EXPECT_EQ(made.status, 200) << made.body;
    const json::Value reply = made.json();
    const std::string* id = reply["id"].as_string();
    return id ? *id : std::string();
  }
  std::string finished_song(std::string_view request = R"({"caption":"rain"})") {
    std::string id = create(request);
    EXPECT_TRUE(eventually([&] { return get(fmt::format("/api/sessions/{}/events", id)).json()["status"] == json::Value("complete"); }));
    return id;
  }
  void change(const std::string& id, const std::function<void(Job&)>& edit) {
    app->store.with([&](Store& s) {
      Job j = *s.get(id);
      edit(j);
      ASSERT_TRUE(s.save(j, {}));
    });
  }

  fs::path root;
  int port = 0;
  // What the pass runs; a test may change them before start().
  json::Value launch_options = json::Value::object();
  json::Value launch_record = js(R"({"model":"brevix","loop_depth":2})");
  App::Watch watch = {};
  // How long a call waits for its answer.
  std::chrono::seconds read_limit = 20s;
  std::shared_ptr<App> app;
  bool worker = false;  // the App holds its worker
  std::future<Status> served;
};

// A fixture whose home folder and models folders live in the test's folder.
class ControlRoutes : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    if (const char* home = std::getenv("HOME")) saved_home = home;
    fs::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    launch_options = js(fmt::format(R"({{"models":"{}","out":"{}"}})", (root / "models").string(), (root / "out").string()));
    launch_record = js(R"({"model":"brevix","loop_depth":2,"saved":{"mode":"auto","model":"brevix"}})");
  }
  void TearDown() override {
    RoutesTest::TearDown();
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
  }

  // A models folder holding these model folders, each with its config.
  fs::path models_with(std::initializer_list<std::string_view> folders, const std::string& name = "models2") {
    const fs::path at = root / name;
    for (std::string_view f : folders) {
      fs::create_directories(at / f);
      std::ofstream(at / f / "config.json") << "{}";
    }
    fs::create_directories(at);
    return at;
  }
  std::string settings_body(const fs::path& models, std::string_view audio, std::string_view launch = "") {
    std::string body = fmt::format(R"({{"models":"{}","audio":"{}")", models.string(), audio);
    if (!launch.empty()) body += fmt::format(R"(,"launch":{})", launch);
    return body + "}";
  }
  json::Value saved_settings() const {
    const fs::path file = root / "config" / "tunewick" / "settings.json";
    return fs::exists(file) ? js(slurp(file)) : json::Value();
  }

  std::optional<std::string> saved_home;
};

}  // namespace tunewick::daemon::api::routes_fixture
