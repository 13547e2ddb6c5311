// The launch of one service pass: which family and environment the launch
// flags and saved choices select, which flags each family refuses, the exact
// worker arguments and environment, the record's and the launch options'
// completion, and the printed summary. Real files in a models folder laid
// out by a small catalogue, a stand-in interpreter for the family
// environments, and a stand-in audio.cpp resolver.
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/tests/runtime_support.hpp"
#include "tunewick/daemon/launch_configure.hpp"

namespace tunewick::daemon::launch {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Each test builds a Pass, which lays out a folder with models, an interpreter and a GPU query
// tool, and calls its run() with launch options and settings as JSON text. That call fills a
// PassInput, hands it to configure() and returns either the finished launch or the refusal. Tables
// cover the flags of each model family and the LoRA choice; the single tests look at the record,
// the completed options and what lasts from one pass to the next. That lasting state lives in the
// Pass, so calls on the same object can affect each other.
constexpr std::uint64_t GiB = 1ull << 30;
// The build used when neither the flags nor a saved recipe names one, so seeing it in a worker
// environment means the default was taken.
constexpr const char* kBuild = "0123456789ab";
// One text serves many different refusals, so a row expecting it shows that the combination is
// refused, not which check refused it.
constexpr const char* kIncompatible =
    "Incompatible launch flags. Use MLX on Apple silicon or PyTorch. Only Orvane 1.5 accepts a separate LM backend. "
    "--bits selects the MLX LM precision.";

// The local static is parsed on the first call and lives until the program ends, which lets run()
// pass its address to configure().
const addons::Catalogue& catalogue() {
  static const addons::Catalogue parsed =
      addons::parse_catalogue(read_file(std::string(SHARED_FIXTURES) + "/addons.json")).value();
  return parsed;
}

hardware::Hardware no_gpu() { return {}; }

// A card small enough that the automatic configuration turns on its memory savings, as the EightGb
// row shows.
hardware::Hardware nvidia8() {
  hardware::Hardware hw;
  hardware::Gpu gpu;
  gpu.vendor = "nvidia";
  gpu.name = "NVIDIA GeForce RTX 3070";
  gpu.family = hardware::Family::ampere;
  gpu.total_bytes = 8 * GiB;
  hw.gpus = {gpu};
  return hw;
}

// A models folder with every family installed, and an interpreter that has
// every family's packages (and logs each run).
class Pass {
  // First, so that the folders below are made inside it.
  TempDir dir_;
  // Members are destroyed in reverse order, so this goes before the folder that its values point
  // into.
  ScopedEnv env_;

 public:
  // The folders declared further down already have their values here, because member initialisers
  // run before the constructor body.
  Pass() {
    for (const addons::Component& c : catalogue()) {
      // Tests later delete single folders from this full set to make one family count as not
      // installed.
      for (const auto& f : c.files) write_file(models / c.directory / f.path, "abc");
    }
    python_packages(true);
    // The machine's own cards must not decide the environment kind: a
    // stand-in nvidia-smi answers, failing until a test gives it a card.
    fs::create_directories(dir_ / "bin");
    fs::create_symlink(std::string(SHARED_FIXTURES) + "/fake_nvidia_smi.sh", dir_ / "bin/nvidia-smi");
    env_.set("FAKE_NVIDIA_SMI_OUTPUT", std::nullopt);
    env_.set("FAKE_NVIDIA_SMI_LOG", std::nullopt);
    env_.set("TUNEWICK_PYTHON", (dir_ / "python").string());
    env_.set("TUNEWICK_AUTO_CONFIG", std::nullopt);
    env_.set("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
  }

  // The script ignores its arguments: it adds a line to the log and its exit status alone says
  // whether the packages are there. Calling this again replaces the script, so a test can change
  // the answer after construction.
  void python_packages(bool present) {
    write_file(dir_ / "python",
               fmt::format("#!/bin/sh\necho run >> '{}'\nexit {}\n", (dir_ / "python.log").string(), present ? 0 : 1),
               true);
  }
  // The log is not cleared between passes, so a false answer is worth checking only before the
  // first pass that may start the interpreter.
  bool python_ran() const { return fs::exists(dir_ / "python.log"); }
  const fs::path& dir() const { return dir_.path(); }
  ScopedEnv& process_env() { return env_; }

  // Runs one pass with fresh input. Of the members, printed starts empty each time, resolved keeps
  // growing, and pending and carry_over stay as the previous pass left them.
  Result<PassLaunch> run(const std::string& options, const std::string& settings = "{}",
                         hardware::Hardware hardware = no_gpu(),
                         std::map<std::string, std::string, std::less<>> vars = {}) {
    PassInput in;
    in.options = LaunchOptions::from_json(json::parse(options).value()).value();
    in.settings = json::parse(settings).value();
    in.hardware = std::move(hardware);
    in.models = models;
    in.library = library;
    // The lambda owns the map, so lookups still work once the parameter has been moved from. A
    // name not in the map is reported as unset even if the process has it; tests that need the
    // real process environment go through process_env() instead. The transparent std::less<> lets
    // find() take the string_view directly.
    in.env = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    in.audiocpp.default_build = kBuild;
    // Records each request as folder, model and build before answering, so refused requests are
    // listed too. The name missing gives an error, and any other name X gives the server path
    // /srv/X.
    in.audiocpp.resolve = [this](const fs::path& folder, std::string_view model,
                                 std::string_view build) -> Result<AudioCppLaunch> {
      resolved.push_back(fmt::format("{} {} {}", folder.string(), model, build));
      if (model == "missing") return fail("Choose an installed audio.cpp model in MODELS/audio.cpp");
      return AudioCppLaunch{std::string(model), std::string(build), "/srv/" + std::string(model)};
    };
    in.catalogue = &catalogue();
    printed.clear();
    in.print = [this](const std::string& block) { printed += block + "\n"; };
    // The last two arguments are members because a failed pass returns no PassLaunch, yet what it
    // learned about a pending switch must still be readable.
    return configure(std::move(in), pending, carry_over);
  }

  fs::path models = dir_ / "models";
  fs::path library = dir_ / "library";
  std::string printed;
  std::vector<std::string> resolved;
  std::optional<settings::ModelSwitch> pending;
  CarryOver carry_over;
};

// An empty list gives an empty text, which is how the tables say that no arguments are expected.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : " ") + i;
  return out;
}

// The pairs keep their order, so the tables also pin the order in which variables are set.
std::string joined(const EnvironmentList& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) out += (out.empty() ? "" : " ") + name + "=" + value;
  return out;
}

// The name becomes part of the test name, so within one table it must be unique and made of
// letters, digits or underscores.
struct FlagCase {
  std::string name;
  std::string options;
  std::string saved = "";  // the settings' launch object; empty for none
  std::string outcome;     // the worker arguments, or the error
  std::string worker_env = "";
  std::string printed = "";  // the summary block; not checked when empty
  bool eight_gb = false;
};
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }
class Families : public ::testing::TestWithParam<FlagCase> {};

TEST_P(Families, AcceptOnlyTheirFlags) {
  const FlagCase& c = GetParam();
  Pass pass;
  // Adds the int4 language model that the EightGb row expects as its --target.
  write_file(pass.models / "lm-int4/config.json", "{}");
  // The saved choice is placed under launch: a row with {"model":"yue2"} gives the settings
  // {"launch":{"model":"yue2"}}.
  std::string settings = c.saved.empty() ? "{}" : R"({"launch":)" + c.saved + "}";
  auto launch = pass.run(c.options, settings, c.eight_gb ? nvidia8() : no_gpu());
  // The result decides how the outcome is read, and neither mix-up can pass: an unexpected refusal
  // does not match the arguments, and an unexpected launch does not match the error text.
  if (!launch) {
    EXPECT_EQ(launch.error().chain_text(), c.outcome);
    return;
  }
  // The models folder gets its path at run time, so rows write $M for it. Each turn replaces the
  // first one left, until none is found.
  auto place = [&](std::string text) {
    for (std::size_t at; (at = text.find("$M")) != std::string::npos;) text.replace(at, 2, pass.models.string());
    return text;
  };
  EXPECT_EQ(joined(launch->args), place(c.outcome));
  // This is checked for every accepted row, so a row that leaves worker_env out demands an empty
  // environment. The summary, in contrast, is compared only where a row gives one.
  EXPECT_EQ(joined(launch->env), c.worker_env);
  if (!c.printed.empty()) {
    EXPECT_EQ(pass.printed, c.printed);
  }
}

// The final newline comes from the print callback in run(), which adds one after each block.
const std::string kNoGpuSummary =
    "Launch configuration (auto): no supported GPU found; language model default, streamed\n";

// With 8 GiB and no flags the pass picks the int4 model and several memory savings. On the same
// card, giving bits stops that choice, and only the loop depth is left in the environment. An
// empty argument list does not mean the flags were dropped: a loop-depth of 3 shows up in the
// environment instead. Custom commands push aside a saved family, whereas a family named by a flag
// beside them is refused, as the Yue2Commands row shows.
INSTANTIATE_TEST_SUITE_P(
    Brevix, Families,
    ::testing::Values(
        FlagCase{"WithoutAGpuNothingIsChosen", "{}", "", "", "TUNEWICK_LOOP_DEPTH=2", kNoGpuSummary},
        FlagCase{"EightGb", "{}", "",
                 "--target $M/lm-int4 --kv-cache-memory-bytes 536870912 --gpu-memory-utilization 0.3",
                 "TUNEWICK_LOW_VRAM=1 TUNEWICK_SPLIT_VOCAB=1 TUNEWICK_DECODER_HALF=1 TUNEWICK_AUDIO_VRAM_GIB=3.5 "
                 "TUNEWICK_LOOP_DEPTH=2",
                 "Launch configuration (auto): NVIDIA GeForce RTX 3070, 8.0 GiB; language model int4, streamed, "
                 "low_vram, split_vocab, decoder_half\n"
                 "  This configuration was run on a larger GPU with part of its memory occupied.\n",
                 true},
        FlagCase{"BitsFixTheBackEnds", R"({"bits":"4","staged":"true"})", "", "", "TUNEWICK_LOOP_DEPTH=2",
                 "Launch configuration (auto): NVIDIA GeForce RTX 3070, 8.0 GiB; language model default, streamed\n",
                 true},
        FlagCase{"BrevixTakesEveryFlag", R"({"target":"/t","loop-depth":"3","lm-backend":"transformers"})", "", "",
                 "TUNEWICK_LOOP_DEPTH=3"},
        FlagCase{"CommandsIgnoreASavedFamily", R"({"commands":"/c.json"})", R"({"model":"yue2"})", "",
                 "TUNEWICK_LOOP_DEPTH=2"},
        FlagCase{"PrecisionIsForBrevix", R"({"model":"yue2","precision":"int8"})", "",
                 "LM precision only applies to Brevix"},
        FlagCase{"OrvaneOptionsNeedTheirModel", R"({"model":"yue2","orv-lm":"4B"})", "",
                 "Orvane options require --model orvane-1.5"}),
    [](const auto& info) { return info.param.name; });

// The backend is added to the worker arguments only when the options do not already hold it, so
// naming pytorch leaves just --orv10. Neither family gets a loop depth in its environment. Asking
// for MLX has its own message, even where it arrives as an lm-backend.
INSTANTIATE_TEST_SUITE_P(
    Orvane10AndYue2, Families,
    ::testing::Values(
        FlagCase{"Orvane10", R"({"model":"orvane-1.0"})", "", "--orv10 --backend pytorch", "",
                 "Orvane 1.0 · UMT5 + DiT + TonarchAE\n"},
        FlagCase{"Orvane10FromTheSavedChoice", "{}", R"({"model":"orvane-1.0"})", "--orv10 --backend pytorch"},
        FlagCase{"Orvane10WithItsBackend", R"({"model":"orvane-1.0","backend":"pytorch"})", "", "--orv10"},
        FlagCase{"Orvane10Bits", R"({"model":"orvane-1.0","bits":"8"})", "", kIncompatible},
        FlagCase{"Orvane10Staged", R"({"model":"orvane-1.0","staged":"true"})", "", kIncompatible},
        FlagCase{"Orvane10LmBackend", R"({"model":"orvane-1.0","lm-backend":"transformers"})", "", kIncompatible},
        FlagCase{"Orvane10LmDevice", R"({"model":"orvane-1.0","lm-device":"cuda"})", "", kIncompatible},
        FlagCase{"Orvane10Cpp", R"({"model":"orvane-1.0","backend":"cpp"})", "", kIncompatible},
        FlagCase{"Orvane10LoopDepth", R"({"model":"orvane-1.0","loop-depth":"2"})", "", kIncompatible},
        FlagCase{"Orvane10Commands", R"({"model":"orvane-1.0","commands":"/c.json"})", "", kIncompatible},
        FlagCase{"Orvane10VllmBudget", R"({"model":"orvane-1.0","gpu-memory-utilization":"0.5"})", "", kIncompatible},
        FlagCase{"Yue2", R"({"model":"yue2"})", "", "--yue2 --backend pytorch", "", "YuE2 · AR + NAR + VAE\n"},
        FlagCase{"Yue2AudioDevice", R"({"model":"yue2","audio-device":"cuda:1"})", "", "--yue2 --backend pytorch"},
        FlagCase{"Yue2Commands", R"({"model":"yue2","commands":"/c.json"})", "",
                 "Custom worker commands cannot select YuE2"},
        FlagCase{"Yue2Mlx", R"({"model":"yue2","backend":"mlx"})", "",
                 "MLX needs Apple silicon, the mlx extra and no PyTorch device override"},
        FlagCase{"Orvane10MlxLm", R"({"model":"orvane-1.0","lm-backend":"mlx"})", "",
                 "MLX needs Apple silicon, the mlx extra and no PyTorch device override"}),
    [](const auto& info) { return info.param.name; });

// An orv- flag without a model flag is enough to select this family, and parts not named become
// 4B, xl-sft and official. The language model backend decides which flags fit: the cache budget is
// refused on the default one and accepted with vllm, while staged is accepted on the default one
// and refused with vllm. Accepted backend flags are not repeated in the worker arguments.
INSTANTIATE_TEST_SUITE_P(
    Orvane15, Families,
    ::testing::Values(
        FlagCase{"SizeDitAndVaeAndThePytorchAudio", R"({"orv-lm":"0.6B","orv-dit":"turbo","orv-vae":"velkvae"})", "",
                 "--orv-lm 0.6B --orv-dit turbo --orv-vae velkvae --backend pytorch", "",
                 "Orvane 1.5 · 0.6B LM · turbo DiT\n"},
        FlagCase{"SavedSelection", "{}", R"({"model":"orvane-1.5","orv_lm":"0.6B","orv_dit":"sft"})",
                 "--orv-lm 0.6B --orv-dit sft --orv-vae official --backend pytorch"},
        FlagCase{"TransformersAndPytorchAccepted",
                 R"({"model":"orvane-1.5","backend":"pytorch","lm-backend":"transformers","lm-device":"cpu"})", "",
                 "--orv-lm 4B --orv-dit xl-sft --orv-vae official"},
        FlagCase{"StagedOnTransformers", R"({"model":"orvane-1.5","staged":"true"})", "",
                 "--orv-lm 4B --orv-dit xl-sft --orv-vae official --backend pytorch"},
        FlagCase{"KvCacheRefusedWithoutVllm", R"({"model":"orvane-1.5","kv-cache-memory-bytes":"1073741824"})", "",
                 kIncompatible},
        FlagCase{"OtherLmBackendRefused", R"({"model":"orvane-1.5","lm-backend":"nanovllm"})", "", kIncompatible},
        FlagCase{"DrafterRefused", R"({"model":"orvane-1.5","drafter":"/d"})", "", kIncompatible},
        FlagCase{"VllmTakesItsBudgets",
                 R"({"model":"orvane-1.5","lm-backend":"vllm","kv-cache-memory-bytes":"1073741824",)"
                 R"("gpu-memory-utilization":"0.4"})",
                 "", "--orv-lm 4B --orv-dit xl-sft --orv-vae official --backend pytorch"},
        FlagCase{"VllmRefusesStaged", R"({"model":"orvane-1.5","lm-backend":"vllm","staged":"true"})", "",
                 kIncompatible},
        FlagCase{"BitsRefused", R"({"model":"orvane-1.5","lm-backend":"vllm","bits":"8"})", "", kIncompatible},
        FlagCase{"UnknownDit", R"({"model":"orvane-1.5","orv-dit":"xl"})", "", "Unknown Orvane DiT"}),
    [](const auto& info) { return info.param.name; });

// A saved build belongs to its saved recipe. With Y saved at fedcba987654 and no flags, both are
// used; when a flag names X, the build falls back to the default 0123456789ab. Native flags are
// refused whether the recipe comes from a flag or from the settings, and a model flag such as
// brevix is the way out. Folder flags may stand beside a recipe.
INSTANTIATE_TEST_SUITE_P(
    AudioCpp, Families,
    ::testing::Values(
        FlagCase{"RecipeWithFolders", R"({"audiocpp":"X","out":"/o","models":"/m","fixed-window":"true"})", "",
                 "--audiocpp X", "TUNEWICK_AUDIOCPP_SERVER=/srv/X TUNEWICK_AUDIOCPP_VERSION=0123456789ab",
                 "audio.cpp · \"X\" · \"0123456789ab\"\n"},
        FlagCase{"NativeFlagsRefused", R"({"audiocpp":"X","bits":"4"})", "",
                 "Use --model brevix to override a saved audio.cpp backend with native options"},
        FlagCase{"SavedRecipeRefusesNativeFlags", R"({"staged":"true"})", R"({"model":"audiocpp","audiocpp":"Y"})",
                 "Use --model brevix to override a saved audio.cpp backend with native options"},
        FlagCase{"SavedRecipeAndBuild", "{}", R"({"model":"audiocpp","audiocpp":"Y","audiocpp_version":"fedcba987654"})",
                 "--audiocpp Y", "TUNEWICK_AUDIOCPP_SERVER=/srv/Y TUNEWICK_AUDIOCPP_VERSION=fedcba987654"},
        FlagCase{"AGivenRecipeIgnoresTheSavedBuild", R"({"audiocpp":"X"})",
                 R"({"model":"audiocpp","audiocpp":"Y","audiocpp_version":"fedcba987654"})", "--audiocpp X",
                 "TUNEWICK_AUDIOCPP_SERVER=/srv/X TUNEWICK_AUDIOCPP_VERSION=0123456789ab"},
        FlagCase{"NoRecipe", "{}", R"({"model":"audiocpp"})", "Choose a local audio.cpp recipe"},
        FlagCase{"TheResolversRefusal", R"({"audiocpp":"missing"})", "",
                 "Choose an installed audio.cpp model in MODELS/audio.cpp"},
        FlagCase{"AModelFlagLeavesTheSavedRecipe", R"({"model":"brevix"})", R"({"model":"audiocpp","audiocpp":"Y"})",
                 "", "TUNEWICK_LOOP_DEPTH=2"}),
    [](const auto& info) { return info.param.name; });

TEST(Pass, MlxIsRefusedBeforeAnyEnvironmentIsPrepared) {
  Pass pass;
  auto launch = pass.run(R"({"model":"yue2","backend":"mlx"})");
  ASSERT_FALSE(launch);
  // This has to come before the second pass, which does start the interpreter and leaves its log
  // behind.
  EXPECT_FALSE(pass.python_ran());
  ASSERT_TRUE(pass.run(R"({"model":"yue2"})"));
  EXPECT_TRUE(pass.python_ran()) << "the check that did not run above is a real one";
}

TEST(Pass, MissingFamiliesNameTheirSetup) {
  Pass pass;
  const std::string m = pass.models.string();
  // The removals add up on the same Pass, so each later step runs with the earlier families gone
  // as well. Every step therefore asks for the family that has just lost a folder.
  fs::remove_all(pass.models / "orv10");
  EXPECT_EQ(pass.run(R"({"model":"orvane-1.0"})").error().chain_text(),
            "Prepare Orvane 1.0 with tunewick setup --model orvane-1.0 --models \"" + m + "\"");
  fs::remove_all(pass.models / "yue2/vae");
  EXPECT_EQ(pass.run(R"({"model":"yue2"})").error().chain_text(),
            "Install YuE2 first with tunewick setup --model yue2 --models \"" + m + "\"");
  // Losing one DiT folder is enough for the refusal. The suggested command spells out the whole
  // selection, with 4B and official filled in although only the DiT was given.
  fs::remove_all(pass.models / "orv15/orvane-v15-sft");
  EXPECT_EQ(pass.run(R"({"orv-dit":"sft"})").error().chain_text(),
            "Prepare Orvane 1.5 with tunewick setup --model orvane-1.5 --orv-lm 4B --orv-dit sft --orv-vae official "
            "--models \"" + m + "\"");
  // A family that is not installed is an error only when it is selected; otherwise the record just
  // reports it as not ready.
  auto brevix = pass.run("{}");
  ASSERT_TRUE(brevix) << "the product's own model needs none of them";
  EXPECT_EQ(brevix->record["orv10_ready"], json::Value(false));
  EXPECT_EQ(brevix->record["yue2_ready"], json::Value(false));
}

TEST(Pass, AnEnvironmentWithoutItsPackagesEndsThePass) {
  Pass pass;
  // Replaces the script with one that exits with 1, as an interpreter would when an import fails.
  // The error then names that interpreter by its path.
  pass.python_packages(false);
  auto launch = pass.run(R"({"model":"orvane-1.0"})");
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().chain_text(),
            "Missing orv10 dependencies in " + (pass.dir() / "python").string() +
                ". Install the matching extras in your environment or use the managed runtime.");
}

TEST(Pass, Orvane15RecordAndOptions) {
  Pass pass;
  auto launch = pass.run(R"({"orv-lm":"0.6B","orv-dit":"turbo","staged":"true"})");
  ASSERT_TRUE(launch) << launch.error().chain_text();
  EXPECT_EQ(launch->kind, runtime::Profile::orv15);
  EXPECT_EQ(launch->family, ModelFamily::orv15);
  EXPECT_TRUE(launch->staged) << "--staged on the Transformers runtime";
  // The three keys are erased from a copy, so the rest can be compared as one text, including the
  // order of its keys.
  json::Value record = launch->record;
  for (const char* key : {"hardware", "recommended", "saved"}) record.erase(key);
  // The VAE was not given, so official here is the filled-in default. The loop depth is recorded
  // with its source even though this family does not pass it on to the worker.
  EXPECT_EQ(record.dump(),
            R"({"mode":"auto","applied":{"staged":true,"backend":"pytorch"},"notes":[],"model":"orvane-1.5",)"
            R"("orv_lm":"0.6B","orv_dit":"turbo","orv_vae":"official","model_source":"cli","orv10_ready":true,)"
            R"("yue2_ready":true,"loop_depth":2,"loop_depth_source":"default"})");
  // Given options keep their place at the front and filled-in ones follow, but staged moves to the
  // end with fixed-window. The models path is compared in canonical form because the temporary
  // folder may lie behind a symbolic link; the library folder does not exist here, so its path is
  // compared as it is. Doubled braces are literal ones for fmt.
  EXPECT_EQ(launch->options.to_json().dump(),
            fmt::format(R"({{"orv-lm":"0.6B","orv-dit":"turbo","model":"orvane-1.5","orv-vae":"official",)"
                        R"("loop-depth":"2","models":"{}","out":"{}","staged":"true","fixed-window":"true"}})",
                        fs::canonical(pass.models).string(), pass.library.string()));
  // Each folder of the selection is leased once, the shared one included:
  // the 0.6B model and orv15, which holds the text encoder, VAE and DiT.
  EXPECT_EQ(launch->leases.size(), 2u);
}

TEST(Pass, Orvane15StagesWhenTheDecisionSavesMemory) {
  Pass pass;
  // No staged flag is given: the small card alone leads to staging.
  auto eight = pass.run(R"({"model":"orvane-1.5"})", "{}", nvidia8());
  ASSERT_TRUE(eight);
  EXPECT_TRUE(eight->staged);
  EXPECT_EQ(eight->record["applied"].dump(), R"({"staged":true,"backend":"pytorch"})");
  EXPECT_TRUE(eight->env.empty()) << "not even the loop depth";
  auto vllm = pass.run(R"({"model":"orvane-1.5","lm-backend":"vllm"})", "{}", nvidia8());
  ASSERT_TRUE(vllm);
  EXPECT_FALSE(vllm->staged) << "the vLLM runtime always streams";
  // The options state the refusal to stage as the text false rather than leaving the key out.
  EXPECT_EQ(vllm->options.to_json()["staged"], json::Value("false"));
}

TEST(Pass, ALargeCardSwitchesOrvane15ToVllm) {
  Pass pass;
  // The pass itself is told of no GPU, as run() defaults to no_gpu(). The environment kind is
  // chosen from what nvidia-smi prints, so this line, with its 24576 MiB, is what brings the card
  // in.
  write_file(pass.dir() / "smi.txt", "0, NVIDIA GeForce RTX 4090, 24576, 24576, 550.54, GPU-a1b2c3d4-e5f6-4711-8899-aabbccddeeff\n");
  pass.process_env().set("FAKE_NVIDIA_SMI_OUTPUT", (pass.dir() / "smi.txt").string());
  // A value set on the machine running the tests could hide the card or change its size, so both
  // variables are cleared.
  pass.process_env().set("CUDA_VISIBLE_DEVICES", std::nullopt);
  pass.process_env().set("TUNEWICK_SIMULATE_VRAM_GIB", std::nullopt);
  auto launch = pass.run(R"({"model":"orvane-1.5","orv-vae":"velkvae"})");
  ASSERT_TRUE(launch) << launch.error().chain_text();
  EXPECT_EQ(launch->kind, runtime::Profile::orv15_vllm);
  EXPECT_EQ(joined(launch->args), "--orv-lm 4B --orv-dit xl-sft --orv-vae velkvae --backend pytorch --lm-backend vllm");
  EXPECT_EQ(joined(launch->env), "");
  // The card is still reported, so the different result comes from this setting alone.
  pass.process_env().set("TUNEWICK_AUTO_CONFIG", "0");
  auto off = pass.run(R"({"model":"orvane-1.5","orv-vae":"velkvae"})");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->kind, runtime::Profile::orv15);
}

TEST(Pass, AudioCppRecordAndOptions) {
  Pass pass;
  auto launch = pass.run(R"({"audiocpp":"X","audiocpp-version":"abcdefabcdef","out":"rel"})");
  ASSERT_TRUE(launch) << launch.error().chain_text();
  // The list must match exactly: one request for the whole pass, with the build from the flag and
  // not the default.
  EXPECT_EQ(pass.resolved, (std::vector<std::string>{pass.models.string() + " X abcdefabcdef"}));
  EXPECT_TRUE(launch->audiocpp);
  EXPECT_EQ(launch->kind, runtime::Profile::audiocpp);
  EXPECT_EQ(launch->record["applied"].dump(), R"({"backend":"audiocpp"})");
  EXPECT_EQ(launch->record["model"], json::Value("audiocpp"));
  EXPECT_EQ(launch->record["audiocpp_version"], json::Value("abcdefabcdef"));
  EXPECT_EQ(launch->record["model_source"], json::Value("cli"));
  EXPECT_EQ(launch->options.to_json()["model"], json::Value("audiocpp"));
  EXPECT_FALSE(launch->staged);
}

// An outcome holds the full argument text, so a row that also selects a family must list that
// family's arguments before the LoRA ones.
struct LoraCase {
  std::string name;
  std::string options;
  std::string saved;
  std::string outcome;  // the LoRA part of the worker arguments, or the error
  // The strength expected in the completed options; empty means that the key must be absent.
  std::string scale = "";
};
void PrintTo(const LoraCase& c, std::ostream* os) { *os << c.name; }
class Lora : public ::testing::TestWithParam<LoraCase> {};

TEST_P(Lora, FromTheFlagsOrTheSavedChoice) {
  const LoraCase& c = GetParam();
  Pass pass;
  auto launch = pass.run(c.options, R"({"launch":)" + c.saved + "}");
  if (!launch) {
    EXPECT_EQ(launch.error().chain_text(), c.outcome);
    return;
  }
  EXPECT_EQ(joined(launch->args), c.outcome);
  // Looking up an absent key gives a null value, whose dump is null without quotes, while a
  // present strength is a text and dumps with them.
  EXPECT_EQ(launch->options.to_json()["lora-scale"].dump(), c.scale.empty() ? "null" : "\"" + c.scale + "\"");
}

// A saved adapter without a usable strength gets 1, and the text "2" is not usable because only a
// number counts. The flag form has no such default: an adapter without a strength is refused. A
// saved 0.50 is passed on in its shortest form, 0.5. Naming a model by flag drops the saved
// adapter entirely.
INSTANTIATE_TEST_SUITE_P(
    Table, Lora,
    ::testing::Values(
        LoraCase{"SavedWithoutStrength", "{}", R"({"lora":"/a.safetensors"})", "--lora /a.safetensors --lora-scale 1",
                 "1"},
        LoraCase{"SavedStrengthShortest", "{}", R"({"lora":"/a","lora_scale":0.50})", "--lora /a --lora-scale 0.5",
                 "0.5"},
        LoraCase{"SavedStrengthNotANumber", "{}", R"({"lora":"/a","lora_scale":"2"})", "--lora /a --lora-scale 1",
                 "1"},
        LoraCase{"AModelFlagDropsTheSavedOne", R"({"model":"brevix"})", R"({"lora":"/a"})", ""},
        LoraCase{"TheFlagWins", R"({"lora":"/b","lora-scale":"1.5"})", R"({"lora":"/a"})",
                 "--lora /b --lora-scale 1.5", "1.5"},
        LoraCase{"NoStrength", R"({"lora":"x"})", "{}", "Missing LoRA strength"},
        LoraCase{"WithAFamily", R"({"model":"orvane-1.0","lora":"/b","lora-scale":"2"})", "{}",
                 "--orv10 --backend pytorch --lora /b --lora-scale 2", "2"}),
    [](const auto& info) { return info.param.name; });

TEST(Pass, LoopDepthAndItsSource) {
  Pass pass;
  // The sign is accepted and then dropped: +3 becomes 3 in the worker environment and in the
  // options alike.
  auto env = pass.run("{}", "{}", no_gpu(), {{"TUNEWICK_LOOP_DEPTH", "+3"}});
  ASSERT_TRUE(env);
  EXPECT_EQ(joined(env->env), "TUNEWICK_LOOP_DEPTH=3");
  EXPECT_EQ(env->record["loop_depth_source"], json::Value("env"));
  EXPECT_EQ(env->options.to_json()["loop-depth"], json::Value("3"));
  // All three sources are set to different values, flag 1, environment 2 and saved 3, so the
  // result shows that the flag wins.
  auto flag = pass.run(R"({"loop-depth":"1"})", R"({"launch":{"loop_depth":3}})", no_gpu(),
                       {{"TUNEWICK_LOOP_DEPTH", "2"}});
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->record["loop_depth"].dump() + " " + flag->record["loop_depth_source"].dump(), R"(1 "cli")");
  // A bad value stops the pass instead of falling back to the default, and the message names its
  // source. The saved 2.0 below is refused although its value is in range, so the saved form must
  // be a whole number in its spelling too.
  EXPECT_EQ(pass.run("{}", "{}", no_gpu(), {{"TUNEWICK_LOOP_DEPTH", "4"}}).error().chain_text(),
            "TUNEWICK_LOOP_DEPTH must be 1, 2 or 3");
  EXPECT_EQ(pass.run("{}", R"({"launch":{"loop_depth":2.0}})").error().chain_text(),
            "Saved loop_depth must be 1, 2 or 3");
}

TEST(Pass, TheRecordCarriesWhatThePassKnows) {
  Pass pass;
  // The precision int9 is not a known choice. The pass ignores it with a printed note and goes on,
  // and the record still shows the saved object as it was.
  const std::string settings = R"({"launch":{"mode":"manual","precision":"int9"},"models":"/m"})";
  auto launch = pass.run("{}", settings, nvidia8(), {{"TUNEWICK_SERVICE_LOG", "/logs/service.log"}});
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->record["saved"].dump(), R"({"mode":"manual","precision":"int9"})");
  EXPECT_EQ(launch->record["log"], json::Value("/logs/service.log"));
  // Keys about the model's origin appear only when there is something to say; here no flag or
  // saved choice names a model.
  EXPECT_FALSE(launch->record.contains("model_source"));
  EXPECT_FALSE(launch->record.contains("model_restored"));
  EXPECT_NE(pass.printed.find("\n  Ignoring the saved launch choice precision: "), std::string::npos) << pass.printed;
  EXPECT_EQ(pass.run("{}")->record["saved"], json::Value()) << "no saved launch";
}

TEST(Pass, ACarryOverReachesOneRecordOnly) {
  Pass pass;
  // Set once before two equal passes. The first moves it into its record and clears it, so the
  // second has nothing to report.
  pass.carry_over = {true, "LoRA adapter not found"};
  auto first = pass.run("{}");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->record["model_restored"], json::Value(true));
  EXPECT_EQ(first->record["lora_error"], json::Value("LoRA adapter not found"));
  auto second = pass.run("{}");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->record.contains("model_restored"));
  EXPECT_FALSE(second->record.contains("lora_error"));
}

TEST(Pass, APendingSwitchIsKeptOnlyWithoutModelFlags) {
  Pass pass;
  json::Value settings = json::parse(R"({"models":"/m","launch":{"model":"yue2"}})").value();
  json::Value stored = json::Value::object();
  stored.set("previous", json::parse(R"({"models":"/m","audio":null,"launch":null})").value());
  // The selection is taken before pending_model is added, and so describes the same settings that
  // the pass will read.
  stored.set("requested", settings::ModelSwitch::selection(settings));
  settings.set("pending_model", stored);

  // With the chosen family gone, the pass fails only after the selection has been made, which is
  // the moment this test needs.
  fs::remove_all(pass.models / "yue2");
  auto failed = pass.run("{}", settings.dump());
  ASSERT_FALSE(failed) << "YuE2 is not installed";
  ASSERT_TRUE(pass.pending) << "a pass that fails after choosing the family still knows what to undo";
  EXPECT_EQ(pass.pending->requested, stored["requested"]);

  // Clears what the failed pass left, so that the checks below see only what the next passes put
  // there.
  pass.pending.reset();
  ASSERT_TRUE(pass.run(R"({"model":"orvane-1.0"})", settings.dump()));
  EXPECT_FALSE(pass.pending);
  // The family is still missing, so this pass fails like the first one, but an out flag alone is
  // enough for the switch not to be taken up.
  ASSERT_FALSE(pass.run(R"({"out":"/elsewhere"})", settings.dump()));
  EXPECT_FALSE(pass.pending);
}

TEST(Pass, TheOptionsEndWithStagedAndFixedWindow) {
  Pass pass;
  // The folder must exist, because fs::canonical() throws for a path that does not.
  fs::create_directories(pass.library);
  auto launch = pass.run(R"({"fixed-window":"true","staged":"true","bits":"8","models":"ignored"})", "{}", nvidia8());
  ASSERT_TRUE(launch);
  std::vector<std::string> keys;
  // A named value keeps the object alive while the loop walks through it.
  const json::Value options = launch->options.to_json();
  for (const auto& [key, value] : *options.as_object()) keys.push_back(key);
  // The first two keys keep their given order, and models keeps its place although its value is
  // replaced by the real folder. The keys staged and fixed-window were given first and still end
  // up last.
  EXPECT_EQ(keys, (std::vector<std::string>{"bits", "models", "loop-depth", "out", "staged", "fixed-window"}));
  EXPECT_EQ(options["models"], json::Value(fs::canonical(pass.models).string()));
  EXPECT_EQ(options["out"], json::Value(fs::canonical(pass.library).string()));
  EXPECT_EQ(options["staged"], json::Value("true"));
}

}  // namespace
}  // namespace tunewick::daemon::launch
