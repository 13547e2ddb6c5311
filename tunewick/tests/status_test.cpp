// `ps` and `sheetsage2` as a user runs them, against a scripted service on
// loopback; and the program's own reports, `hardware` and `update`.
#include <mutex>

#include "shared/tests/runtime_support.hpp"
#include "tunewick/tests/cli_support.hpp"

namespace tunewick::test_cli {
namespace {

using test_service::parse;

// A service whose info, cover state and songs the test writes.
class Scripted {
 public:
  Scripted(std::string info, std::string cover)
      : info_(std::move(info)), cover_(std::move(cover)), server_([this](httplib::Server& s) {
          // The two texts are served without the lock because nothing changes them after
          // construction; only the recorded requests need it.
          s.Get("/api/info", [this](const httplib::Request&, httplib::Response& r) { r.set_content(info_, "application/json"); });
          s.Get("/api/cover", [this](const httplib::Request&, httplib::Response& r) { r.set_content(cover_, "application/json"); });
          // Records the request body and answers with the same cover state, so a setup never
          // changes what the service reports.
          s.Post("/api/cover/setup", [this](const httplib::Request& q, httplib::Response& r) {
            std::lock_guard lock(mutex_);
            setups_.push_back(q.body);
            r.set_content(cover_, "application/json");
          });
          s.Get(R"(/api/sessions/(\w+))", [this](const httplib::Request& q, httplib::Response& r) {
            std::lock_guard lock(mutex_);
            asked_.push_back(q.matches[1]);
            // The title repeats the id from the path, which ties each song in the output to its
            // own request. Doubled braces are fmt's escape for single ones.
            r.set_content(fmt::format(R"({{"status":"running","song":{{"title":"Song {}"}}}})", std::string(q.matches[1])),
                          "application/json");
          });
        }) {}
  std::string address() const { return server_.address(); }
  // Returns a copy made under the lock, because the handlers append from the server's threads.
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::vector<std::string> setups() {
    std::lock_guard lock(mutex_);
    return setups_;
  }

 private:
  std::string info_, cover_;
  std::mutex mutex_;
  std::vector<std::string> asked_, setups_;
  // Declared last on purpose: its handlers use the members above, which must exist before it
  // starts and outlive it when it stops.
  HttpServer server_;
};

// The ids differ within their first eight characters, the part the text form of `ps` prints.
const std::string kA = "aaaaaaaa000000000000000000000001";
const std::string kB = "bbbbbbbb000000000000000000000002";

TEST_F(Cli, PsListsEachActiveSongOnce) {
  // The first id is both running and queued, and the queue also holds a number. The id must be
  // listed once and the number dropped.
  Scripted service(fmt::format(R"({{"readiness":"ready","lm_backend":"vllm","audio_backend":"pytorch",)"
                               R"("audio_device":"cuda:0","busy":true,"running":["{}"],"queued":["{}","{}",7]}})",
                               kA, kA, kB),
                   R"({"ready":false})");
  const Ran json = run("ps-json", {"ps", "--json"}, {{"TUNEWICK_HOST", service.address()}});
  ASSERT_EQ(json.code, 0) << json.err;
  // A precision the service does not report becomes null. Each song's status comes from its own
  // session answer, so the queued second song also reads "running".
  EXPECT_EQ(parse(json.out).dump(),
            fmt::format(R"({{"running":true,"host":"{}","readiness":"ready","language_model":"vllm","precision":null,)"
                        R"("audio":"pytorch","device":"cuda:0","sheetsage2":false,"busy":true,"generating":[)"
                        R"({{"id":"{}","title":"Song {}","status":"running"}},{{"id":"{}","title":"Song {}","status":"running"}}]}})",
                        service.address(), kA, kA, kB, kB));
  // Checked before the second run, which asks for the songs again and would lengthen this list.
  EXPECT_EQ(service.asked(), (std::vector<std::string>{kA, kB}));

  const Ran text = run("ps", {"ps"}, {{"TUNEWICK_HOST", service.address()}});
  ASSERT_EQ(text.code, 0) << text.err;
  const std::string host = service.address();
  // The first column is as wide as the address: "HOST" has 4 letters, so an address of 20
  // characters needs 16 spaces, followed by the usual gap of three.
  const std::string pad(host.size() - 4, ' ');
  EXPECT_EQ(text.out, "HOST" + pad + "   STATE   LANGUAGE MODEL   AUDIO            SHEETSAGE2      NOW\n" + host +
                          "   ready   vllm             pytorch cuda:0   not installed   aaaaaaaa running, bbbbbbbb running\n");
}

TEST_F(Cli, SheetSageReportsItsStateAndItsSetup) {
  Scripted broken(R"({"readiness":"ready"})", R"({"ready":false,"folder":"/opt/ss","error":"no MERT"})");
  const Env at = {{"TUNEWICK_HOST", broken.address()}, {"HOME", (root / "home").string()}};
  const Ran json = run("json", {"sheetsage2", "--json"}, at);
  EXPECT_EQ(json.code, 0) << "the JSON result is the answer, whatever the state";
  EXPECT_EQ(parse(json.out)["error"], json::Value("no MERT"));

  // The same broken state that exits with 0 under --json exits with 1 in the text form.
  const Ran text = run("text", {"sheetsage2", "~/ss"}, at);
  EXPECT_EQ(text.code, 1);
  EXPECT_TRUE(text.out.starts_with("SheetSage2 does not work in /opt/ss: no MERT\n\nFor cover transcription, run "
                                   "tunewick setup --sheetsage2"))
      << text.out;
  EXPECT_EQ(text.err, "Checking SheetSage2 (the first run can take a minute)…\n") << "no error line after the account";
  // "~ss" is not a path under the home folder, so it is taken as a plain name in the working
  // folder. -q silences the progress line.
  const Ran relative = run("relative", {"sheetsage2", "-q", "~ss"}, at);
  EXPECT_EQ(relative.err, "");
  // Two requests for three runs: the --json run named no folder and asked for no setup. The paths
  // arrive already absolute.
  EXPECT_EQ(broken.setups(), (std::vector<std::string>{
                                 fmt::format(R"({{"folder":"{}"}})", (root / "home/ss").string()),
                                 fmt::format(R"({{"folder":"{}"}})", (root / "work/~ss").string())}));

  Scripted ready(R"({"readiness":"ready"})", R"({"ready":true,"folder":"/opt/ss","device":"cuda"})");
  const Ran fine = run("fine", {"sheetsage2"}, {{"TUNEWICK_HOST", ready.address()}});
  EXPECT_EQ(fine.code, 0);
  EXPECT_EQ(fine.out, "SheetSage2 is ready in /opt/ss (cuda).\n");
}

// A folder with a stand-in nvidia-smi that reports `cards`, or fails.
Env with_cards(const fs::path& root, const std::string& cards) {
  fs::create_directories(root / "bin");
  std::error_code ec;
  // A test may call this twice on one root, and the second time the link exists. The error code
  // takes that failure, where the other overload would throw.
  fs::create_symlink(std::string(SHARED_FIXTURES) + "/fake_nvidia_smi.sh", root / "bin/nvidia-smi", ec);
  Env env = {{"PATH", (root / "bin").string() + ":/usr/bin:/bin"}, {"TUNEWICK_SIMULATE_VRAM_GIB", ""}};
  if (!cards.empty()) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // program runs.
    std::ofstream(root / "cards.txt") << cards;
    env.emplace_back("FAKE_NVIDIA_SMI_OUTPUT", (root / "cards.txt").string());
  }
  return env;
}

TEST_F(Cli, HardwareWithoutAGpu) {
  const Ran text = run("hardware", {"hardware"}, with_cards(root, ""));
  ASSERT_EQ(text.code, 0) << text.err;
  // The check stops at the memory label because the amount depends on the machine.
  EXPECT_TRUE(text.out.starts_with("System    linux x86_64\nMemory    ")) << text.out;
  EXPECT_NE(text.out.find("\nGPU       none found (nvidia-smi did not answer, no AMD card is in /sys/class/drm)\n"),
            std::string::npos)
      << text.out;
  EXPECT_TRUE(text.out.ends_with(
      "\nNo configuration is chosen automatically for this computer; the service uses its defaults.\n"))
      << text.out;
  const Ran json = run("hardware-json", {"hardware", "--json"}, with_cards(root, ""));
  ASSERT_EQ(json.code, 0);
  // The first line feed is also the last character, so the output is exactly one line.
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << "one compact line";
  EXPECT_EQ(parse(json.out)["recommended"], json::Value());
}

TEST_F(Cli, HardwareWithAnEightGigabyteCard) {
  const Ran text =
      run("hardware", {"hardware"},
          with_cards(root, "0, NVIDIA GeForce RTX 3070, 8192, 8000, 550.54, GPU-a1b2c3d4-e5f6-4711-8899-aabbccddeeff\n"));
  ASSERT_EQ(text.code, 0) << text.err;
  // The card reports MiB: 8192 / 1024 is 8.0 GiB, and 8000 / 1024 is 7.81, shown as 7.8.
  EXPECT_NE(text.out.find("\nGPU 0     NVIDIA GeForce RTX 3070 · 8.0 GiB VRAM, 7.8 GiB free\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\nRecommended (8 GB class)\n"
                          "  Language model   int4\n"
                          "  Generation       streamed\n"
                          "  Low-VRAM mode    on\n"
                          "  Vocabulary split on\n"
                          "  float16 decoder  on\n"
                          "  Draft model      recommended\n"
                          "  Note: This configuration was run on a larger GPU with part of its memory occupied.\n"
                          "\nThe service applies this by itself."),
            std::string::npos)
      << text.out;
}

TEST_F(Cli, UpdateReportsTheReleasePageAndTheErrorExitCode) {
  const Ran unreachable = run("update", {"update", "--json"},
                              {{"TUNEWICK_UPDATE_URL", fmt::format("http://127.0.0.1:{}/latest.json", port)}});
  // A failed check exits with 1 but still prints its JSON line, with the reason under
  // checked.error.
  EXPECT_EQ(unreachable.code, 1);
  ASSERT_EQ(unreachable.out.find('\n'), unreachable.out.size() - 1) << unreachable.out;
  EXPECT_TRUE(parse(unreachable.out)["checked"]["error"].is_string()) << unreachable.out;

  // The handler holds this by reference, so assigning it between runs changes what the feed
  // offers. The first value must equal the program's own version, or the "latest release" line
  // would not appear.
  std::string version = "0.3.2";
  HttpServer feed([&](httplib::Server& s) {
    s.Get("/latest.json", [&](const httplib::Request&, httplib::Response& r) {
      r.set_content(fmt::format(R"({{"version":"{}"}})", version), "application/json");
    });
  });
  const Env at = {{"TUNEWICK_UPDATE_URL", feed.address() + "/latest.json"}};
  const Ran current = run("current-json", {"update", "--json"}, at);
  EXPECT_EQ(current.code, 0) << current.out;
  EXPECT_EQ(run("current", {"update"}, at).out, "tunewick 0.3.2 is the latest release.\n");
  version = "0.4.0";
  const Ran newer = run("newer", {"update"}, at);
  // A newer release is an answer, not an error, so the exit code stays 0.
  EXPECT_EQ(newer.code, 0);
  EXPECT_TRUE(newer.out.starts_with("tunewick 0.4.0 is available (this is 0.3.2).\nhttps://")) << newer.out;
  EXPECT_NE(newer.out.find("signed package"), std::string::npos) << newer.out;
  EXPECT_EQ(newer.out.find("| sh"), std::string::npos) << "no download piped into a shell";
}

}  // namespace
}  // namespace tunewick::test_cli
