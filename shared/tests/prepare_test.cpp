/*
 * Exercises the setup of Python environments against fakes, without a download or a real GPU. The
 * EnsureProfile tests start a probe program as a child process inside a Computer, a temporary tree
 * with its own runtime root, home and PATH, and then check its exit status, both output streams,
 * the files it left and the fake uv's log. That tree outlives each run, so a second run in the
 * same test meets the first one's install. The remaining tests call the pieces of the procedure
 * directly in this process.
 */
#include "shared/runtime/prepare.hpp"

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "shared/json.hpp"
#include "shared/tests/runtime_support.hpp"
#include "shared/tests/support.hpp"

namespace tunewick::runtime {
namespace {

namespace fs = std::filesystem;
using test_support::occurrences;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

const std::string kFakeUv = std::string(FIXTURES_DIR) + "/fake_uv.py";
const std::string kFakeSmi = std::string(FIXTURES_DIR) + "/fake_nvidia_smi.sh";
const std::string kReuse = "Python environment is ready; reusing installed dependencies.";
const std::string kWaiting = "Waiting for the other environment setup to finish…";

// The same text serves twice: it names the install directory and is the expected content of the
// ready marker inside it.
std::string fixture_digest() { return read_file(std::string(FIXTURE_ARCHIVE) + ".sha256"); }

struct Outcome {
  // Stays -1 when the program could not be run or was ended by a signal, which no normal exit
  // status can equal.
  int status = -1;
  std::string out;
  std::string err;
};

// A computer for setups run by the probe program: its own runtime root and
// home, the fake uv, and a fake nvidia-smi that lists one card (or none).
class Computer {
 public:
  explicit Computer(bool with_gpu = true) {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "work");
    // The link is made even for a computer without a GPU. It comes first on PATH, so a real
    // nvidia-smi of the host can never answer in its place.
    fs::create_symlink(kFakeSmi, dir_ / "bin/nvidia-smi");
    // The presence of this file is the switch: probe() looks for it and passes its path on to the
    // fake nvidia-smi only if it exists.
    if (with_gpu) write_file(dir_ / "smi.txt", "0, NVIDIA GeForce RTX 4090, 24576, 24000, 550.54\n");
  }
  fs::path root() const { return dir_ / "runtime"; }
  fs::path path(const fs::path& p) const { return dir_ / p; }
  // brevix installs directly under the root, as runtime/<digest>. Other profiles pass a base such
  // as "profiles/<platform>/orv15", which goes between the root and the digest.
  fs::path install(std::string_view base = "") const {
    return (base.empty() ? root() : root() / base) / fixture_digest();
  }

  // Builds the command without running it, so that a test can still add variables or wrap the
  // program before handing it to run().
  Command probe(const std::string& mode, const std::string& kind) const {
    Command c;
    c.program = RUNTIME_PROBE;
    c.args = {mode, kind, FIXTURE_ARCHIVE};
    c.cwd = dir_ / "work";
    // The rest of the user's PATH is left out, so tools installed elsewhere on the host cannot be
    // found and change the result.
    c.set_env("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
    c.set_env("HOME", (dir_ / "home").string());
    c.set_env("TUNEWICK_RUNTIME_DIR", root().string());
    c.set_env("TUNEWICK_UV", kFakeUv);
    c.set_env("FAKE_UV_LOG", (dir_ / "uv.log").string());
    if (fs::exists(dir_ / "smi.txt")) {
      c.set_env("FAKE_NVIDIA_SMI_OUTPUT", (dir_ / "smi.txt").string());
    } else {
      // Removed rather than left alone, because the child would otherwise inherit a value set in
      // the shell that runs the tests.
      c.remove_env("FAKE_NVIDIA_SMI_OUTPUT");
    }
    // Settings of the user's shell that the setup must not pass on to uv.
    c.set_env("UV_PYTHON_PREFERENCE", "only-system");
    c.set_env("PYTHONPATH", "/somewhere/else");
    // Each of these could steer the setup or the fake uv if inherited. The FAKE_UV_ names are
    // cleared here too, so a test that needs one must set it after this function has returned.
    for (const char* name : {"TUNEWICK_PYTHON", "CUDA_VISIBLE_DEVICES", "TUNEWICK_SIMULATE_VRAM_GIB", "APPDIR",
                             "VIRTUAL_ENV", "CONDA_PREFIX", "FAKE_UV_GATE", "FAKE_UV_STARTED", "FAKE_UV_FAIL"}) {
      c.remove_env(name);
    }
    return c;
  }

  // Static, so that a background thread can run a finished command without touching the Computer.
  static Outcome run(const Command& c) {
    auto done = capture(c);
    // A non-fatal check, because GoogleTest's ASSERT macros work only in functions that return
    // void. The empty Outcome returned next has status -1 and fails the caller's own check.
    EXPECT_TRUE(done) << done.error().chain_text();
    if (!done) return {};
    Outcome o;
    // The raw wait status packs exit code and signal together, and WEXITSTATUS is valid only once
    // WIFEXITED has confirmed a normal exit.
    o.status = WIFEXITED(done->status.raw) ? WEXITSTATUS(done->status.raw) : -1;
    o.out = done->out;
    o.err = done->err;
    return o;
  }
  Outcome run(const std::string& mode, const std::string& kind) const { return run(probe(mode, kind)); }

  // The fake uv's record of the calls it got.
  std::vector<json::Value> uv_calls() const {
    // The log holds one JSON object per line, in the order of the calls, and grows over all runs
    // on this computer. Its length therefore tells whether a later run called uv again.
    std::vector<json::Value> calls;
    std::istringstream lines(read_file(dir_ / "uv.log"));
    std::string line;
    while (std::getline(lines, line)) calls.push_back(json::parse(line).value());
    return calls;
  }

 private:
  TempDir dir_;
};

json::Value strings(std::initializer_list<const char*> items) {
  json::Value v = json::Value::array();
  for (const char* s : items) v.push_back(s);
  return v;
}

TEST(EnsureProfile, InstallsThroughUvAndReusesTheResult) {
  Computer pc;
  Outcome first = pc.run("ensure", "brevix");
  ASSERT_EQ(first.status, 0) << first.err;
  const fs::path install = pc.install();
  // Standard output carries the interpreter's path and nothing else, so a caller can use it
  // directly; progress goes to standard error.
  EXPECT_EQ(first.out, (install / "venv/bin/python").string() + "\n");
  EXPECT_EQ(read_file(install / "ready"), fixture_digest());
  EXPECT_TRUE(fs::is_regular_file(install / "project/tunewick/engine.py"));
  EXPECT_NE(first.err.find("Preparing Python 3.13 and the inference dependencies…\n"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("Installed 3 packages\n"), std::string::npos) << first.err;  // uv's own line
  EXPECT_NE(first.err.find("Python environment verified.\n"
                           "Environment ready. Models will load when the service starts.\n"),
            std::string::npos)
      << first.err;

  auto calls = pc.uv_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], strings({"sync", "--python", "3.13", "--managed-python", "--no-dev", "--no-editable",
                                       "--frozen", "--extra", "pytorch", "--extra", "vllm"}));
  EXPECT_EQ(*calls[0]["cwd"].as_string(), (install / "project").string());
  // The comparison is between dumped texts, so the keys must be set in the order in which the fake
  // uv logs them. A null stands for a variable that must not reach uv: UV_PYTHON_PREFERENCE and
  // PYTHONPATH were given values in probe() and have to be gone here.
  json::Value env = json::Value::object();
  env.set("UV_PROJECT_ENVIRONMENT", (install / "venv").string());
  env.set("UV_PYTHON_INSTALL_DIR", (pc.root() / "python").string());
  env.set("UV_PYTHON_DOWNLOADS", "automatic");
  env.set("UV_PYTHON_PREFERENCE", json::Value());
  env.set("PYTHONNOUSERSITE", "1");
  env.set("PYTHONUTF8", "1");
  env.set("PYTHONPATH", json::Value());
  env.set("VIRTUAL_ENV", json::Value());
  EXPECT_EQ(calls[0]["env"].dump(), env.dump());

  Outcome second = pc.run("ensure", "brevix");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  // Compares the entire output: a reused environment prints this one line, with no preparing or
  // verifying around it.
  EXPECT_EQ(second.err, kReuse + "\n");
  EXPECT_EQ(pc.uv_calls().size(), 1u);
}

// The first setup is held inside the fake uv while it owns the lock, the second is started and
// seen waiting, and only then is the first let go. One logged uv call at the end proves that the
// second used the first one's work.
TEST(EnsureProfile, TwoSetupsAtOnceBuildOnce) {
  Computer pc;
  Command a = pc.probe("prepare", "brevix");
  a.set_env("FAKE_UV_STARTED", pc.path("started").string());
  a.set_env("FAKE_UV_GATE", pc.path("gate").string());
  auto first = std::async(std::launch::async, [a] { return Computer::run(a); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits for the fake uv's sign that it is running. Starting the second setup earlier would leave
  // it open which of the two gets the lock.
  while (!fs::exists(pc.path("started")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(pc.path("started")));

  // The second setup's standard error goes to a file, so that the gate opens
  // only once it is seen waiting.
  Command b = pc.probe("prepare", "brevix");
  // The shell takes the argument after the script as $0 and the rest as "$@", so it runs the probe
  // with its original mode, kind and archive. Because exec replaces the shell, the exit status is
  // the probe's own. This line must come before program is overwritten, since it still needs the
  // old value.
  b.args.insert(b.args.begin(), {"-c", "exec \"$0\" \"$@\" 2>\"$PROBE_ERR\"", b.program});
  b.program = "/bin/sh";
  b.set_env("PROBE_ERR", pc.path("second.err").string());
  auto second = std::async(std::launch::async, [b] { return Computer::run(b); });
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_file(pc.path("second.err")).find(kWaiting) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // a few more polls of the lock
  write_file(pc.path("gate"), "");
  Outcome one = first.get();
  Outcome two = second.get();
  // The captured stream is empty because the shell sent it to the file, so the text is put back
  // for the checks below.
  two.err = read_file(pc.path("second.err"));
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(one.out, two.out);
  // Exact equality shows that the waiting line is printed once, however often the lock was polled,
  // and that the second setup ends by reusing.
  EXPECT_EQ(two.err, "Preparing the brevix environment…\n" + kWaiting + "\n" + kReuse + "\n");
  EXPECT_EQ(occurrences(one.err, kWaiting), 0u);
  EXPECT_EQ(pc.uv_calls().size(), 1u);
}

TEST(EnsureProfile, ALeftoverEnvironmentIsVerifiedNotReinstalled) {
  Computer pc;
  ASSERT_EQ(pc.run("ensure", "brevix").status, 0);
  // Leaves a complete environment that merely lacks its marker. The next run must check it and
  // write the marker again, with the log still at one uv call.
  fs::remove(pc.install() / "ready");
  Outcome again = pc.run("ensure", "brevix");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "Existing Python environment verified; restored its ready marker without reinstalling.\n");
  EXPECT_EQ(read_file(pc.install() / "ready"), fixture_digest());
  EXPECT_EQ(pc.uv_calls().size(), 1u);
}

TEST(EnsureProfile, AReadyEnvironmentWithoutItsPackagesGetsANewInstall) {
  Computer pc;
  ASSERT_EQ(pc.run("ensure", "orv15").status, 0);
  const fs::path install = pc.install("profiles/" + platform() + "/orv15");
  ASSERT_TRUE(fs::exists(install / "ready")) << install;
  // Someone removed a package from the environment.
  auto site = install / "venv/lib/python3.11/site-packages";
  // remove_all returns how many entries it deleted, so a wrong path gives 0 and fails here instead
  // of letting the test go on with an intact environment.
  ASSERT_TRUE(fs::remove_all(site / "diffusers")) << site;

  Outcome again = pc.run("ensure", "orv15");
  ASSERT_EQ(again.status, 0) << again.err;
  // The repaired install goes into a subdirectory beside the damaged one, and the active file
  // holds that subdirectory's name. The name is joined to the path as read, so the file must
  // contain nothing else, not even a newline.
  std::string id = read_file(install / "active");
  ASSERT_EQ(id.size(), 36u) << id;
  EXPECT_EQ(again.out, (install / id / "venv/bin/python").string() + "\n");
  EXPECT_EQ(read_file(install / id / "ready"), fixture_digest());
  EXPECT_FALSE(fs::exists(install / "active.tmp"));
  EXPECT_TRUE(fs::exists(install / "venv/bin/python"));  // the old install stays as it was
  auto calls = pc.uv_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(*calls[1]["env"]["UV_PROJECT_ENVIRONMENT"].as_string(), (install / id / "venv").string());
  EXPECT_EQ(calls[1]["args"], strings({"sync", "--python", "3.13", "--managed-python", "--no-dev", "--no-editable",
                                       "--frozen", "--extra", "orv15"}));
  // A third run has to follow the active file to the new install. Looking at the old environment
  // again would find the package still missing and install once more.
  EXPECT_EQ(pc.run("ensure", "orv15").err, kReuse + "\n");
}

TEST(EnsureProfile, WithoutAGpuOnlyTheAudiocppEnvironment) {
  Computer pc(false);
  Outcome refused = pc.run("ensure", "brevix");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Error: Automatic setup installs the NVIDIA CUDA environment, but no GPU was found: nvidia-smi did not answer "
            "and no AMD card is in /sys/class/drm. With an AMD GPU the language model runs on the captured-graph runtime "
            "(--lm-backend nanovllm) and the audio models on the ROCm build of PyTorch: set TUNEWICK_PYTHON to the "
            "interpreter that has PyTorch, then pass --lm-backend nanovllm. Other devices use the C++ backend from a "
            "source checkout.\n");
  Outcome audiocpp = pc.run("ensure", "audiocpp");
  ASSERT_EQ(audiocpp.status, 0) << audiocpp.err;
  // Index 0 is the audiocpp call, which shows that the refused brevix run stopped before it
  // reached uv.
  EXPECT_EQ(pc.uv_calls()[0]["args"], strings({"sync", "--python", "3.13", "--managed-python", "--no-dev",
                                               "--no-editable", "--frozen", "--extra", "audiocpp"}));
}

TEST(EnsureProfile, AFailedSyncLeavesNoMarkerAndNoLock) {
  Computer pc;
  Command failing = pc.probe("ensure", "brevix");
  failing.set_env("FAKE_UV_FAIL", "1");
  Outcome failed = Computer::run(failing);
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("Resolved 240 packages\n"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("error: Failed to fetch wheel\n"), std::string::npos) << failed.err;
  // Compared with the end of the output, because uv's own lines come first and must stay visible
  // above this summary.
  const std::string last =
      "Error: Command failed (exit status: 1). See the output above; retry after fixing the reported error.\n";
  // Without this check a shorter output would make the unsigned subtraction wrap around, and
  // substr would throw instead of reporting a failed test.
  ASSERT_GE(failed.err.size(), last.size());
  EXPECT_EQ(failed.err.substr(failed.err.size() - last.size()), last);
  EXPECT_FALSE(fs::exists(pc.install() / "ready"));
  Outcome retried = pc.run("ensure", "brevix");
  ASSERT_EQ(retried.status, 0) << retried.err;
  // A lock left behind by the failed run would show up here as the waiting line.
  EXPECT_EQ(occurrences(retried.err, kWaiting), 0u);
}

TEST(Prepare, AChosenInterpreterWithoutThePackagesIsNotReplaced) {
  TempDir dir;
  ScopedEnv env{{"TUNEWICK_PYTHON", std::string(TEST_PYTHON)}, {"TUNEWICK_RUNTIME_DIR", dir.path().string()}};
  testing::only_installed_packages(env);
  auto result = Profile(Profile::orv10).prepare(true, [](const std::string&) {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain_text(),
            std::string("Missing orv10 dependencies in ") + TEST_PYTHON +
                ". Install the matching extras in your environment or use the managed runtime.");
  // The same interpreter is accepted for brevix and returned unchanged, so the refusal above comes
  // from the packages orv10 needs and not from the interpreter itself.
  auto brevix = Profile(Profile::brevix).prepare(true, [](const std::string&) {});
  EXPECT_EQ(brevix.value(), fs::path(TEST_PYTHON));
}

// --- pieces of the procedure ------------------------------------------------

TEST(SyncArguments, AmdMapsTheExtras) {
  // On AMD, pytorch, vllm and audiocpp are dropped, yue2 and orv15 become their -rocm variants,
  // and orv10 keeps its name. The added --inexact stops uv from removing packages that the lock
  // file does not list.
  EXPECT_EQ(sync_arguments("3.14", true, {"pytorch", "vllm", "yue2", "orv15", "orv10", "audiocpp"}),
            (std::vector<std::string>{"sync", "--python", "3.14", "--managed-python", "--no-dev", "--no-editable",
                                      "--inexact", "--frozen", "--extra", "yue2-rocm", "--extra", "orv15-rocm", "--extra",
                                      "orv10"}));
}

TEST(RocmVllm, TheExtraIndexServesThatOnePackageOnly) {
  auto commands = rocm_vllm_arguments("/r/venv/bin/python", "https://rocm.example/wheels");
  ASSERT_EQ(commands.size(), 2u);
  // With --no-deps, this index supplies the pinned wheel alone. The second command must not
  // mention the index at all, or other packages could be taken from it.
  EXPECT_EQ(commands[0], (std::vector<std::string>{"pip", "install", "--python", "/r/venv/bin/python", "--no-deps",
                                                   "--index-url", "https://rocm.example/wheels",
                                                   "vllm==0.34.0rc1.dev1108+gf8b29fab4.rocm100"}));
  for (const std::string& arg : commands[1]) {
    EXPECT_EQ(arg.find("rocm.example"), std::string::npos);
    EXPECT_NE(arg, "--extra-index-url");
  }
}

TEST(CCompiler, FoundAndTested) {
  ScopedEnv env{{"CC", std::nullopt}};
  EXPECT_TRUE(require_c_compiler());  // gcc is on this machine
  TempDir dir;
  write_file(dir / "cc", "#!/bin/sh\ncat >/dev/null\necho 'fatal error: stdlib.h: No such file' >&2\nexit 1\n", true);
  env.set("CC", (dir / "cc").string());
  auto broken = require_c_compiler();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            (dir / "cc").string() +
                " cannot compile a C program here: fatal error: stdlib.h: No such file. The language model's kernels are "
                "built with Triton, which needs a C compiler and the C library headers. Install one, then run setup "
                "again: `sudo apt install gcc` on Ubuntu and Debian, `sudo dnf install gcc` on Fedora, `sudo pacman -S "
                "gcc` on Arch.");
  env.set("CC", std::nullopt);
  env.set("PATH", dir.path().string());
  // rfind with position 0 can match only at the start, so this is a prefix test and leaves the
  // advice that follows open.
  EXPECT_EQ(require_c_compiler().error().message().rfind("No C compiler was found.", 0), 0u);
}

// Each function returns an error to refuse and nothing to allow. An AMD card is turned away from
// the CUDA setup on Windows but not on Linux.
TEST(Refusals, OnlyWhereTheyApply) {
  EXPECT_FALSE(refuse_musa(std::nullopt));
  EXPECT_NE(refuse_musa("MTT S4000")->message().find("a Moore Threads card (MTT S4000)."), std::string::npos);
  EXPECT_FALSE(refuse_cuda_for_amd("linux", "amd"));
  EXPECT_TRUE(refuse_cuda_for_amd("windows", "amd"));
  EXPECT_FALSE(refuse_cuda_for_amd("windows", "nvidia"));
}

}  // namespace
}  // namespace tunewick::runtime
