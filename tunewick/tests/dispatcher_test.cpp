// The dispatcher thread settling a model switch from the worker's readiness,
// on a real App, song store and settings file.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shared/atomic_file.hpp"
#include "shared/settings.hpp"
#include "tunewick/daemon/app.hpp"
#include "tunewick/daemon/dispatcher.hpp"

namespace tunewick::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

json::Value js(const char* text) { return *json::parse(text); }

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("dispatcher-" + random_hex32());
    fs::create_directories(root);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    auto store = Store::open(root / "out" / "versions");
    ASSERT_TRUE(store) << store.error().chain_text();
    auto profiles = Profiles::open(root / "out" / "profiles");
    ASSERT_TRUE(profiles);
    app = std::make_shared<App>(App::Setup{.out = root / "out", .models = root / "models"}, std::move(*store),
                                std::move(*profiles));
  }
  void TearDown() override {
    app.reset();
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root);
  }

  // The settings select /new, switched from /old, and wait for the verdict.
  settings::ModelSwitch switch_models() {
    EXPECT_TRUE(settings::merge(js(R"({"models":"/old","audio":"/songs"})")));
    EXPECT_TRUE(settings::ModelSwitch::save(js(R"({"models":"/new"})"), settings::read()));
    auto pending = settings::ModelSwitch::pending(settings::read());
    EXPECT_TRUE(pending);
    return pending.value_or(settings::ModelSwitch{});
  }

  void readiness(const char* value) {
    json::Value data = json::Value::object();
    data.set("readiness", value);
    json::Value fact = json::Value::object();
    fact.set("version", 1);
    fact.set("kind", "capabilities");
    fact.set("data", data);
    app->fact(fact);
  }

  // The loop's cycles so far, for waiting until it has run a few.
  CycleObserver count_cycles() {
    return [this] {
      ++cycles;
      cycles.notify_all();
    };
  }
  void wait_for_cycles(int n) {
    for (int seen; (seen = cycles.load()) < n;) cycles.wait(seen);
  }

  fs::path root;
  std::shared_ptr<App> app;
  std::atomic<int> cycles{0};
};

TEST_F(DispatcherTest, WithoutASwitchItEndsWithinACycleOfShutdown) {
  Dispatcher dispatcher = Dispatcher::start(app, std::nullopt, count_cycles());
  wait_for_cycles(2);
  const auto asked = std::chrono::steady_clock::now();
  app->service.shutting_down = true;
  EXPECT_FALSE(dispatcher.join());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  EXPECT_FALSE(app->service.restart);
}

struct Verdict {
  std::string name;
  const char* readiness;
  bool undone;          // the thread returns true and asks for a restart
  const char* models;   // the settings' models folder afterwards
  bool still_pending;   // pending_model is still in the settings
};

void PrintTo(const Verdict& v, std::ostream* os) { *os << v.name; }

class Verdicts : public DispatcherTest, public ::testing::WithParamInterface<Verdict> {};

TEST_P(Verdicts, SettleTheSwitchFromTheReadiness) {
  const Verdict& v = GetParam();
  settings::ModelSwitch change = switch_models();
  readiness(v.readiness);
  Dispatcher dispatcher = Dispatcher::start(app, change, count_cycles());

  // A verdict that undoes the switch ends the loop in its first cycle; any
  // other is acted on, if at all, in the first, so three cycles are plenty.
  if (!v.undone) {
    wait_for_cycles(3);
    EXPECT_FALSE(app->service.shutting_down) << "the thread stopped the pass on its own";
    app->service.shutting_down = true;
  }
  EXPECT_EQ(dispatcher.join(), v.undone);
  EXPECT_EQ(app->service.restart.load(), v.undone);
  EXPECT_TRUE(app->service.shutting_down);

  const json::Value saved = settings::read();
  EXPECT_EQ(saved["models"].dump(), json::Value(v.models).dump()) << saved.dump();
  EXPECT_EQ(saved["audio"].dump(), R"("/songs")");
  EXPECT_EQ(saved.contains("pending_model"), v.still_pending) << saved.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Verdicts,
    ::testing::Values(Verdict{"Ready", "ready", false, "/new", false},
                      Verdict{"Failed", "failed", true, "/old", false},
                      Verdict{"WarmingForever", "warming", false, "/new", true},
                      Verdict{"Cold", "cold", false, "/new", true}),
    [](const ::testing::TestParamInfo<Verdict>& info) { return info.param.name; });

// A switch that is no longer the stored one is dropped without a restart,
// even after a failed warm-up.
TEST_F(DispatcherTest, AFailedWarmUpOfAReplacedSwitchDoesNotRestart) {
  settings::ModelSwitch mine = switch_models();
  EXPECT_TRUE(settings::ModelSwitch::save(js(R"({"models":"/other"})"), settings::read()));
  readiness("failed");
  Dispatcher dispatcher = Dispatcher::start(app, mine, count_cycles());
  wait_for_cycles(3);
  EXPECT_FALSE(app->service.shutting_down);
  app->service.shutting_down = true;
  EXPECT_FALSE(dispatcher.join());
  EXPECT_FALSE(app->service.restart);
  EXPECT_EQ(settings::read()["models"].dump(), R"("/other")");
}

}  // namespace
}  // namespace tunewick::daemon
