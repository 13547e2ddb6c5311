// Benchmarks in the real program: `tunewick serve` with the real model
// worker on Python, which runs the real measurement process over the tiny
// model processes of the worker's tests. A run started over HTTP goes to a
// finished report on disk, and a run cut off by a killed service reads as
// interrupted once the service is back.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/tests/child_process.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/tests/service_fixture.hpp"

namespace tunewick {
namespace {

using test_support::eventually;
using test_support::slurp;
using namespace test_service;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One song, streamed, of the worker's configured model processes.
std::string selection(std::string_view samples) {
  return fmt::format(R"({{"selection":{{"device":"configured-0","samples":{},"bits":[null],"modes":["stream"],)"
                     R"("concurrency":[1]}}}})",
                     samples);
}

class ProfileServe : public Serve {
 protected:
  // The model processes of the worker's benchmark tests: every song's music
  // is 800 scripted codes, enough for the worker's own warm-up and short
  // to measure and to export.
  void SetUp() override {
    Serve::SetUp();
    const std::string worker = WORKER_ROOT;
    test_support::ChildProcess write(test_support::ChildSpec{
        .program = TUNEWICK_TEST_PYTHON,
        .args = {"-c",
                 "import sys; sys.path[:0] = sys.argv[1:3]; from measurement_process import tiny_commands; "
                 "tiny_commands(sys.argv[3], frames=800)",
                 worker + "/tests", worker, root.string()},
        .unset = {},
        .set = {},
        .out = root / "commands.log",
        .err = root / "commands.log"});
    ASSERT_EQ(write.wait(60s).value_or(-1), 0) << slurp(root / "commands.log");
  }

  fs::path profiles() const { return root / "library" / "profiles"; }

  // A started run's id; "" (and a failure) when it was refused.
  std::string begin(int port, std::string_view samples) {
    Answer started = post(port, "/api/profile", selection(samples));
    EXPECT_EQ(started.status, 202) << started.raw;
    EXPECT_EQ(started.body["created"], json::Value(true)) << started.raw;
    return str(started.body["id"]);
  }
  // A service of its own folder `name`, ready, with a run of two songs
  // begun and in the middle of its measurement.
  void start_measuring(const std::string& name, std::unique_ptr<Program>& service, int& port, std::string& id) {
    service = serve(name);
    port = service->announced_port();
    ASSERT_GT(port, 0) << service->output();
    ASSERT_TRUE(wait_ready(port)) << service->output();
    id = begin(port, R"(["01","07"])");
    const json::Value measuring = poll(port, id, [](const json::Value& r) {
      return json::text_is(r["progress"], "phase", "generate");
    }, 60s);
    ASSERT_EQ(measuring["status"], json::Value("running")) << measuring.dump() << service->output();
  }
  // The compact report, once `done` holds for it.
  json::Value poll(int port, const std::string& id, const std::function<bool(const json::Value&)>& done,
                   std::chrono::seconds limit) {
    json::Value seen;
    eventually([&] {
      seen = get_json(port, "/api/profile?compact=1&id=" + id);
      return done(seen);
    }, limit);
    return seen;
  }
};

TEST_F(ProfileServe, ARunStartedOverHttpEndsInAFinishedReport) {
  auto service = serve("run");
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();
  ASSERT_TRUE(wait_ready(port)) << service->output();

  const std::string id = begin(port, R"(["01"])");
  const json::Value report =
      poll(port, id, [](const json::Value& r) { return !json::text_is(r, "status", "running"); }, 100s);
  ASSERT_EQ(report["status"], json::Value("complete")) << report.dump() << service->output();
  const json::Value& row = (*report["rows"].as_array())[0];
  EXPECT_EQ(row["status"], json::Value("ok")) << row.dump();
  EXPECT_EQ(row["backend"], json::Value("configured"));
  EXPECT_EQ(row["statistics"]["version"], json::Value(2));
  EXPECT_EQ(row["statistics"]["generation_seconds"]["n"], json::Value(1));
  EXPECT_GT(row["statistics"]["rtf"]["mean"].as_f64().value_or(0), 0.0);
  EXPECT_EQ(report["completed_samples"], json::Value(1));

  const json::Value saved = parse(slurp(profiles() / id / "report.json"));
  EXPECT_EQ(saved["status"], json::Value("complete"));
  EXPECT_EQ(saved["suite"]["samples"].size(), 1u);
  EXPECT_TRUE(saved["launch"].is_object());
  const std::string markdown = slurp(profiles() / id / "report.md");
  EXPECT_TRUE(markdown.starts_with("# Tunewick 性能评测\n\n")) << markdown;
  EXPECT_NE(markdown.find("报告 `" + id + "` · complete"), std::string::npos) << markdown;
  EXPECT_NE(markdown.find("| Brevix · configured "), std::string::npos) << markdown;

  // The worker brings its models back after the measurement.
  EXPECT_TRUE(wait_ready(port, 60s)) << service->output();
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

// A pass that ends in order ends its run with it: the worker's shutdown
// stops the measurement, and the report is finished as stopped before the
// program exits, rather than left running for the next start to call
// interrupted.
TEST_F(ProfileServe, AServiceStoppedDuringARunFinishesItsReportBeforeItExits) {
  std::unique_ptr<Program> service;
  int port = 0;
  std::string id;
  ASSERT_NO_FATAL_FAILURE(start_measuring("stopped", service, port, id));

  ::kill(service->pid(), SIGTERM);
  ASSERT_EQ(service->wait_exit(), 0) << service->output();
  const json::Value saved = parse(slurp(profiles() / id / "report.json"));
  EXPECT_EQ(saved["status"], json::Value("stopped")) << saved.dump() << service->output();
  EXPECT_TRUE(saved["progress"].is_null());
  EXPECT_TRUE(saved["finished_at"].is_number());
  for (const json::Value& row : *saved["rows"].as_array()) {
    EXPECT_NE(row["status"], json::Value("running")) << row.dump();
    EXPECT_NE(row["status"], json::Value("pending")) << row.dump();
  }
  EXPECT_NE(slurp(profiles() / id / "report.md").find("报告 `" + id + "` · stopped"), std::string::npos);
}

// The worker's measurement process, by its module; 0 when there is none.
pid_t measurement_of(pid_t worker) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", worker), ec)) {
    std::istringstream children(slurp(task.path() / "children"));
    for (pid_t child = 0; children >> child;) {
      if (slurp(fmt::format("/proc/{}/cmdline", child)).find("tunewick.profile") != std::string::npos) return child;
    }
  }
  return 0;
}

// Only the worker killed during a run, while its measurement is in the
// middle of a long step (stopped here, so that it cannot notice the loss and
// clean up before the worker's group is ended): the report ends failed with
// the call's error, and the measurement's scratch goes all the same, while
// the service goes on with a new worker.
TEST_F(ProfileServe, ARunWhoseWorkerIsKilledEndsFailedAndLeavesNoScratch) {
  std::unique_ptr<Program> service;
  int port = 0;
  std::string id;
  ASSERT_NO_FATAL_FAILURE(start_measuring("worker-killed", service, port, id));
  auto scratch = [&] {
    std::size_t found = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(profiles() / id, ec)) {
      found += entry.path().filename().string().starts_with("measure-");
    }
    return found;
  };
  ASSERT_EQ(scratch(), 1u) << "the measurement keeps its scratch in the run's folder";

  const pid_t worker = worker_of(service->pid());
  ASSERT_GT(worker, 0);
  const pid_t measurement = measurement_of(worker);
  ASSERT_GT(measurement, 0);
  ASSERT_EQ(::kill(measurement, SIGSTOP), 0);
  // Not left stopped for ever, whatever the test finds.
  struct Release {
    pid_t pid;
    ~Release() {
      if (!process_ended(pid)) ::kill(pid, SIGKILL);
    }
  } release{measurement};
  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  const json::Value ended = poll(port, id, [](const json::Value& r) {
    return !json::text_is(r, "status", "running");
  }, 60s);
  EXPECT_EQ(ended["status"], json::Value("failed")) << ended.dump() << service->output();
  EXPECT_EQ(ended["error"], json::Value("Model executor request interrupted")) << ended.dump();
  EXPECT_TRUE(eventually([&] { return scratch() == 0; }, 60s)) << service->output();
  ASSERT_TRUE(wait_ready(port, 120s)) << get_json(port, "/api/info").dump() << service->output();
  EXPECT_NE(worker_of(service->pid()), worker);
  EXPECT_TRUE(process_ended(measurement)) << "the measurement went with its worker's group";
  EXPECT_EQ(scratch(), 0u);
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

TEST_F(ProfileServe, ARunCutOffByAKilledServiceIsInterruptedAfterRestart) {
  std::string id;
  {
    std::unique_ptr<Program> service;
    int port = 0;
    ASSERT_NO_FATAL_FAILURE(start_measuring("killed", service, port, id));
    const pid_t worker = worker_of(service->pid());
    ::kill(service->pid(), SIGKILL);
    ASSERT_EQ(service->wait_exit(), 128 + SIGKILL);
    // The worker sees its service gone and ends its group, the
    // measurement process with it.
    ASSERT_TRUE(eventually([&] { return process_ended(worker); }, 10s));
  }
  ASSERT_EQ(parse(slurp(profiles() / id / "report.json"))["status"], json::Value("running")) << "cut off in flight";
  EXPECT_FALSE(fs::exists(profiles() / id / "report.md"));

  auto service = serve("restarted");
  const int port = service->announced_port();
  ASSERT_GT(port, 0) << service->output();
  const json::Value latest = get_json(port, "/api/profile");
  EXPECT_EQ(latest["id"], json::Value(id));
  EXPECT_EQ(latest["status"], json::Value("interrupted"));
  EXPECT_EQ(latest["error"], json::Value("Service exited during the benchmark"));
  EXPECT_TRUE(latest["progress"].is_null());
  for (const json::Value& row : *latest["rows"].as_array()) EXPECT_NE(row["status"], json::Value("running"));
  EXPECT_NE(slurp(profiles() / id / "report.md").find("运行错误 Service exited during the benchmark"), std::string::npos);
  EXPECT_NE(str(get_json(port, "/api/info")["readiness"]), "profiling");
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

}  // namespace
}  // namespace tunewick
