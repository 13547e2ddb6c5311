// The benchmark client's guidance texts: what is installed, where it was
// looked for and what to run next.
#include "tunewick/client/profile.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shared/tests/runtime_support.hpp"
#include "shared/tests/support.hpp"

namespace tunewick::client::profile {
namespace {

namespace fs = std::filesystem;
using test_support::js;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Ends the expected text of each NoRecipe case. It starts with a newline, so a case's own text
// must stop without one. The comparison is exact, so a change of wording in the guidance has to be
// made here too.
const std::string kClosing =
    "\nThe weights and the Python environment have to be installed first: `tunewick download` fetches the "
    "weights, and `tunewick setup` prepares the environment. With an AMD GPU on Windows, prepare the environment "
    "as docs/INSTALL.md describes and set TUNEWICK_PYTHON to its interpreter instead of running setup."
    "\nA service started earlier keeps answering with the code and environment it was started with: `tunewick "
    "service stop`, then run the command again.";

// One call of no_recipe: `options` is JSON text that the test body parses, and `name` becomes the
// case's name in the test output.
struct RecipeCase {
  const char* name;
  const char* options;
  // Without a value the first line speaks of no matching device in general; with "pytorch-3" it
  // ends in "matches pytorch-3".
  std::optional<std::string> device;
  // Everything before kClosing, which the test body appends.
  std::string expected;
};

class NoRecipe : public ::testing::TestWithParam<RecipeCase> {};

TEST_P(NoRecipe, Text) {
  const RecipeCase& c = GetParam();
  EXPECT_EQ(no_recipe(js(c.options), c.device), c.expected + kClosing);
}

// The cases fix how the details are put together. Reasons keep the order of the input (pytorch
// before mlx), while packages are sorted (torch before vllm, though given the other way round). A
// reason that is not a string, here 7, leaves its place empty. Packages given as a list count as
// none installed. A probe error is shown only when `python` is there too; without it even the
// package list is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoRecipe,
    ::testing::Values(
        RecipeCase{"NoDeviceAsked", R"({})", std::nullopt, "No matching installed device and model recipe"},
        RecipeCase{"DeviceAsked", R"({})", "pytorch-3", "No installed device and model recipe matches pytorch-3"},
        RecipeCase{"UnavailableInOrderAndPackagesSorted",
                   R"({"unavailable":{"pytorch":"A CUDA, ROCm or MUSA torch is required","mlx":7},
                       "python":"/env/bin/python","packages":{"vllm":"0.34.0","torch":"2.14.0"}})",
                   std::nullopt,
                   "No matching installed device and model recipe\n  pytorch: A CUDA, ROCm or MUSA torch is required"
                   "\n  mlx: \nChecked in /env/bin/python (torch 2.14.0, vllm 0.34.0)."},
        RecipeCase{"EmptyPackagesAndProbeError",
                   R"({"python":"/env/bin/python","packages":{},"probe_error":"Could not inspect /env/bin/python"})",
                   std::nullopt,
                   "No matching installed device and model recipe\nChecked in /env/bin/python (no MLX, PyTorch or "
                   "vLLM installed).\nThe interpreter could not be inspected: Could not inspect /env/bin/python"},
        RecipeCase{"ProbeErrorWithoutInterpreter", R"({"packages":{"torch":"2"},"probe_error":"Could not inspect x"})",
                   std::nullopt, "No matching installed device and model recipe"},
        RecipeCase{"PackagesNotAnObject", R"({"python":"/p","packages":["torch"]})", std::nullopt,
                   "No matching installed device and model recipe\nChecked in /p (no MLX, PyTorch or vLLM "
                   "installed)."}),
    [](const auto& info) { return std::string(info.param.name); });

struct PrecisionCase {
  const char* name;
  const char* device;
  // The precision asked for, as text; the installed ones are the "bits" list inside `device`.
  const char* bits;
  // The text up to the closing sentence about --bits, which the test body adds for every case.
  std::string middle;
};

class MissingPrecision : public ::testing::TestWithParam<PrecisionCase> {};

TEST_P(MissingPrecision, Text) {
  const PrecisionCase& c = GetParam();
  // The same models folder serves all cases, which is why each expected text names /data/models.
  json::Value options = js(R"({"models":"/data/models"})");
  EXPECT_EQ(missing_precision(options, js(c.device), c.bits),
            c.middle + "\nWithout --bits the benchmark measures the lowest installed precision.");
}

// The download hint depends on `lm` being exactly "vllm": "nanovllm" gets none. With it, 8 leads
// to lm-int8 and int8, and 16 to lm and bf16. Mistyped values still give a text: backend 3 prints
// as nothing and leaves two spaces, a null in the list prints as null, and "4" in place of a list
// leaves the installed part empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, MissingPrecision,
    ::testing::Values(
        PrecisionCase{"EightOnVllm", R"({"backend":"pytorch","lm":"vllm","bits":[16]})", "8",
                      "No 8-bit language model is installed for the pytorch backend (installed: 16).\nModels folder: "
                      "/data/models\nvLLM reads a checkpoint quantized beforehand, from lm-int8 in that folder. Fetch "
                      "it with `tunewick download --precision int8`, then run the command again."},
        PrecisionCase{"SixteenOnVllm", R"({"backend":"pytorch","lm":"vllm","bits":[4]})", "16",
                      "No 16-bit language model is installed for the pytorch backend (installed: 4).\nModels folder: "
                      "/data/models\nvLLM reads a checkpoint quantized beforehand, from lm in that folder. Fetch it "
                      "with `tunewick download --precision bf16`, then run the command again."},
        PrecisionCase{"NotVllm", R"({"backend":"cpp","lm":"cpp","bits":[8,16]})", "4",
                      "No 4-bit language model is installed for the cpp backend (installed: 8, 16).\nModels folder: "
                      "/data/models"},
        PrecisionCase{"ConfiguredAndMistyped", R"({"backend":3,"lm":"nanovllm","bits":[null]})", "4",
                      "No 4-bit language model is installed for the  backend (installed: null).\nModels folder: "
                      "/data/models"},
        PrecisionCase{"BitsNotAList", R"({"backend":"mlx","lm":"mlx","bits":"4"})", "8",
                      "No 8-bit language model is installed for the mlx backend (installed: ).\nModels folder: "
                      "/data/models"}),
    [](const auto& info) { return std::string(info.param.name); });

// A runtime root of its own and no interpreter chosen, so that only what a
// case sets decides which interpreter this client would use.
struct Local {
  // Declared before `env`, so it is destroyed after it: the folder outlives the object that holds
  // the variable pointing into it.
  TempDir dir;
  ScopedEnv env{{"TUNEWICK_RUNTIME_DIR", std::nullopt}, {"TUNEWICK_PYTHON", std::nullopt}};
  // The tests create nothing at this path, so no interpreter is found through it.
  Local() { env.set("TUNEWICK_RUNTIME_DIR", (dir / "runtime").string()); }
};

// The steps build on each other: each call sees the TUNEWICK_PYTHON set last before it.
TEST(EnvironmentNote, OnlyWhenBothInterpretersAreKnownAndDiffer) {
  Local local;
  write_file(local.dir / "real/bin/python", "", true);
  // Links the folder, not the file, so link/bin/python and real/bin/python are two spellings of
  // one interpreter.
  fs::create_directory_symlink(local.dir / "real", local.dir / "link");
  const std::string service = (local.dir / "real/bin/python").string();

  EXPECT_EQ(environment_note(std::nullopt), std::nullopt);
  // no local interpreter at all
  EXPECT_EQ(environment_note(service), std::nullopt);
  // The strings differ but lead to the same file, so no note is due; comparing the plain text of
  // the paths would fail here.
  local.env.set("TUNEWICK_PYTHON", (local.dir / "link/bin/python").string());
  EXPECT_EQ(environment_note(service), std::nullopt);
  // Now the local interpreter is known and the service's is not, the reverse of the call before
  // the variable was set.
  EXPECT_EQ(environment_note(std::nullopt), std::nullopt);
  // The test does not create this file: the path is named in the note as it was set.
  local.env.set("TUNEWICK_PYTHON", "/opt/other/bin/python");
  EXPECT_EQ(environment_note(service),
            "The service runs its workers in " + service +
                ", while this checkout would use /opt/other/bin/python. `tunewick service stop`, then run the command "
                "again.");
}

}  // namespace
}  // namespace tunewick::client::profile
