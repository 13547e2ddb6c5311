// The service's control routes as a user meets them: the real program with
// the real model worker and the tiny model processes, restarted in the same
// process by a settings change, stopped by a shutdown request, and woken
// after a deferred start.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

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
using test_support::occurrences;
using namespace test_service;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the service as a process of its own and drives it over HTTP, checking its replies, its
// printed output and the files it leaves. Each test calls serve, takes the port from the
// announcement, and ends the program by a signal or a shutdown request, expecting exit status 0.
// Routes that need loaded models are used after wait_ready, and SetUp adds the model folders that
// a settings change checks.
class Control : public Serve {
 protected:
  void SetUp() override {
    Serve::SetUp();
    // What the folder check of a settings change looks for.
    for (const char* part : {"lm", "dit", "decoder"}) {
      fs::create_directories(root / "models" / part);
      std::ofstream(root / "models" / part / "config.json") << "{}";
    }
  }
};

TEST_F(Control, ASettingsChangeRestartsTheServiceInTheSameProcess) {
  auto service = serve("restart");
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();
  // The line includes the port, so counting it twice later proves that the second pass took the
  // same port.
  const std::string line = fmt::format("tunewick service at http://127.0.0.1:{}", port);
  ASSERT_TRUE(wait_ready(port)) << service->output();
  // The value before the change, so that the 3 read after the restart must come from the request.
  EXPECT_EQ(get_json(port, "/api/launch")["loop_depth"], json::Value(2));
  const json::Value first_pass = get_json(port, "/api/info")["pass_id"];
  ASSERT_TRUE(first_pass.is_string());
  EXPECT_EQ(first_pass.as_string()->size(), 32u);
  EXPECT_EQ(get_json(port, "/api/info")["pass_id"], first_pass) << "fixed for the pass";

  const fs::path library = root / "library2";
  // Sends the models folder already in use, a new audio folder and a new loop depth in one
  // request; all three are read back after the restart.
  Answer a = post(port, "/api/settings",
                  fmt::format(R"({{"models":"{}","audio":"{}","launch":{{"loop_depth":3}}}})", (root / "models").string(),
                              library.string()));
  ASSERT_EQ(a.status, 202) << service->output();
  EXPECT_EQ(a.body, js(R"({"restarting":true})"));

  // The second pass announces itself from the same process, on the same port.
  ASSERT_TRUE(eventually([&] { return occurrences(service->output(), line) == 2; }, 120s)) << service->output();
  // Signal 0 delivers nothing and only asks whether the process can be signalled.
  EXPECT_EQ(::kill(service->pid(), 0), 0);
  EXPECT_EQ(record()["pid"].as_i64(), service->pid());
  ASSERT_TRUE(wait_ready(port)) << service->output();
  const json::Value second_pass = get_json(port, "/api/info")["pass_id"];
  ASSERT_TRUE(second_pass.is_string());
  EXPECT_NE(second_pass, first_pass) << "a page waiting out the restart tells the passes apart";

  const json::Value settings = get_json(port, "/api/settings");
  // The test never creates library2, and canonical throws for a path that does not exist, so this
  // also needs the service to have made the folder.
  EXPECT_EQ(settings["audio"], json::Value(fs::canonical(library).string())) << settings.dump();
  EXPECT_EQ(settings["models"], json::Value(fs::canonical(root / "models").string()));
  EXPECT_EQ(get_json(port, "/api/launch")["loop_depth"], json::Value(3));
  EXPECT_TRUE(fs::is_directory(library / "versions"));

  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

TEST_F(Control, AShutdownRequestEndsTheProgramAndWithdrawsItsAddress) {
  auto service = serve("shutdown");
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();
  // Checked while the service runs, so that the file's absence after the exit means it was
  // withdrawn.
  ASSERT_TRUE(fs::exists(root / "config" / "tunewick" / "service.json"));

  Answer a = post(port, "/api/shutdown");
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.body, js(R"({"shutting_down":true})"));
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
  EXPECT_FALSE(fs::exists(root / "config" / "tunewick" / "service.json"));
  EXPECT_EQ(occurrences(service->output(), "tunewick service at"), 1u) << "no second pass";
}

TEST_F(Control, DeferredModelsWakeOnRequestAndTheDocumentsDescribeThem) {
  // Has to be added before serve, since the variable must be in the environment when the program
  // starts.
  env.emplace_back("TUNEWICK_DEFER_MODELS", "1");
  auto service = serve("deferred");
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();

  EXPECT_EQ(get_json(port, "/api/info")["readiness"], json::Value("cold"));
  const json::Value cold = get_json(port, "/api/startup");
  EXPECT_EQ(cold["models"], js("[]")) << cold.dump();
  EXPECT_EQ(cold["readiness"], json::Value("cold"));
  // The same request is sent again once the models are loaded and then fails for another reason,
  // so the check for loaded models comes first.
  EXPECT_EQ(post(port, "/api/model/initialize", R"({"weight_bits":8})").body["error"],
            json::Value("Load the resident models before generating"));

  Answer woken = post(port, "/api/model/wake");
  EXPECT_EQ(woken.status, 200);
  EXPECT_EQ(woken.body, js(R"({"accepted":true})"));
  ASSERT_TRUE(wait_ready(port)) << service->output();
  // Waking a service that is already awake is accepted in the same way and is no error.
  EXPECT_EQ(post(port, "/api/model/wake").body, js(R"({"accepted":true})"));

  const json::Value startup = get_json(port, "/api/startup");
  EXPECT_EQ(startup["models_root"], json::Value(fs::canonical(root / "models").string())) << startup.dump();
  EXPECT_EQ(startup["readiness"], json::Value("ready"));
  // Only the type is checked, because the time taken differs from run to run.
  EXPECT_TRUE(startup["seconds"].is_number()) << startup.dump();
  EXPECT_TRUE(startup["warmup"].is_object());

  const json::Value config = get_json(port, "/api/service/config");
  EXPECT_EQ(config["out"], json::Value(fs::canonical(root / "library").string())) << config.dump();
  // The configuration gives this switch as the text "true", not as a JSON boolean.
  EXPECT_EQ(config["fixed-window"], json::Value("true"));
  const json::Value info = get_json(port, "/api/info");
  // The two documents are compared only if the info names a backend as text; otherwise there is
  // nothing to match.
  if (const std::string* backend = info["audio_backend"].as_string()) {
    EXPECT_EQ(config["backend"], json::Value(*backend)) << config.dump();
  }

  EXPECT_EQ(get_json(port, "/api/models/installed"), js(R"({"brevix":true,"yue2":false,"orv10":false,"orv15":[]})"));

  // The tiny language model has no other width to reload at.
  Answer refused = post(port, "/api/model/initialize", R"({"weight_bits":8})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["error"], json::Value("This service cannot change the model precision"));

  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

}  // namespace
}  // namespace tunewick
