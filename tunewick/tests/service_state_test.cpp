// The service state: which readiness refuses generation and with what
// words, the list of model loads, and the holds of the service's own (a
// worker lost over and over, a full disk, a store that cannot write). The
// gate is checked through a service pass with a real song store, the holds
// on a state of their own.
#include "tunewick/daemon/service_state.hpp"

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tunewick/tests/app_fixture.hpp"

namespace tunewick::daemon {
namespace {

using app_fixture::AppTest;
using test_support::js;

namespace fs = std::filesystem;

// ---- readiness ----------------------------------------------------------------

struct ReadinessCase {
  const char* name;
  const char* state;  // the state document
  bool shutting_down;
  bool profiling;
  const char* message;  // nullptr: ready
};
void PrintTo(const ReadinessCase& c, std::ostream* os) { *os << c.name; }
class Readiness : public AppTest, public ::testing::WithParamInterface<ReadinessCase> {};

TEST_P(Readiness, RefusesGeneration) {
  open();
  capabilities(GetParam().state);
  app->service.shutting_down = GetParam().shutting_down;
  if (GetParam().profiling) {
    ASSERT_TRUE(app->service.with_profiles([](Profiles& p) { return p.begin(json::Value::object()); }));
  }
  auto ready = app->service.require_ready();
  if (!GetParam().message) {
    EXPECT_TRUE(ready);
    return;
  }
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message(), GetParam().message);
  // Creation refuses with the same words before it asks anything.
  auto made = app->queue.create(js(R"({"caption":"x"})"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Readiness,
    ::testing::Values(ReadinessCase{"shutting_down_first", R"({"readiness":"failed"})", true, true, "Service is shutting down"},
                      ReadinessCase{"profiling_before_state", R"({"readiness":"failed"})", false, true,
                               "A performance profile is running"},
                      ReadinessCase{"warming", R"({"readiness":"warming"})", false, false, "The models are warming up"},
                      ReadinessCase{"failed", R"({"readiness":"failed"})", false, false,
                               "Model warmup failed; check the service log and restart"},
                      ReadinessCase{"cold", R"({"readiness":"cold"})", false, false, "Load the resident models before generating"},
                      ReadinessCase{"ready", R"({"readiness":"ready"})", false, false, nullptr},
                      ReadinessCase{"no_readiness", R"({"mode":"x"})", false, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- model loads --------------------------------------------------------------

TEST_F(AppTest, ModelLoadEventsReplaceTheirEntryAndKeepTheNewest64) {
  open();
  auto load = [&](int n, std::string_view status) {
    json::Value f = js(R"({"kind":"model_load"})");
    json::Value data = js(R"({"event":"model_load","backend":"torch","path":"/m"})");
    data.set("name", fmt::format("m{}", n));
    data.set("status", status);
    f.set("data", std::move(data));
    app->fact(std::move(f));
  };
  load(0, "loading");
  load(0, "loaded");
  load(0, "ready");  // no display line: ignored
  ASSERT_EQ(app->service.models().size(), 1u);
  EXPECT_EQ(app->service.models()[0]["status"], json::Value("loaded"));
  for (int n = 1; n <= 64; ++n) load(n, "loading");
  auto models = app->service.models();
  ASSERT_EQ(models.size(), 64u);
  EXPECT_EQ(models.front()["name"], json::Value("m1"));
  EXPECT_EQ(models.back()["name"], json::Value("m64"));
}

// ---- holds of the service's own ------------------------------------------------

// Workers lost again and again before their models come up are replaced
// five times in a row; then the service gives up and says so.
TEST(ServiceStateHolds, WorkersLostOverAndOverAreGivenUpOn) {
  const fs::path root = fs::temp_directory_path() / ("holds-" + new_id());
  struct Gone {
    fs::path path;
    ~Gone() { fs::remove_all(path); }
  } gone{root};
  auto profiles = Profiles::open(root / "a");
  ASSERT_TRUE(profiles);
  ServiceState service(std::move(*profiles));
  const auto at = ServiceState::Clock::now();
  for (int loss = 1; loss <= 5; ++loss) {
    service.worker_lost(json::Value("Model executor disconnected"), true, at);
    ASSERT_TRUE(service.worker_due()) << loss;
    EXPECT_TRUE(service.recovering());
    service.worker_starting();
    EXPECT_EQ(service.cause(), "The model worker stopped (Model executor disconnected); a new one is loading the models");
  }
  service.worker_lost(json::Value("Incompatible model executor protocol"), true, at);
  EXPECT_FALSE(service.worker_due());
  EXPECT_FALSE(service.recovering());
  EXPECT_EQ(service.cause(),
            "The model worker stopped 6 times in a row (Incompatible model executor protocol); check the service log "
            "and restart");
  EXPECT_EQ(service.require_ready().error().message(), *service.cause());

  // A disk that fills holds generation back too, and lets go by itself.
  ServiceState fresh(std::move(*Profiles::open(root / "b")));
  fresh.replace_state(js(R"({"readiness":"ready"})"));
  EXPECT_FALSE(fresh.note_disk_full(Error::system(EACCES)));
  EXPECT_TRUE(fresh.require_ready());
  EXPECT_TRUE(fresh.note_disk_full(Error::system(ENOSPC).context("Cannot append to events.jsonl")));
  EXPECT_EQ(fresh.require_ready().error().message(),
            "The disk of the song library is full (Cannot append to events.jsonl: No space left on device); songs "
            "can be made again once it has room");
  EXPECT_EQ(fresh.state()["readiness"], json::Value("ready")) << "the worker's own readiness is untouched";
  fresh.writes_again();
  EXPECT_TRUE(fresh.require_ready());
}

// A write of the store that fails holds new songs back with its cause; a
// full disk's cause comes first, as the disk must have room before anything
// else can be written; a refusal that is no failed write holds nothing.
TEST(ServiceStateHolds, AFailedWriteHoldsWithItsCauseAndAFullDiskComesFirst) {
  const fs::path root = fs::temp_directory_path() / ("holds-" + new_id());
  struct Gone {
    fs::path path;
    ~Gone() { fs::remove_all(path); }
  } gone{root};
  ServiceState service(std::move(*Profiles::open(root)));
  service.replace_state(js(R"({"readiness":"ready"})"));
  EXPECT_FALSE(service.note_unwritten(Error("Engine event gap for x: expected 2, received 4")));
  EXPECT_FALSE(service.writes_held());

  EXPECT_TRUE(service.note_unwritten(Error::system(EMFILE).context("Cannot append to a")));
  EXPECT_EQ(service.cause(), "The song library could not be written (Cannot append to a: Too many open files); songs "
                             "can be made again once it can");
  EXPECT_FALSE(service.disk_full());
  EXPECT_TRUE(service.note_unwritten(Error::system(ENOSPC).context("Cannot write b")));
  EXPECT_TRUE(service.note_unwritten(Error::system(EIO).context("Cannot write c")));
  EXPECT_EQ(service.cause(), "The disk of the song library is full (Cannot write b: No space left on device); songs "
                             "can be made again once it has room");
  EXPECT_EQ(service.require_ready().error().message(), *service.cause());
  service.writes_again();
  EXPECT_FALSE(service.writes_held());
  EXPECT_TRUE(service.require_ready());
}

}  // namespace
}  // namespace tunewick::daemon
