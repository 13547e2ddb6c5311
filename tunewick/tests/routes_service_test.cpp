// The service routes over real HTTP on loopback: its start-up and
// configuration, the shutdown, and the wake and reload of its models, on an
// App whose worker is the scriptable fake.
#include "tunewick/daemon/routes_service.hpp"

#include <chrono>
#include <future>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/settings.hpp"
#include "tunewick/tests/routes_fixture.hpp"

namespace tunewick::daemon::api {
namespace {

using routes_fixture::Answer;
using routes_fixture::ControlRoutes;
using test_support::eventually;
using test_support::js;
using namespace std::chrono_literals;

// The restart flag is set first so that the test can see the route clear it. The song left running
// must not hold up the answer or the end of the pass.
TEST_F(ControlRoutes, ShutdownAnswersAtOnceDuringASongAndEndsThePass) {
  start();
  create();  // stays running: the worker is not told to play it
  app->service.restart = true;
  Answer a = post("/api/shutdown");
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.body, R"({"shutting_down":true})");
  EXPECT_FALSE(app->service.restart) << "a shutdown is not a restart";
  // wait_for leaves the future valid, so stop() in TearDown can still take its result.
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
}

// The answer and the readiness afterwards are separate columns because they can disagree: a wake
// may be accepted while the models stay failed.
struct WakeCase {
  std::string name;
  std::string script;
  int status;
  std::string body;
  bool sent;           // the worker was asked to wake
  std::string after;   // the readiness afterwards
};
void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }
// ControlRoutes is already a testing::Test, so the parameter comes through the interface class
// alone.
class Wake : public ControlRoutes, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(Wake, LoadsOnlyColdModels) {
  const WakeCase& c = GetParam();
  start(js(c.script));
  Answer a = post("/api/model/wake");
  EXPECT_EQ(a.status, c.status) << a.body;
  EXPECT_EQ(a.body, c.body);
  EXPECT_EQ(sent("wake").size(), c.sent ? 1u : 0u);
  // The readiness may change after the answer has gone out, so it is waited for.
  EXPECT_TRUE(eventually([&] { return app->service.state()["readiness"] == json::Value(c.after); })) << app->service.state().dump();
}

// Only the cold rows reach the worker. "Failed" is answered as accepted, yet no wake is sent and
// the readiness stays failed. In "Refused" the worker is asked and says no: its message becomes
// the 400 and the readiness goes from cold to failed.
INSTANTIATE_TEST_SUITE_P(
    Table, Wake,
    ::testing::Values(WakeCase{"Ready", "{}", 200, R"({"accepted":true})", false, "ready"},
                      WakeCase{"Cold", R"({"info":{"readiness":"cold"}})", 200, R"({"accepted":true})", true, "ready"},
                      WakeCase{"Failed", R"({"info":{"readiness":"failed"}})", 200, R"({"accepted":true})", false, "failed"},
                      WakeCase{"Refused", R"({"info":{"readiness":"cold"},"refuse":{"wake":"No device"}})", 400,
                               R"({"error":"No device"})", true, "failed"}),
    [](const auto& info) { return info.param.name; });

// `info` is JSON text that is placed in the script as an object, not as a quoted string.
struct InitializeCase {
  std::string name;
  std::string info;  // the worker's info document
  std::string body;
  int status;
  std::string message;
};
void PrintTo(const InitializeCase& c, std::ostream* os) { *os << c.name; }
class InitializeRefused : public ControlRoutes, public ::testing::WithParamInterface<InitializeCase> {};

TEST_P(InitializeRefused, AsksTheWorkerNothing) {
  const InitializeCase& c = GetParam();
  // The doubled braces are fmt's escape for single ones, so the script reads {"info":{...}} with
  // the row's document inside.
  start(js(fmt::format(R"({{"info":{}}})", c.info)));
  Answer a = post("/api/model/initialize", c.body);
  EXPECT_EQ(a.status, c.status) << a.body;
  EXPECT_EQ(a.json()["error"], json::Value(c.message)) << a.body;
  EXPECT_TRUE(sent("initialize").empty());
  // A refused request must leave the readiness as the worker first reported it, whether ready,
  // warming or cold.
  EXPECT_EQ(app->service.state()["readiness"], js(c.info)["readiness"]);
}

// The starting point for a reload that is allowed; the "NotAllowed" row differs from it by the
// missing can_initialize.
const char* kCanInitialize = R"({"readiness":"ready","can_initialize":true})";

// The width must be a JSON integer: "8", true and 8.0 are refused just like 6, and so is an empty
// body. The last three rows send a valid width, so their refusals come from the state of the
// service. Warming is a 503, the others are 400.
INSTANTIATE_TEST_SUITE_P(
    Table, InitializeRefused,
    ::testing::Values(
        InitializeCase{"SixBits", kCanInitialize, R"({"weight_bits":6})", 400, "Choose BF16, 8-bit or 4-bit"},
        InitializeCase{"BitsAsText", kCanInitialize, R"({"weight_bits":"8"})", 400, "Choose BF16, 8-bit or 4-bit"},
        InitializeCase{"BitsAsBool", kCanInitialize, R"({"weight_bits":true})", 400, "Choose BF16, 8-bit or 4-bit"},
        InitializeCase{"BitsAsFraction", kCanInitialize, R"({"weight_bits":8.0})", 400, "Choose BF16, 8-bit or 4-bit"},
        InitializeCase{"NoBits", kCanInitialize, "", 400, "Choose BF16, 8-bit or 4-bit"},
        InitializeCase{"NotAllowed", R"({"readiness":"ready"})", R"({"weight_bits":8})", 400,
                       "This service cannot change the model precision"},
        InitializeCase{"Warming", R"({"readiness":"warming","can_initialize":true})", R"({"weight_bits":8})", 503,
                       "The models are warming up"},
        InitializeCase{"Cold", R"({"readiness":"cold","can_initialize":true})", R"({"weight_bits":8})", 400,
                       "Load the resident models before generating"}),
    [](const auto& info) { return info.param.name; });

// The models are ready, the reload is allowed and 8 is a valid width, which leaves the song from
// create() as the reason for the refusal.
TEST_F(ControlRoutes, InitializeWaitsForNoRunningSong) {
  start(js(fmt::format(R"({{"info":{}}})", kCanInitialize)));
  create();
  Answer a = post("/api/model/initialize", R"({"weight_bits":8})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json()["error"], json::Value("Pause or stop the current generation first"));
}

// `bits` is what the client asks for and `reported` what the worker says it runs afterwards. A
// null `saved` stands for a setting that isn't there.
struct WidthCase {
  std::string name;
  int bits;
  std::string reported;  // the worker's precision after the reload
  json::Value saved;     // "mlx_bits" afterwards
};
void PrintTo(const WidthCase& c, std::ostream* os) { *os << c.name; }
class Initialize : public ControlRoutes, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(Initialize, ReloadsInTheBackgroundAndKeepsTheWidth) {
  const WidthCase& c = GetParam();
  // The half second of reloading keeps the service in "warming" long enough for the song request
  // below to be refused.
  start(js(fmt::format(R"({{"info":{},"initialize_seconds":0.5,"precision":"{}"}})", kCanInitialize, c.reported)));
  Answer a = post("/api/model/initialize", fmt::format(R"({{"weight_bits":{}}})", c.bits));
  ASSERT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(a.json()["readiness"], json::Value("warming")) << a.body;
  EXPECT_EQ(post("/api/sessions", R"({"caption":"rain"})").json()["error"], json::Value("The models are warming up"));
  ASSERT_TRUE(eventually([&] { return app->service.state()["readiness"] == json::Value("ready"); })) << app->service.state().dump();
  // Waited for separately, as the setting may be written after the readiness has turned to ready.
  EXPECT_TRUE(eventually([&] { return settings::read()["mlx_bits"] == c.saved; })) << settings::read().dump();
  ASSERT_EQ(sent("initialize").size(), 1u);
  EXPECT_EQ(sent("initialize")[0], js(fmt::format(R"({{"weight_bits":{}}})", c.bits)));
}

// What gets saved depends on the worker's report as well as on the request: 8 is kept when the
// worker reports "8-bit", but not when it reports "int8".
INSTANTIATE_TEST_SUITE_P(Table, Initialize,
                         ::testing::Values(WidthCase{"FourBits", 4, "4-bit", json::Value(4)},
                                           WidthCase{"EightBits", 8, "8-bit", json::Value(8)},
                                           WidthCase{"Bf16", 16, "BF16", json::Value(16)},
                                           WidthCase{"OtherName", 8, "int8", json::Value()}),
                         [](const auto& info) { return info.param.name; });

// The reload is accepted with a 202 before the worker refuses it, so the failure shows in the
// readiness. The width asked for must not be saved, or it would outlive a reload that never
// worked.
TEST_F(ControlRoutes, AFailedReloadLeavesTheModelsFailed) {
  start(js(fmt::format(R"({{"info":{},"refuse":{{"initialize":"reload failed"}}}})", kCanInitialize)));
  ASSERT_EQ(post("/api/model/initialize", R"({"weight_bits":4})").status, 202);
  EXPECT_TRUE(eventually([&] { return app->service.state()["readiness"] == json::Value("failed"); })) << app->service.state().dump();
  EXPECT_EQ(settings::read().find("mlx_bits"), nullptr);
}

// ---- start-up, service configuration and installed models ------------------

TEST_F(ControlRoutes, StartupDocumentWithoutModelLoads) {
  // The worker's warmup_seconds of 1.5 appears in the startup document as "seconds".
  start(js(R"({"info":{"readiness":"ready","warmup_seconds":1.5}})"));
  EXPECT_EQ(get("/api/startup").json(),
            js(fmt::format(R"({{"models":[],"warmup":{{}},"hardware":null,"models_root":"{}","readiness":"ready","seconds":1.5}})",
                           (root / "models").string())));
  // Has the fake worker report a fact, which reaches the App through the handler given to
  // Engine::start. The GET below doesn't poll, so both facts must have been taken in by the time
  // these calls return.
  ASSERT_TRUE(app->engine()->call("fact", js(R"({"kind":"hardware","data":{"os":"linux"}})")));
  ASSERT_TRUE(app->engine()->call("fact", js(R"({"kind":"model_warmup","data":{"component":"dit","status":"done","seconds":2}})")));
  const json::Value doc = get("/api/startup").json();
  EXPECT_EQ(doc["hardware"], js(R"({"os":"linux"})"));
  // Warm-up facts are filed under their component, so "dit" is both the key and a field of the
  // entry.
  EXPECT_EQ(doc["warmup"], js(R"({"dit":{"component":"dit","status":"done","seconds":2}})"));
}

struct ConfigCase {
  std::string name;
  std::string info;      // the worker's info document
  std::string expected;  // the configuration document
};
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }
class ServiceConfig : public ControlRoutes, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ServiceConfig, ShowsWhatTheWorkerRuns) {
  // Must come before start(), which copies the options into the App's setup.
  launch_options = js(R"({"backend":"cuda","models":"/m","out":"/o","staged":"false"})");
  start(js(fmt::format(R"({{"info":{}}})", GetParam().info)));
  // Compared as text, so the order counts: the launch options first, then what the worker's info
  // adds.
  EXPECT_EQ(get("/api/service/config").body, GetParam().expected);
}

// What the worker reports wins over the launch options: audio_backend "pytorch" replaces "cuda". A
// value that isn't text, such as 7, is passed over and "cuda" stays. "4-bit" gives "bits":"4", and
// BF16 and F16 both give "16"; a missing or unknown precision leaves "bits" out.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceConfig,
    ::testing::Values(
        ConfigCase{"FourBits", R"({"readiness":"ready","audio_backend":"pytorch","brevix_precision":"4-bit"})",
                   R"({"backend":"pytorch","models":"/m","out":"/o","staged":"false","bits":"4"})"},
        ConfigCase{"Bf16", R"({"readiness":"ready","brevix_precision":"BF16","lm_backend":"vllm"})",
                   R"({"backend":"cuda","models":"/m","out":"/o","staged":"false","lm-backend":"vllm","bits":"16"})"},
        ConfigCase{"F16", R"({"readiness":"ready","brevix_precision":"F16","audio_device":"cpu"})",
                   R"({"backend":"cuda","models":"/m","out":"/o","staged":"false","audio-device":"cpu","bits":"16"})"},
        ConfigCase{"NoPrecision", R"({"readiness":"ready","audio_backend":7})",
                   R"({"backend":"cuda","models":"/m","out":"/o","staged":"false"})"},
        ConfigCase{"UnknownPrecision", R"({"readiness":"ready","brevix_precision":"int8"})",
                   R"({"backend":"cuda","models":"/m","out":"/o","staged":"false"})"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tunewick::daemon::api
