/*
 * Tests how environment variables, the folders under the runtime root and the launch options lead
 * to one Python interpreter and the command that starts it. Tests that need a whole setup build a
 * Machine, which points the variables into a temporary folder, and then lay down installs as a
 * folder named by the archive digest, holding an interpreter and a marker. The code under test
 * reads the variables at the time of the call, so a variable must be set before the call it should
 * affect, and changing it between two calls changes the second answer.
 */
#include "shared/runtime/environment.hpp"

#include <gtest/gtest.h>

#include "shared/tests/runtime_support.hpp"

namespace tunewick::runtime {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Used twice in an install: as the name of its folder and as the text its marker must hold.
const std::string kDigest(worker_archive().digest);
const std::string kFakeSmi = std::string(FIXTURES_DIR) + "/fake_nvidia_smi.sh";

// A runtime root of its own, no interpreter chosen by the user, Python with
// only the packages installed in it, and a fake nvidia-smi on PATH that
// prints the given cards.
struct Machine {
  // Declared before env, so it is destroyed after it: the variables that point into this folder
  // are dealt with while the folder object still exists.
  TempDir dir;
  ScopedEnv env;
  // Variables that are not wanted are cleared explicitly, so that values inherited from the shell
  // running the tests cannot change a result. With no cards the fake nvidia-smi is still on PATH
  // but gets no output file.
  explicit Machine(std::string cards = "") {
    fs::create_directories(dir / "bin");
    fs::create_symlink(kFakeSmi, dir / "bin/nvidia-smi");
    if (!cards.empty()) {
      write_file(dir / "smi.txt", cards);
      env.set("FAKE_NVIDIA_SMI_OUTPUT", (dir / "smi.txt").string());
    } else {
      env.set("FAKE_NVIDIA_SMI_OUTPUT", std::nullopt);
    }
    env.set("FAKE_NVIDIA_SMI_NO_UUID", std::nullopt);
    // The fake comes first and so wins over a real nvidia-smi in /usr/bin. The system folders stay
    // because scripts and a plain python3 are looked up there.
    env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    // The folder is only named here and not created, so a new Machine has no install until a test
    // adds one.
    env.set("TUNEWICK_RUNTIME_DIR", (dir / "runtime").string());
    env.set("TUNEWICK_PYTHON", std::nullopt);
    env.set("TUNEWICK_AUTO_CONFIG", std::nullopt);
    env.set("CUDA_VISIBLE_DEVICES", std::nullopt);
    env.set("TUNEWICK_SIMULATE_VRAM_GIB", std::nullopt);
    testing::only_installed_packages(env);
  }
  // Must stay the same path as TUNEWICK_RUNTIME_DIR above, or installs made by the tests would
  // land where the lookups do not search.
  fs::path root() const { return dir / "runtime"; }
  // A ready install: a real file as its interpreter and the marker.
  fs::path install(const fs::path& folder, const std::string& marker) const {
    // The script exits with 0 whatever its arguments are, so a check that runs this interpreter
    // and looks at the exit status passes without real packages.
    write_file(folder / "venv/bin/python", "#!/bin/sh\nexit 0\n", true);
    write_file(folder / "ready", marker);
    return folder / "venv/bin/python";
  }
};

// The order of the sources is TUNEWICK_RUNTIME_DIR, then XDG_DATA_HOME, then HOME. A relative
// value is resolved against the current folder. An empty value is not the same as an unset one: it
// gives an empty path and does not fall through to the next source.
TEST(Root, FromTheEnvironment) {
  TempDir dir;
  ScopedEnv env{{"TUNEWICK_RUNTIME_DIR", std::string("rel/rt")}};
  EXPECT_EQ(root(), fs::current_path() / "rel/rt");
  env.set("TUNEWICK_RUNTIME_DIR", "");
  EXPECT_EQ(root(), fs::path());
  env.set("TUNEWICK_RUNTIME_DIR", std::nullopt);
  env.set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(root(), fs::path("/data/tunewick/runtime"));
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", "/home/u");
  EXPECT_EQ(root(), fs::path("/home/u/.local/share/tunewick/runtime"));
}

// One layout of an install folder and whether ready_at accepts it. Without a value in active no
// such file is written; the marker goes beside the venv folder of the interpreter, wherever
// in_sub_install puts that.
struct ReadyCase {
  std::string name;
  std::optional<std::string> active;  // content of the active file
  std::string marker;
  bool in_sub_install;
  bool ready;
};

// GoogleTest prints a parameter through this overload; without it a failure would show the raw
// bytes of the struct.
void PrintTo(const ReadyCase& c, std::ostream* os) { *os << c.name; }

class ReadyAt : public ::testing::TestWithParam<ReadyCase> {};

TEST_P(ReadyAt, NeedsTheInterpreterAndTheExactDigest) {
  const ReadyCase& c = GetParam();
  TempDir dir;
  // ready_at is given the parent folder and has to find the one named by the digest itself.
  fs::path install = dir / kDigest;
  const std::string id = "0f5e3c2a-1b4d-4e6f-8a9b-c0d1e2f3a4b5";
  if (c.active) write_file(install / "active", *c.active);
  fs::path python = c.in_sub_install ? (install / id / "venv/bin/python") : (install / "venv/bin/python");
  write_file(python, "", true);
  // Three steps up from venv/bin/python is the folder that holds venv, so the marker lands in the
  // sub-install when there is one and in the digest folder otherwise.
  write_file(python.parent_path().parent_path().parent_path() / "ready", c.marker);
  auto found = ready_at(dir.path());
  EXPECT_EQ(found.has_value(), c.ready);
  if (c.ready) {
    EXPECT_EQ(*found, python);
  }
}

// Marker and active file are compared exactly, so one trailing newline makes either useless. The
// upper-case name must still lead to the folder written in lower case, since the test expects that
// very path. With "latest" the digest folder itself holds an interpreter and a correct marker, yet
// nothing is found: a bad active file does not fall back to the plain install.
INSTANTIATE_TEST_SUITE_P(
    Installs, ReadyAt,
    ::testing::Values(ReadyCase{"Plain", std::nullopt, kDigest, false, true},
                      ReadyCase{"MarkerWithNewline", std::nullopt, kDigest + "\n", false, false},
                      ReadyCase{"MarkerOfAnotherArchive", std::nullopt, std::string(64, 'a'), false, false},
                      ReadyCase{"SubInstall", "0f5e3c2a-1b4d-4e6f-8a9b-c0d1e2f3a4b5", kDigest, true, true},
                      ReadyCase{"SubInstallNamedInUpperCase", "0F5E3C2A-1B4D-4E6F-8A9B-C0D1E2F3A4B5", kDigest, true, true},
                      ReadyCase{"ActiveWithNewline", "0f5e3c2a-1b4d-4e6f-8a9b-c0d1e2f3a4b5\n", kDigest, true, false},
                      ReadyCase{"ActiveNotAUuid", "latest", kDigest, false, false}),
    [](const auto& info) { return info.param.name; });

// The vLLM environment stands in for orv15 only while orv15 has no ready one of its own; once that
// is installed it wins. yue2 gets no such substitute.
TEST(Managed, Orv15FallsBackToAReadyVllmEnvironment) {
  Machine m;
  fs::path vllm = m.install(Profile(Profile::orv15_vllm).base(m.root()) / kDigest, kDigest);
  EXPECT_EQ(Profile(Profile::orv15).managed(), std::optional<fs::path>(vllm));
  EXPECT_FALSE(Profile(Profile::yue2).managed());
  fs::path own = m.install(Profile(Profile::orv15).base(m.root()) / kDigest, kDigest);
  EXPECT_EQ(Profile(Profile::orv15).managed(), std::optional<fs::path>(own));
}

// Brevix and mlx share the root itself, while orv15_vllm gets a folder per platform below it. The
// rfind from position 0 is a prefix test, so this passes only on x86_64 Linux.
TEST(Profile, BaseFolders) {
  fs::path r = "/rt";
  EXPECT_EQ(Profile(Profile::brevix).base(r), r);
  EXPECT_EQ(Profile(Profile::mlx).base(r), r);
  EXPECT_EQ(Profile(Profile::orv15_vllm).base(r), r / "profiles" / platform() / "orv15-vllm");
  EXPECT_EQ(platform().rfind("linux-x86_64-", 0), 0u);
}

// With -I Python ignores PYTHON variables and the user's site folder. The option affects that one
// process, whereas the two variables set on the command can also be inherited by processes it
// starts.
TEST(Command, OnlyTheManagedInterpreterRunsIsolated) {
  Machine m;
  fs::path python = m.install(m.root() / kDigest, kDigest);
  Command managed = Profile(Profile::brevix).command();
  EXPECT_EQ(managed.program, python.string());
  EXPECT_EQ(managed.args, std::vector<std::string>{"-I"});
  EXPECT_EQ(managed.env_value("PYTHONSAFEPATH"), std::optional<std::string>("1"));
  EXPECT_EQ(managed.env_value("PYTHONNOUSERSITE"), std::optional<std::string>("1"));

  // The user's interpreter is preferred although the managed one is still ready. It gets no -I,
  // because that would make it ignore the PYTHONPATH the user set.
  m.env.set("TUNEWICK_PYTHON", "/opt/my/python");
  m.env.set("PYTHONPATH", "/src");
  Command chosen = Profile(Profile::brevix).command();
  EXPECT_EQ(chosen.program, "/opt/my/python");
  EXPECT_TRUE(chosen.args.empty());
  EXPECT_EQ(chosen.env_value("PYTHONPATH"), std::optional<std::string>("/src"));
  EXPECT_FALSE(chosen.env_value("PYTHONSAFEPATH"));

  // No yue2 environment is installed in this Machine, so the last resort is the bare name, which
  // is looked up on PATH.
  m.env.set("TUNEWICK_PYTHON", std::nullopt);
  EXPECT_EQ(Profile(Profile::yue2).command().program, "python3");
}

// The whole program is compared, so a change of wording or of line ends shows up here. Names
// wanted by two extras are not merged, hence torch twice, which is harmless to a search for
// missing names. An empty list leaves nothing missing, so that program ends normally.
TEST(BackendCheck, ProgramText) {
  EXPECT_EQ(backend_check({"orv15", "vllm"}),
            "from importlib.util import find_spec\nfrom importlib.metadata import version\n"
            "missing = [name for name in [\"torch\", \"vllm\", \"torch\", \"diffusers\"] if find_spec(name) is None]\n"
            "if missing: raise SystemExit('missing backend packages: ' + ', '.join(missing))\n"
            "if version('diffusers') != '0.43.0': raise SystemExit('Incompatible Diffusers')");
  EXPECT_EQ(backend_check({"audiocpp"}),
            "from importlib.util import find_spec\nfrom importlib.metadata import version\n"
            "missing = [name for name in [] if find_spec(name) is None]\n"
            "if missing: raise SystemExit('missing backend packages: ' + ', '.join(missing))\n");
}

// The audiocpp check has an empty package list, so it passes on a working interpreter and its
// failure on a path that does not exist shows that the interpreter is really started. Brevix
// answers true even for that path, so nothing is run for it.
TEST(HasPackages, RunsTheCheckOnTheInterpreter) {
  Machine m;
  EXPECT_TRUE(Profile(Profile::audiocpp).has_packages(TEST_PYTHON));
  EXPECT_FALSE(Profile(Profile::orv10).has_packages(TEST_PYTHON));  // no pypinyin here
  EXPECT_FALSE(Profile(Profile::audiocpp).has_packages("/nonexistent/python"));
  EXPECT_TRUE(Profile(Profile::brevix).has_packages("/nonexistent/python"));
}

TEST(ValidatePython, NamesWhatFailed) {
  TempDir dir;
  // The folder is empty, so importing tunewick from it must fail, and the Python traceback has to
  // reach the message.
  auto result = validate_python(TEST_PYTHON, dir.path(), {"pytorch"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message().rfind("Python environment verification failed: Traceback", 0), 0u)
      << result.error().message();
  EXPECT_NE(result.error().message().find("No module named 'tunewick'"), std::string::npos);
  EXPECT_EQ(result.error().message().back(), '\'');  // trimmed
}

// An interpreter alone is not enough: the answer stays empty until the marker with the digest is
// written beside it.
TEST(PreferredPython, TheReadyDefaultEnvironmentOutsideACheckout) {
  Machine m;
  EXPECT_EQ(preferred_python(), std::nullopt);
  write_file(m.root() / kDigest / "venv/bin/python", "", true);
  EXPECT_EQ(preferred_python(), std::nullopt);  // not ready yet
  write_file(m.root() / kDigest / "ready", kDigest);
  EXPECT_EQ(preferred_python(), m.root() / kDigest / "venv/bin/python");
  // TUNEWICK_PYTHON names the user's choice, which the caller compares; this is the program's own
  m.env.set("TUNEWICK_PYTHON", "/opt/other/python");
  EXPECT_EQ(preferred_python(), m.root() / kDigest / "venv/bin/python");
}

// Two paths match when they lead to the same file through a link. For paths that do not exist the
// text still counts after tidying, so "a//b" equals "a/b", but two different missing paths are not
// equal merely because neither can be resolved.
TEST(SameInterpreter, ThroughALinkedFolder) {
  TempDir dir;
  write_file(dir / "real/bin/python", "", true);
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(same_interpreter(dir / "link/bin/python", dir / "real/bin/python"));
  EXPECT_TRUE(same_interpreter("a//b", "a/b"));
  EXPECT_FALSE(same_interpreter(dir / "real/bin/python", dir / "real/bin/python3"));
  EXPECT_FALSE(same_interpreter(dir / "missing/python", dir / "gone/python"));
}

// System and architecture are passed in, so the answers for other platforms can be tested on one
// host.
TEST(Extras, ByPlatform) {
  EXPECT_EQ(extras("linux", "x86_64").value(), (std::vector<std::string>{"pytorch", "vllm"}));
  EXPECT_EQ(extras("macos", "aarch64").value(), std::vector<std::string>{"mlx"});
  EXPECT_EQ(extras("linux", "aarch64").error().message(),
            "Automatic setup supports Apple silicon and Windows/Linux x64 with NVIDIA GPUs. For another backend, prepare "
            "its environment and set TUNEWICK_PYTHON.");
}

// --- launch resolution ------------------------------------------------------

struct LaunchCase {
  std::string name;
  std::string options;  // JSON
  std::string saved;    // JSON
  // Compared by name in the test, after Launch::resolve has weighed options, saved settings,
  // variables and cards.
  Profile expected;
  std::string cards = "";                   // nvidia-smi output; a 24 GiB card unless given
  // Without a value TUNEWICK_AUTO_CONFIG is cleared; "0" turns the automatic switch to vLLM off.
  std::optional<std::string> auto_config = std::nullopt;
};

void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }

class Resolve : public ::testing::TestWithParam<LaunchCase> {};

// 24576 MiB divided by 1024 is 24 GiB, enough for the switch; the 12282 MiB of the small card,
// just under 12 GiB, are not.
const std::string kLargeCard = "0, NVIDIA GeForce RTX 4090, 24576, 24576, 550.54\n";
const std::string kSmallCard = "0, NVIDIA GeForce RTX 4070, 12282, 12000, 550.54\n";

TEST_P(Resolve, ChoosesTheEnvironmentKind) {
  const LaunchCase& c = GetParam();
  // An empty string means the large card and not a machine without one. AutoConfigOff relies on
  // this: it passes "" only to reach the next field, and still has a card that would allow the
  // switch.
  Machine m(c.cards.empty() ? kLargeCard : c.cards);
  m.env.set("TUNEWICK_AUTO_CONFIG", c.auto_config);
  // A vLLM environment that passes every check.
  m.install(Profile(Profile::orv15_vllm).base(m.root()) / kDigest, kDigest);
  // The options are parsed as a request would be, while the saved settings stay plain JSON, where
  // null means that nothing was saved.
  auto options = LaunchOptions::from_json(json::parse(c.options).value()).value();
  auto saved = json::parse(c.saved).value();
  EXPECT_EQ(Launch::resolve(options, saved).profile.name(), c.expected.name());
}

// An option beats the saved model, but a null option counts as not given. Asking for vLLM by name
// works even on the small card; the automatic switch needs the large one and is given up when the
// request picks a device, staging, another LM backend or the pytorch backend. Since a ready vLLM
// environment exists in each case, a result of orv15 comes from the request, the settings or the
// card.
INSTANTIATE_TEST_SUITE_P(
    Launches, Resolve,
    ::testing::Values(
        LaunchCase{"Default", "{}", "null", Profile::brevix},
        LaunchCase{"SavedAudiocpp", "{}", R"({"model":"audiocpp"})", Profile::audiocpp},
        LaunchCase{"AudiocppOption", R"({"audiocpp":"kokoro"})", "null", Profile::audiocpp},
        LaunchCase{"SavedAudiocppWithAModelOption", R"({"model":"brevix"})", R"({"model":"audiocpp"})", Profile::brevix},
        LaunchCase{"SavedAudiocppWithANullOption", R"({"model":null})", R"({"model":"audiocpp"})", Profile::audiocpp},
        LaunchCase{"Yue2", R"({"model":"yue2"})", "null", Profile::yue2},
        LaunchCase{"Orvane10", "{}", R"({"model":"orvane-1.0"})", Profile::orv10},
        LaunchCase{"CommandsMeanBrevix", R"({"commands":"x"})", R"({"model":"yue2"})", Profile::brevix},
        LaunchCase{"OrvOptionMeansOrvane15", R"({"orv-dit":"turbo"})", "null", Profile::orv15_vllm},
        LaunchCase{"UnknownModel", R"({"model":"other"})", "null", Profile::brevix},
        LaunchCase{"VllmAskedFor", R"({"model":"orvane-1.5","lm-backend":"vllm"})", "null", Profile::orv15_vllm,
                   kSmallCard},
        LaunchCase{"LargeCardSwitches", R"({"model":"orvane-1.5"})", "null", Profile::orv15_vllm},
        LaunchCase{"MlxBackendStillSwitches", R"({"model":"orvane-1.5","backend":"mlx"})", "null", Profile::orv15_vllm},
        LaunchCase{"AutoConfigOff", R"({"model":"orvane-1.5"})", "null", Profile::orv15, "", "0"},
        LaunchCase{"ModeOff", "{}", R"({"model":"orvane-1.5","mode":"off"})", Profile::orv15},
        LaunchCase{"OtherLmBackend", R"({"model":"orvane-1.5","lm-backend":"transformers"})", "null", Profile::orv15},
        LaunchCase{"LmDevice", R"({"model":"orvane-1.5","lm-device":"cuda:1"})", "null", Profile::orv15},
        LaunchCase{"AudioDevice", R"({"model":"orvane-1.5","audio-device":"cuda:1"})", "null", Profile::orv15},
        LaunchCase{"Staged", R"({"model":"orvane-1.5","staged":true})", "null", Profile::orv15},
        LaunchCase{"OtherBackend", R"({"model":"orvane-1.5","backend":"pytorch"})", "null", Profile::orv15},
        LaunchCase{"SmallCard", R"({"model":"orvane-1.5"})", "null", Profile::orv15, kSmallCard}),
    [](const auto& info) { return info.param.name; });

// The card is the same before and after, so the install alone turns the answer from false to true.
TEST(AutomaticVllm, NeedsAnInstalledVllmEnvironment) {
  Machine m(kLargeCard);
  EXPECT_FALSE(Launch::automatic_vllm());
  m.install(Profile(Profile::orv15_vllm).base(m.root()) / kDigest, kDigest);
  EXPECT_TRUE(Launch::automatic_vllm());
}

}  // namespace
}  // namespace tunewick::runtime
