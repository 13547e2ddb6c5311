// The launch decision for hand-built machines and model folders, its
// summary line, and where the loop depth of a launch comes from.
#include "tunewick/daemon/launch.hpp"

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/tests/runtime_support.hpp"

namespace tunewick::daemon::launch {
namespace {

namespace fs = std::filesystem;
using hardware::Family;
using testing::TempDir;
using testing::write_file;

// Runs the launch logic against hand-written inputs and compares exact strings, so wording, key
// order and number format all count as behaviour here. One table feeds flag, environment and saved
// values to core_depth. The larger one builds a model folder in a temporary directory, calls
// decide with a described machine, saved choices, flags and a simulated environment, then checks
// the arguments, worker variables, staged flag and JSON record that come back. The last table
// turns such records into the one-line summary. Case tables hold "$M" where the models path
// belongs, because they are built before the temporary folder exists.
struct DepthCase {
  const char* name;
  // Tells a flag that was passed from one that was not, so value needs no reserved number for
  // "absent".
  bool given;
  // Counts only when given is true. The other rows leave it at 0, which is outside 1 to 3, so a
  // result taken from it by mistake would not match their expected text.
  unsigned value;
  // nullopt means the variable is not set and the search goes on; an empty string means it is set,
  // and is expected to be an error.
  std::optional<std::string_view> env;
  const char* saved;  // the saved launch object, JSON
  std::string expected;  // "<depth> <source>" or the error
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of DepthCase. Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }
// Carries no state of its own; TEST_P needs a class derived from TestWithParam to hand out the
// parameter.
class CoreDepthTable : public ::testing::TestWithParam<DepthCase> {};

// Success and failure share one expected string: a result is written as depth, space, source, such
// as "3 env", and an error as its full chain text. An extra layer of context around the error
// would therefore fail the row too.
TEST_P(CoreDepthTable, TakesTheFirstSourceThatIsSet) {
  const DepthCase& c = GetParam();
  // The parse result is dereferenced without a check, so saved has to be valid JSON in every row.
  // The text "null" is how a row says that nothing was saved.
  auto r = core_depth(c.given, c.value, c.env, *json::parse(c.saved));
  EXPECT_EQ(r ? std::to_string(r->depth) + " " + r->source : r.error().chain_text(), c.expected);
}

// The order is flag, environment, saved setting, then the default of 2. A source that is set but
// invalid stops the search: env_empty expects the environment error although the saved value 1
// would be usable. A saved 2.0 or null is an error as well, while an object without the key falls
// through to "2 default". "+1" is accepted but " 2" is not. The lambda gives the test name suffix,
// which must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CoreDepthTable,
    ::testing::Values(
        DepthCase{"flag_wins", true, 1, "3", R"({"loop_depth": 2})", "1 cli"},
        DepthCase{"env", false, 0, "3", R"({"loop_depth": 1})", "3 env"},
        DepthCase{"env_with_plus", false, 0, "+1", "null", "1 env"},
        DepthCase{"env_zero", false, 0, "0", "null", "TUNEWICK_LOOP_DEPTH must be 1, 2 or 3"},
        DepthCase{"env_four", false, 0, "4", "null", "TUNEWICK_LOOP_DEPTH must be 1, 2 or 3"},
        DepthCase{"env_negative", false, 0, "-1", "null", "TUNEWICK_LOOP_DEPTH must be 1, 2 or 3"},
        DepthCase{"env_spaces", false, 0, " 2", "null", "TUNEWICK_LOOP_DEPTH must be 1, 2 or 3"},
        DepthCase{"env_empty", false, 0, "", R"({"loop_depth": 1})", "TUNEWICK_LOOP_DEPTH must be 1, 2 or 3"},
        DepthCase{"env_word", false, 0, "two", "null", "TUNEWICK_LOOP_DEPTH must be 1, 2 or 3"},
        DepthCase{"settings", false, 0, std::nullopt, R"({"loop_depth": 1})", "1 settings"},
        DepthCase{"settings_float", false, 0, std::nullopt, R"({"loop_depth": 2.0})", "Saved loop_depth must be 1, 2 or 3"},
        DepthCase{"settings_null", false, 0, std::nullopt, R"({"loop_depth": null})", "Saved loop_depth must be 1, 2 or 3"},
        DepthCase{"settings_text", false, 0, std::nullopt, R"({"loop_depth": "2"})", "Saved loop_depth must be 1, 2 or 3"},
        DepthCase{"default", false, 0, std::nullopt, R"({"mode": "auto"})", "2 default"},
        DepthCase{"no_saved_launch", false, 0, std::nullopt, "null", "2 default"}),
    [](const auto& info) { return std::string(info.param.name); });


// --- the decision -------------------------------------------------------------------

constexpr std::uint64_t GiB = 1ull << 30;

// The defaults describe a card about which little is known: no family, no UUID, index 0. Cases
// that depend on the family or on pinning pass those values explicitly.
hardware::Gpu card(std::string vendor, std::string name, std::uint64_t total, Family family = Family::unknown,
                   std::optional<std::string> uuid = std::nullopt, std::uint32_t index = 0) {
  hardware::Gpu gpu;
  // Independent of the position in the machine's list. The two-card cases put the card with index
  // 1 first, so code that mixed up position and index would record the wrong gpu_index.
  gpu.index = index;
  gpu.vendor = std::move(vendor);
  gpu.name = std::move(name);
  gpu.family = family;
  gpu.total_bytes = total;
  gpu.uuid = std::move(uuid);
  return gpu;
}

// An empty list describes a machine without a GPU, for which recommended() answers "null". The
// operating system matters because the same AMD card gets a different plan on Linux and on
// Windows.
hardware::Hardware machine(std::vector<hardware::Gpu> gpus, std::string os = "linux") {
  hardware::Hardware hw;
  hw.os = std::move(os);
  hw.gpus = std::move(gpus);
  return hw;
}

// Takes a double so that sizes between whole GiB can be tested: 24.5 becomes 26306674688 bytes
// exactly. The card name is fixed, and recommended() builds its key from name and size, so calling
// this with a new size also needs a new entry there, for example "NVIDIA GeForce RTX 16.0 linux".
hardware::Hardware nvidia(double gib, Family family = Family::ampere) {
  return machine({card("nvidia", "NVIDIA GeForce RTX", static_cast<std::uint64_t>(gib * GiB), family)});
}

// Belongs to the smaller card at index 0 in the two-card cases. It must not turn up in
// CUDA_VISIBLE_DEVICES, since the larger card is the primary one.
const char* kUuid0 = "GPU-5b8a7d4e-0c33-4c1a-9f2b-1d2e3f405060";
const char* kUuid1 = "GPU-a1b2c3d4-e5f6-4711-8899-aabbccddeeff";
// Expected twice in a decision: inside the recommended plan and in the record's own notes. Both
// comparisons are exact, so the wording has to follow the planner's text to the letter.
const char* kEmulated = "This configuration was run on a larger GPU with part of its memory occupied.";
const char* kEstimate = "This configuration is an estimate; it has not been run on a GPU of this size.";

// Builds the lookup function that decide uses in place of the process environment, so variables
// set on the test machine cannot leak in through it. The map is moved into the lambda and lives as
// long as the function does. An absent name gives nullopt, which keeps "unset" apart from "set to
// an empty string".
Environment environment(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // std::less<> makes the map's lookup transparent, so a string_view can be searched for without
    // first building a std::string.
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    // Copies the value into the returned optional, so the caller does not hold a reference into
    // the captured map.
    return it->second;
  };
}

// The notes for an 8 GiB AMD card on Linux, in the order the planner gives them. The cache and
// memory share quoted in the third one agree with the plan's numbers: 536870912 bytes is 512 MiB,
// and the share is 0.3.
const std::vector<std::string> kRocmNotes8 = {
    "The language model runs in vLLM on the ROCm build, and the DiT and audio decoder on PyTorch; `tunewick setup` "
    "installs the ROCm vLLM wheel that docs/INSTALL.md names.",
    "vLLM scores the released bfloat16 checkpoint from MODELS/lm; a quantized compressed-tensors checkpoint can "
    "replace it with --target.",
    "The KV cache is limited to 512 MiB and vLLM's memory share to 0.3, because the audio models share the card.",
    "The C++ audio programs also render the DiT and the decoder, but much slower than PyTorch on the same card; pass "
    "--backend cpp only where PyTorch cannot run.",
    "This configuration is an estimate; it has not been run on an AMD GPU in vLLM."};
// Borrows element 3 of kRocmNotes8, the remark about the C++ audio programs. That list must stay
// defined above this one, because objects in one source file are initialised in order of
// definition, and it must keep that remark at index 3.
const std::vector<std::string> kRocmWindowsNotes8 = {
    "The language model runs on the captured-graph runtime from MODELS/lm and the DiT and audio decoder on PyTorch; "
    "no C++ build or GGUF conversion is needed.",
    "The language model is packed to 4 bits as it loads (W4A16); --bits 8 keeps a rounding closer to bfloat16 and 16 "
    "loads the released weights.",
    kRocmNotes8[3],
    "The language model decoded 500 music tokens in 8.7 s on an RX 9060 XT, against 12.9 s for llama.cpp at 4 bits; "
    "the memory switches here are estimates."};
// Used for the expected plans; apple_notes() further down spells out the same sentence for the
// decision's notes. A change of wording has to be made in both places.
const char* kAppleStaged =
    "On this chip the audio models render a window more slowly than it plays, so the song is written first and "
    "rendered afterwards.";
// Added to the plan of the M2 Pro, whose basis is "estimate". The M2 and M5 Max plans have the
// basis "measured" and go without it.
const char* kAppleEstimate = "This configuration is an estimate; it has not been run on this chip.";

// Goes through the JSON library rather than joining strings by hand, so quoting and escaping match
// what dump() produces for the real record. An empty list becomes "[]".
std::string notes_json(const std::vector<std::string>& notes) {
  json::Value list = json::Value::array();
  for (const std::string& n : notes) list.push_back(n);
  return list.dump();
}

// The recommended plan of each machine these cases use, written out from the
// tier tables rather than asked of the planner, keyed by the primary card's
// name, size in GiB and operating system.
std::string recommended(const hardware::Hardware& hw) {
  // A machine without a primary card is expected to have JSON null as its recommendation, and this
  // early return also protects the index into gpus below. The choice of primary card comes from
  // the program's own primary(), so these plans do not test that choice independently.
  const auto primary = hw.primary();
  if (!primary) return "null";
  const hardware::Gpu& gpu = hw.gpus[*primary];
  // The size is rounded to one decimal, so 24 GiB plus one byte still gives "24.0" and finds the
  // RTX 4090 entry. Two machines that differ by less than the rounding share an entry.
  const std::string key = fmt::format("{} {:.1f} {}", gpu.name, static_cast<double>(gpu.total_bytes) / GiB, hw.os);
  // The shared opening of the NVIDIA plans. It ends in a comma and leaves the object open, so each
  // entry has to continue with "tier" and close the brace itself.
  const std::string vllm = R"({"runtime":"vllm","supported":true,)";
  // The values are compared as text with dump(), so key order and number style matter: a whole
  // number of GiB is written 4 and not 4.0, and an unlimited audio budget is null. The MTT S80 has
  // an explicit "null" entry because it is a known card for which no plan is expected, which
  // differs from a key that is not in the map.
  const std::map<std::string, std::string> plans = {
      {"NVIDIA GeForce RTX 8.0 linux",
       vllm + R"("tier":"8 GB","precision":"int4","staged":false,"drafter":"yes","low_vram":true,)"
              R"("split_vocab":true,"decoder_half":true,"audio_vram_gib":3.5,"kv_cache_memory_bytes":536870912,)"
              R"("gpu_memory_utilization":0.3,"basis":"emulated","notes":)" + notes_json({kEmulated}) + "}"},
      {"NVIDIA GeForce RTX 12.0 linux",
       vllm + R"("tier":"12 GB","precision":"int8","staged":false,"drafter":"yes","low_vram":true,)"
              R"("split_vocab":false,"decoder_half":true,"audio_vram_gib":4,"kv_cache_memory_bytes":1073741824,)"
              R"("gpu_memory_utilization":0.4,"basis":"estimate","notes":)" + notes_json({kEstimate}) + "}"},
      {"NVIDIA GeForce RTX 24.5 linux",
       vllm + R"("tier":"24 GB","precision":"bf16","staged":false,"drafter":"yes","low_vram":false,)"
              R"("split_vocab":false,"decoder_half":true,"audio_vram_gib":null,"kv_cache_memory_bytes":4294967296,)"
              R"("gpu_memory_utilization":0.6,"basis":"estimate","notes":)" + notes_json({kEstimate}) + "}"},
      {"NVIDIA GeForce RTX 4090 24.0 linux",
       vllm + R"("tier":"24 GB","precision":"bf16","staged":false,"drafter":"yes","low_vram":false,)"
              R"("split_vocab":false,"decoder_half":true,"audio_vram_gib":null,"kv_cache_memory_bytes":4294967296,)"
              R"("gpu_memory_utilization":0.6,"basis":"estimate","notes":)" + notes_json({kEstimate}) + "}"},
      {"AMD Radeon RX 7600 8.0 linux",
       R"({"runtime":"rocm","supported":true,"tier":"ROCm","precision":"bf16","staged":false,"drafter":"untested",)"
       R"("low_vram":true,"split_vocab":false,"decoder_half":true,"audio_vram_gib":4,)"
       R"("kv_cache_memory_bytes":536870912,"gpu_memory_utilization":0.3,"basis":"estimate","notes":)" +
           notes_json(kRocmNotes8) + "}"},
      {"AMD Radeon RX 7600 8.0 windows",
       R"({"runtime":"rocm","supported":true,"tier":"ROCm","precision":"int4","staged":false,)"
       R"("drafter":"unprofitable","low_vram":true,"split_vocab":false,"decoder_half":true,"audio_vram_gib":4,)"
       R"("kv_cache_memory_bytes":0,"gpu_memory_utilization":0,"basis":"estimate","notes":)" +
           notes_json(kRocmWindowsNotes8) + "}"},
      {"Apple M2 16.0 linux",
       R"({"runtime":"mlx","supported":true,"tier":"Apple silicon","precision":"int4","staged":true,"drafter":"yes",)"
       R"("low_vram":false,"split_vocab":false,"decoder_half":false,"audio_vram_gib":null,"kv_cache_memory_bytes":0,)"
       R"("gpu_memory_utilization":0,"basis":"measured","notes":)" + notes_json({kAppleStaged}) + "}"},
      {"Apple M2 Pro 16.0 linux",
       R"({"runtime":"mlx","supported":true,"tier":"Apple silicon","precision":"int4","staged":true,"drafter":"yes",)"
       R"("low_vram":false,"split_vocab":false,"decoder_half":false,"audio_vram_gib":null,"kv_cache_memory_bytes":0,)"
       R"("gpu_memory_utilization":0,"basis":"estimate","notes":)" + notes_json({kAppleStaged, kAppleEstimate}) + "}"},
      {"Apple M5 Max 64.0 linux",
       R"({"runtime":"mlx","supported":true,"tier":"Apple Max and Ultra","precision":"int4","staged":false,)"
       R"("drafter":"yes","low_vram":false,"split_vocab":false,"decoder_half":false,"audio_vram_gib":null,)"
       R"("kv_cache_memory_bytes":0,"gpu_memory_utilization":0,"basis":"measured","notes":[]})"},
      {"MTT S80 16.0 linux", "null"},
  };
  auto it = plans.find(key);
  // An unlisted machine yields a sentence that cannot equal any JSON dump. The test then fails and
  // prints the key to add, instead of dereferencing the end iterator.
  return it == plans.end() ? "no expected plan for " + key : it->second;
}

// One machine, its folder and settings, and what decide must return for them. The rows use
// designated initialisers, which C++ requires in declaration order, so moving a field here breaks
// the tables that name it. The defaulted fields stand for "nothing saved, nothing installed, no
// variables, no flags".
struct DecideCase {
  std::string name;
  hardware::Hardware hardware;
  std::string saved = "null";                // the saved launch choices
  std::vector<std::string> installed = {};   // files under the models folder ("$M" in paths below)
  // What the user has already set. A variable listed here is expected to be missing from
  // worker_env, since the decision adds to the environment and does not restate it.
  std::map<std::string, std::string, std::less<>> env = {};
  // The target and music_drafter_target strings may contain "$M"; the test body replaces it before
  // calling decide.
  Flags flags = {};
  // The arguments joined by single spaces, in order. An empty string means that the decision adds
  // no arguments.
  std::string args;
  std::string worker_env;   // "NAME=value" joined by spaces
  std::string applied;      // compact JSON
  // The record's own notes, in order. They start with the plan's notes where a plan is applied,
  // followed by remarks about this particular launch.
  std::vector<std::string> notes = {};
  // Checked apart from applied because the two can differ: with explicit backends nothing is
  // applied and the record holds "{}", yet the staged flag still has to come through as true.
  bool staged = false;
};
// Prints the case name on failure; the default output for a struct of this size would bury the
// mismatch.
void PrintTo(const DecideCase& c, std::ostream* os) { *os << c.name; }
class Decide : public ::testing::TestWithParam<DecideCase> {};

// Puts the real models folder into a text from the tables, in every place it occurs. A drafter
// row, for example, has "$M" once after --target and once after --drafter.
std::string place(std::string text, const fs::path& models) {
  // The search starts again from the beginning after each replacement, so the loop ends only if
  // the models path does not itself contain "$M".
  for (std::size_t at; (at = text.find("$M")) != std::string::npos;) text.replace(at, 2, models.string());
  return text;
}

// Checks one decision from every side: arguments, worker variables, applied settings, notes,
// staged flag and the shape of the record. EXPECT is used throughout, so one run shows all the
// differences of a case rather than the first.
TEST_P(Decide, ArgumentsEnvironmentAndRecord) {
  const DecideCase& c = GetParam();
  TempDir dir;
  const fs::path models = dir / "models";
  // The folder exists even when a case installs nothing, so "no language model" is tested as an
  // empty folder and not as a missing one.
  fs::create_directories(models);
  // Presence is what the cases vary, so every file gets the same "{}" content, model.safetensors
  // included. Folders such as lm-int4 are not created here; write_file has to do that.
  for (const std::string& file : c.installed) write_file(models / file, "{}");
  // The parameter is const and shared, so the placeholders are replaced in a copy.
  Flags flags = c.flags;
  if (flags.target) flags.target = place(*flags.target, models);
  if (flags.music_drafter_target) flags.music_drafter_target = place(*flags.music_drafter_target, models);

  LaunchDecision d = decide(c.hardware, flags, *json::parse(c.saved), models, environment(c.env));
  std::string args, env;
  for (const std::string& a : d.args) args += (args.empty() ? "" : " ") + a;
  // Joined in the order the decision lists the variables, which makes that order part of the
  // expectation: the low-VRAM switch comes before the vocabulary split, the decoder and the audio
  // budget.
  for (const auto& [name, value] : d.env) env += (env.empty() ? "" : " ") + name + "=" + value;
  EXPECT_EQ(args, place(c.args, models));
  // Unlike the other expectations this one does not pass through place(), so "$M" in a worker_env
  // string would be compared literally.
  EXPECT_EQ(env, c.worker_env);
  // Comparing the dump rather than the value fixes the order of the keys and the form of the
  // numbers. A saved 2.50 must come out as 2.5, and 1.0 as 1.
  EXPECT_EQ(d.record["applied"].dump(), place(c.applied, models));
  std::vector<std::string> notes;
  for (const json::Value& n : *d.record["notes"].as_array()) notes.push_back(*n.as_string());
  std::vector<std::string> expected;
  for (const std::string& n : c.notes) expected.push_back(place(n, models));
  EXPECT_EQ(notes, expected);
  EXPECT_EQ(d.staged, c.staged);

  // Pins the record's five top-level keys and their order. They are present in every outcome,
  // including a launch where automatic configuration is off and applied is empty.
  std::vector<std::string> keys;
  for (const auto& [key, value] : *d.record.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"hardware", "recommended", "mode", "applied", "notes"}));
  EXPECT_EQ(d.record["hardware"], c.hardware.to_json());
  // The recommendation depends on the hardware alone. Saved choices, flags and a disabled
  // automatic mode change what is applied but must leave this part as it is.
  EXPECT_EQ(d.record["recommended"].dump(), recommended(c.hardware));
}

// Lets a table row set a few Flags fields inside its initialiser, where statements are not
// allowed; the callback changes a default-built object.
Flags with(std::function<void(Flags&)> change) {
  Flags f;
  change(f);
  return f;
}

// What an 8 GiB card gets when lm-int4 is installed and nothing overrides the plan. Rows in the
// later tables reuse it to say that an ignored choice left the plan untouched.
const std::string k8GbApplied =
    R"({"precision":"int4","target":"$M/lm-int4","staged":false,"kv_cache_memory_bytes":536870912,)"
    R"("gpu_memory_utilization":0.3,"low_vram":true,"split_vocab":true,"decoder_half":true,"audio_vram_gib":3.5})";
// The worker variables that go with k8GbApplied, in output order. A row in which the user sets one
// of them cannot use this constant.
const std::string k8GbEnv =
    "TUNEWICK_LOW_VRAM=1 TUNEWICK_SPLIT_VOCAB=1 TUNEWICK_DECODER_HALF=1 TUNEWICK_AUDIO_VRAM_GIB=3.5";
// Has no --target, because the full model in lm is loaded without naming it. The cache is 4 GiB,
// or 4294967296 bytes.
const std::string k24GbArgs = "--kv-cache-memory-bytes 4294967296 --gpu-memory-utilization 0.6";
// Records the target $M/lm although the arguments do not name it. There is no audio_vram_gib key
// because the plan's value is null, and a switch that is false appears here but not among the
// worker variables.
const std::string k24GbApplied =
    R"({"precision":"bf16","target":"$M/lm","staged":false,"kv_cache_memory_bytes":4294967296,)"
    R"("gpu_memory_utilization":0.6,"low_vram":false,"split_vocab":false,"decoder_half":true})";

// Covers plan against folder, flags and environment. On 12 GiB the plan wants int8; with only
// lm-int4 present it loads int4, adds a note and keeps the 12 GiB cache of 1073741824 bytes. A
// user's TUNEWICK_LOW_VRAM=0 is recorded as low_vram false and not repeated to the worker. Pinning
// needs a second card, no chosen device and no existing CUDA_VISIBLE_DEVICES. The pinned row
// places gpu_index in front of k24GbApplied, where substr(1) drops the opening brace.
INSTANTIATE_TEST_SUITE_P(
    Nvidia, Decide,
    ::testing::Values(
        DecideCase{.name = "EightGbLoadsItsInt4Folder",
                   .hardware = nvidia(8),
                   .installed = {"lm-int4/config.json", "lm/config.json"},
                   .args = "--target $M/lm-int4 --kv-cache-memory-bytes 536870912 --gpu-memory-utilization 0.3",
                   .worker_env = k8GbEnv,
                   .applied = k8GbApplied,
                   .notes = {kEmulated}},
        DecideCase{.name = "AutoConfigOffLeavesEverythingToTheWorker",
                   .hardware = nvidia(8),
                   .installed = {"lm-int4/config.json"},
                   .env = {{"TUNEWICK_AUTO_CONFIG", "0"}},
                   .args = "",
                   .worker_env = "",
                   .applied = "{}"},
        DecideCase{.name = "ModeOff",
                   .hardware = nvidia(8),
                   .saved = R"({"mode":"off","precision":"int8"})",
                   .args = "",
                   .worker_env = "",
                   .applied = "{}"},
        DecideCase{.name = "ExplicitBackendsSkipAndKeepTheStagedFlag",
                   .hardware = nvidia(8),
                   .flags = with([](Flags& f) { f.explicit_backends = f.staged = true; }),
                   .args = "",
                   .worker_env = "",
                   .applied = "{}",
                   .staged = true},
        DecideCase{.name = "TwentyFourGbWithOnlyTheFullModel",
                   .hardware = nvidia(24.5),
                   .installed = {"lm/config.json"},
                   .args = k24GbArgs,
                   .worker_env = "TUNEWICK_DECODER_HALF=1",
                   .applied = k24GbApplied,
                   .notes = {kEstimate}},
        DecideCase{.name = "AMissingFolderFallsBackWithANote",
                   .hardware = nvidia(12),
                   .installed = {"lm-int4/config.json"},
                   .args = "--target $M/lm-int4 --kv-cache-memory-bytes 1073741824 --gpu-memory-utilization 0.4",
                   .worker_env = "TUNEWICK_LOW_VRAM=1 TUNEWICK_DECODER_HALF=1 TUNEWICK_AUDIO_VRAM_GIB=4",
                   .applied = R"({"precision":"int4","target":"$M/lm-int4","staged":false,)"
                              R"("kv_cache_memory_bytes":1073741824,"gpu_memory_utilization":0.4,"low_vram":true,)"
                              R"("split_vocab":false,"decoder_half":true,"audio_vram_gib":4})",
                   .notes = {kEstimate, "int8 is not installed (lm-int8 is missing); loading int4 instead."}},
        DecideCase{.name = "NoLanguageModelIsANote",
                   .hardware = nvidia(24.5),
                   .args = k24GbArgs,
                   .worker_env = "TUNEWICK_DECODER_HALF=1",
                   .applied = R"({"staged":false,"kv_cache_memory_bytes":4294967296,"gpu_memory_utilization":0.6,)"
                              R"("low_vram":false,"split_vocab":false,"decoder_half":true})",
                   .notes = {kEstimate, "No language model found in $M."}},
        DecideCase{.name = "ThePrecisionFlagWins",
                   .hardware = nvidia(24.5),
                   .installed = {"lm/config.json", "lm-int8/config.json"},
                   .flags = with([](Flags& f) { f.precision = plan::Precision::int8; }),
                   .args = "--target $M/lm-int8 " + k24GbArgs,
                   .worker_env = "TUNEWICK_DECODER_HALF=1",
                   .applied = R"({"precision":"int8","target":"$M/lm-int8","staged":false,)"
                              R"("kv_cache_memory_bytes":4294967296,"gpu_memory_utilization":0.6,"low_vram":false,)"
                              R"("split_vocab":false,"decoder_half":true})",
                   .notes = {kEstimate}},
        DecideCase{.name = "AGivenTargetIsNotResolved",
                   .hardware = nvidia(24.5),
                   .flags = with([](Flags& f) {
                     // This folder is never created, and still no note about a missing model is
                     // expected: a target the user names is not looked up. Precision and target
                     // are therefore also absent from the applied record.
                     f.target = "$M/mine";
                     // The two "given" marks keep the cache size and memory share out of both
                     // arguments and record, which leaves the argument list empty. The staged flag
                     // replaces the plan's false, so the record and the decision both say true.
                     f.kv_cache_given = f.gpu_memory_given = f.staged = true;
                   }),
                   .args = "",
                   .worker_env = "TUNEWICK_DECODER_HALF=1",
                   .applied = R"({"staged":true,"low_vram":false,"split_vocab":false,"decoder_half":true})",
                   .notes = {kEstimate},
                   .staged = true},
        DecideCase{.name = "TheUsersVariablesAreKept",
                   .hardware = nvidia(8),
                   .installed = {"lm-int4/config.json"},
                   .env = {{"TUNEWICK_LOW_VRAM", "0"}, {"TUNEWICK_DECODER_HALF", "1"},
                           {"TUNEWICK_AUDIO_VRAM_GIB", "5"}},
                   .args = "--target $M/lm-int4 --kv-cache-memory-bytes 536870912 --gpu-memory-utilization 0.3",
                   .worker_env = "TUNEWICK_SPLIT_VOCAB=1",
                   .applied = R"({"precision":"int4","target":"$M/lm-int4","staged":false,)"
                              R"("kv_cache_memory_bytes":536870912,"gpu_memory_utilization":0.3,"low_vram":false,)"
                              R"("split_vocab":true,"decoder_half":true})",
                   .notes = {kEmulated}},
        DecideCase{.name = "TwoCardsPinThePrimaryByUuid",
                   .hardware = machine({card("nvidia", "NVIDIA GeForce RTX 4090", 24 * GiB + 1, Family::ada, kUuid1, 1),
                                        card("nvidia", "NVIDIA GeForce RTX 4060", 8 * GiB, Family::ada, kUuid0, 0)}),
                   .installed = {"lm/config.json"},
                   .args = k24GbArgs,
                   .worker_env = std::string("CUDA_VISIBLE_DEVICES=") + kUuid1 + " TUNEWICK_DECODER_HALF=1",
                   .applied = R"({"gpu_index":1,)" + k24GbApplied.substr(1),
                   .notes = {kEstimate}},
        DecideCase{.name = "AChosenDeviceIsNotPinned",
                   .hardware = machine({card("nvidia", "NVIDIA GeForce RTX 4090", 24 * GiB + 1, Family::ada, kUuid1, 1),
                                        card("nvidia", "NVIDIA GeForce RTX 4060", 8 * GiB, Family::ada, kUuid0, 0)}),
                   .installed = {"lm/config.json"},
                   .flags = with([](Flags& f) { f.device_given = true; }),
                   .args = k24GbArgs,
                   .worker_env = "TUNEWICK_DECODER_HALF=1",
                   .applied = k24GbApplied,
                   .notes = {kEstimate}},
        DecideCase{.name = "AVisibleDeviceListIsNotReplaced",
                   .hardware = machine({card("nvidia", "NVIDIA GeForce RTX 4090", 24 * GiB + 1, Family::ada, kUuid1, 1),
                                        card("nvidia", "NVIDIA GeForce RTX 4060", 8 * GiB, Family::ada, kUuid0, 0)}),
                   .installed = {"lm/config.json"},
                   .env = {{"CUDA_VISIBLE_DEVICES", "0"}},
                   .args = k24GbArgs,
                   .worker_env = "TUNEWICK_DECODER_HALF=1",
                   .applied = k24GbApplied,
                   .notes = {kEstimate}},
        DecideCase{.name = "OneCardIsNotPinned",
                   .hardware = machine({card("nvidia", "NVIDIA GeForce RTX 4090", 24 * GiB + 1, Family::ada, kUuid1)}),
                   .installed = {"lm/config.json"},
                   .args = k24GbArgs,
                   .worker_env = "TUNEWICK_DECODER_HALF=1",
                   .applied = k24GbApplied,
                   .notes = {kEstimate}}),
    [](const auto& info) { return info.param.name; });

// With a drafter the 8 GiB plan's cache doubles from 536870912 to 1073741824 bytes, while the
// memory share stays at 0.3.
const std::string k8GbDrafted =
    "--target $M/lm-int4 --drafter $M/lm-int4/.tunewick/drafter --kv-cache-memory-bytes 1073741824 "
    "--gpu-memory-utilization 0.3";
// The same launch as k8GbApplied with two differences: a drafter key after staged, and the larger
// cache.
const std::string k8GbDraftedApplied =
    R"({"precision":"int4","target":"$M/lm-int4","staged":false,"drafter":"$M/lm-int4/.tunewick/drafter",)"
    R"("kv_cache_memory_bytes":1073741824,"gpu_memory_utilization":0.3,"low_vram":true,"split_vocab":true,)"
    R"("decoder_half":true,"audio_vram_gib":3.5})";
// A model together with a complete drafter cache. Both drafter files count: the row TheCacheIsGone
// leaves out model.safetensors, keeps the config, and expects the cache to be reported as missing.
const std::vector<std::string> kDrafterCache = {"lm-int4/config.json", "lm-int4/.tunewick/drafter/model.safetensors",
                                                "lm-int4/.tunewick/drafter/config.json"};
// Expected both when no drafter was ever prepared and when the prepared one belongs to another
// model folder. It appears when with_drafter is saved as true; a drafter that was not asked for
// gives no such note.
const char* kUnprepared =
    "with_drafter is true, but no drafter is prepared for this language model; `tunewick setup --with-drafter` "
    "prepares one.";

// Flags that say for which model folder a drafter was prepared. The default matches the folder the
// 8 GiB plan loads; a row passes another path to test a mismatch or a different spelling of the
// same path.
Flags drafted(std::string target = "$M/lm-int4") {
  Flags f;
  f.music_drafter_target = std::move(target);
  return f;
}

// Saved choices replace the plan only in the exact mode "manual": "Manual" behaves like auto, so
// its decoder_half is ignored. The environment still beats a saved choice, as with
// TUNEWICK_COMPILE=0, which is recorded as compile_audio false. An invalid choice is dropped with
// its reason and the plan's value stays, but a saved null counts as no choice and gets no note.
// Without a GPU, manual mode still applies the saved values but adds no cache arguments, while
// auto mode applies nothing.
INSTANTIATE_TEST_SUITE_P(
    Manual, Decide,
    ::testing::Values(
        DecideCase{.name = "ModeNamesActAsAuto",
                   .hardware = nvidia(8),
                   .saved = R"({"mode":"Manual","decoder_half":false})",
                   .installed = {"lm-int4/config.json"},
                   .args = "--target $M/lm-int4 --kv-cache-memory-bytes 536870912 --gpu-memory-utilization 0.3",
                   .worker_env = k8GbEnv,
                   .applied = k8GbApplied,
                   .notes = {kEmulated}},
        DecideCase{.name = "SavedDecoderHalfFalseIsPassedOn",
                   .hardware = nvidia(24.5),
                   .saved = R"({"mode":"manual","decoder_half":false})",
                   .installed = {"lm/config.json"},
                   .args = k24GbArgs,
                   .worker_env = "TUNEWICK_DECODER_HALF=0",
                   .applied = R"({"precision":"bf16","target":"$M/lm","staged":false,)"
                              R"("kv_cache_memory_bytes":4294967296,"gpu_memory_utilization":0.6,"low_vram":false,)"
                              R"("split_vocab":false,"decoder_half":false})",
                   .notes = {kEstimate}},
        DecideCase{.name = "TheUsersDecoderHalfWinsOverTheSavedChoice",
                   .hardware = nvidia(24.5),
                   .saved = R"({"mode":"manual","decoder_half":false})",
                   .installed = {"lm/config.json"},
                   .env = {{"TUNEWICK_DECODER_HALF", "1"}},
                   .args = k24GbArgs,
                   .worker_env = "",
                   .applied = k24GbApplied,
                   .notes = {kEstimate}},
        DecideCase{.name = "AnInvalidSavedChoiceIsIgnoredWithItsReason",
                   .hardware = nvidia(8),
                   .saved = R"({"mode":"manual","precision":"int9","staged":null,"low_vram":"yes"})",
                   .installed = {"lm-int4/config.json"},
                   .args = "--target $M/lm-int4 --kv-cache-memory-bytes 536870912 --gpu-memory-utilization 0.3",
                   .worker_env = k8GbEnv,
                   .applied = k8GbApplied,
                   .notes = {kEmulated,
                             "Ignoring the saved launch choice precision: Unknown precision \"int9\"; use one of "
                             "bf16, int8, int4, fp8, mxfp8",
                             "Ignoring the saved launch choice low_vram: Invalid value for low_vram"}},
        DecideCase{.name = "SavedChoicesReplaceThePlans",
                   .hardware = nvidia(8),
                   .saved = R"({"mode":"manual","precision":"int8","staged":true,"split_vocab":false,)"
                            R"("audio_vram_gib":2.50,"gpu_memory_utilization":1.0,"kv_cache_memory_bytes":268435456,)"
                            R"("compile_audio":true})",
                   .installed = {"lm-int8/config.json"},
                   .args = "--target $M/lm-int8 --kv-cache-memory-bytes 268435456 --gpu-memory-utilization 1",
                   .worker_env = "TUNEWICK_LOW_VRAM=1 TUNEWICK_DECODER_HALF=1 TUNEWICK_AUDIO_VRAM_GIB=2.5 "
                                 "TUNEWICK_COMPILE=1",
                   .applied = R"({"precision":"int8","target":"$M/lm-int8","staged":true,)"
                              R"("kv_cache_memory_bytes":268435456,"gpu_memory_utilization":1,"low_vram":true,)"
                              R"("split_vocab":false,"decoder_half":true,"audio_vram_gib":2.5,"compile_audio":true})",
                   .notes = {kEmulated},
                   .staged = true},
        DecideCase{.name = "TheEnvironmentDecidesTheCompileSwitch",
                   .hardware = nvidia(24.5),
                   .saved = R"({"mode":"manual","compile_audio":true})",
                   .installed = {"lm/config.json"},
                   .env = {{"TUNEWICK_COMPILE", "0"}},
                   .args = k24GbArgs,
                   .worker_env = "TUNEWICK_DECODER_HALF=1",
                   .applied = k24GbApplied.substr(0, k24GbApplied.size() - 1) + R"(,"compile_audio":false})",
                   .notes = {kEstimate}},
        DecideCase{.name = "NoPlanInManualModeStillAppliesSavedChoices",
                   .hardware = machine({}),
                   .saved = R"({"mode":"manual","precision":"int8","low_vram":true,"audio_vram_gib":3})",
                   .installed = {"lm-int8/config.json"},
                   .args = "--target $M/lm-int8",
                   .worker_env = "TUNEWICK_LOW_VRAM=1 TUNEWICK_AUDIO_VRAM_GIB=3",
                   .applied = R"({"precision":"int8","target":"$M/lm-int8","staged":false,"low_vram":true,)"
                              R"("split_vocab":false,"decoder_half":false,"audio_vram_gib":3})"},
        DecideCase{.name = "NoPlanInAutoModeChoosesNothing",
                   .hardware = machine({}),
                   .saved = R"({"precision":"int8"})",
                   .args = "",
                   .worker_env = "",
                   .applied = "{}"}),
    [](const auto& info) { return info.param.name; });

// A drafter is used when its recorded model folder, after path normalisation, is the one being
// loaded and both of its files exist; "$M/lm-int4/../lm-int4/" therefore still matches. Using it
// raises the cache to 1 GiB unless the user saved a size, in which case 536870912 stays. In the
// remaining rows the model runs alone with the normal 8 GiB settings, and a note says why unless
// the user passed a drafter.
INSTANTIATE_TEST_SUITE_P(
    Drafter, Decide,
    ::testing::Values(
        DecideCase{.name = "APreparedDrafterRaisesTheCache",
                   .hardware = nvidia(8),
                   .installed = kDrafterCache,
                   .flags = drafted(),
                   .args = k8GbDrafted,
                   .worker_env = k8GbEnv,
                   .applied = k8GbDraftedApplied,
                   .notes = {kEmulated}},
        DecideCase{.name = "TheUsersOwnCacheIsKept",
                   .hardware = nvidia(8),
                   .saved = R"({"mode":"manual","kv_cache_memory_bytes":536870912})",
                   .installed = kDrafterCache,
                   .flags = drafted(),
                   .args = "--target $M/lm-int4 --drafter $M/lm-int4/.tunewick/drafter --kv-cache-memory-bytes "
                           "536870912 --gpu-memory-utilization 0.3",
                   .worker_env = k8GbEnv,
                   .applied = R"({"precision":"int4","target":"$M/lm-int4","staged":false,)"
                              R"("drafter":"$M/lm-int4/.tunewick/drafter","kv_cache_memory_bytes":536870912,)"
                              R"("gpu_memory_utilization":0.3,"low_vram":true,"split_vocab":true,)"
                              R"("decoder_half":true,"audio_vram_gib":3.5})",
                   .notes = {kEmulated}},
        DecideCase{.name = "ASavedPathMatchesAfterCanonicalisation",
                   .hardware = nvidia(8),
                   .installed = kDrafterCache,
                   .flags = drafted("$M/lm-int4/../lm-int4/"),
                   .args = k8GbDrafted,
                   .worker_env = k8GbEnv,
                   .applied = k8GbDraftedApplied,
                   .notes = {kEmulated}},
        DecideCase{.name = "SwitchedOff",
                   .hardware = nvidia(8),
                   .saved = R"({"mode":"manual","with_drafter":false})",
                   .installed = kDrafterCache,
                   .flags = drafted(),
                   .args = "--target $M/lm-int4 --kv-cache-memory-bytes 536870912 --gpu-memory-utilization 0.3",
                   .worker_env = k8GbEnv,
                   .applied = k8GbApplied,
                   .notes = {kEmulated,
                             "The prepared drafter is off (with_drafter: false); the language model decodes alone."}},
        DecideCase{.name = "AskedForButPreparedForAnotherModel",
                   .hardware = nvidia(8),
                   .saved = R"({"mode":"manual","with_drafter":true})",
                   .installed = kDrafterCache,
                   .flags = drafted("$M/lm-int8"),
                   .args = "--target $M/lm-int4 --kv-cache-memory-bytes 536870912 --gpu-memory-utilization 0.3",
                   .worker_env = k8GbEnv,
                   .applied = k8GbApplied,
                   .notes = {kEmulated, kUnprepared}},
        DecideCase{.name = "AskedForButNeverPrepared",
                   .hardware = nvidia(8),
                   .saved = R"({"mode":"manual","with_drafter":true})",
                   .installed = kDrafterCache,
                   .args = "--target $M/lm-int4 --kv-cache-memory-bytes 536870912 --gpu-memory-utilization 0.3",
                   .worker_env = k8GbEnv,
                   .applied = k8GbApplied,
                   .notes = {kEmulated, kUnprepared}},
        DecideCase{.name = "TheCacheIsGone",
                   .hardware = nvidia(8),
                   .installed = {"lm-int4/config.json", "lm-int4/.tunewick/drafter/config.json"},
                   .flags = drafted(),
                   .args = "--target $M/lm-int4 --kv-cache-memory-bytes 536870912 --gpu-memory-utilization 0.3",
                   .worker_env = k8GbEnv,
                   .applied = k8GbApplied,
                   .notes = {kEmulated, "The optional drafter cache is missing. Continuing with the language model "
                                        "alone."}},
        DecideCase{.name = "AGivenDrafterIsLeftAlone",
                   .hardware = nvidia(8),
                   .saved = R"({"mode":"manual","with_drafter":true})",
                   .installed = kDrafterCache,
                   .flags = with([](Flags& f) {
                     // The prepared drafter matches the loaded model here, so the outcome of this
                     // row comes from the next flag alone.
                     f.music_drafter_target = "$M/lm-int4";
                     // The user's own drafter argument takes this choice away from the decision:
                     // no --drafter is added, the cache is not raised, and the saved with_drafter
                     // brings no note.
                     f.drafter_given = true;
                   }),
                   .args = "--target $M/lm-int4 --kv-cache-memory-bytes 536870912 --gpu-memory-utilization 0.3",
                   .worker_env = k8GbEnv,
                   .applied = k8GbApplied,
                   .notes = {kEmulated}}),
    [](const auto& info) { return info.param.name; });

// The notes for an Apple chip that renders more slowly than it plays. Pass true for a chip whose
// plan is an estimate, such as the M2 Pro, and false for the measured M2. The M5 Max case uses
// neither, as its plan streams and has no notes.
std::vector<std::string> apple_notes(bool estimate) {
  std::vector<std::string> notes = {
      "On this chip the audio models render a window more slowly than it plays, so the song is written first and "
      "rendered afterwards."};
  if (estimate) notes.emplace_back("This configuration is an estimate; it has not been run on this chip.");
  return notes;
}

// Flags as left by an earlier choice of MLX width, in bits. The decision may still load another
// width if the saved one is not installed.
Flags mlx_saved(unsigned width) {
  Flags f;
  f.saved_mlx_width = width;
  return f;
}

// AMD and Moore Threads launches name their back ends, and Windows gets no cache arguments because
// its plan holds 0 there. Moore Threads has no plan: auto mode still names vLLM and PyTorch, while
// manual mode and TUNEWICK_AUTO_CONFIG=0 do not. On Apple the width follows the installed folder,
// so a saved 8 with only lm-mlx-4bit gives "--bits 4" and a note. Turning automatic configuration
// off keeps the width but drops staged, and a width given by the user leaves precision out of the
// record.
INSTANTIATE_TEST_SUITE_P(
    OtherPlatforms, Decide,
    ::testing::Values(
        DecideCase{.name = "RocmNamesTheBackEnds",
                   .hardware = machine({card("amd", "AMD Radeon RX 7600", 8 * GiB)}),
                   .installed = {"lm/config.json"},
                   .env = {{"TUNEWICK_SPLIT_VOCAB", "1"}},
                   .args = "--backend pytorch --lm-backend vllm --kv-cache-memory-bytes 536870912 "
                           "--gpu-memory-utilization 0.3",
                   .worker_env = "TUNEWICK_LOW_VRAM=1 TUNEWICK_AUDIO_VRAM_GIB=4",
                   .applied = R"({"language_model":"vllm","audio":"pytorch","staged":false,"precision":"bf16",)"
                              R"("target":"$M/lm","kv_cache_memory_bytes":536870912,"gpu_memory_utilization":0.3,)"
                              R"("low_vram":true,"split_vocab":true,"audio_vram_gib":4})",
                   .notes = kRocmNotes8},
        DecideCase{.name = "RocmOnWindowsRunsTheCapturedGraphRuntime",
                   .hardware = machine({card("amd", "AMD Radeon RX 7600", 8 * GiB)}, "windows"),
                   .installed = {"lm/config.json"},
                   .args = "--backend pytorch --lm-backend nanovllm",
                   .worker_env = "TUNEWICK_LOW_VRAM=1 TUNEWICK_AUDIO_VRAM_GIB=4",
                   .applied = R"({"language_model":"nanovllm","audio":"pytorch","staged":false,"low_vram":true,)"
                              R"("split_vocab":false,"audio_vram_gib":4})",
                   .notes = kRocmWindowsNotes8},
        DecideCase{.name = "MooreThreadsRunsVllmWithoutAPlan",
                   .hardware = machine({card("musa", "MTT S80", 16 * GiB)}),
                   .flags = with([](Flags& f) { f.staged = true; }),
                   .args = "--backend pytorch --lm-backend vllm",
                   .worker_env = "",
                   .applied = R"({"language_model":"vllm","audio":"pytorch","staged":true})",
                   .notes = {"No draft model in MODELS/drafter; the language model decodes alone."},
                   .staged = true},
        DecideCase{.name = "MooreThreadsTakesThePlainDrafter",
                   .hardware = machine({card("musa", "MTT S80", 16 * GiB)}),
                   .installed = {"drafter/model.safetensors", "drafter/config.json"},
                   .args = "--backend pytorch --lm-backend vllm --drafter $M/drafter",
                   .worker_env = "",
                   .applied = R"({"language_model":"vllm","audio":"pytorch","drafter":"$M/drafter","staged":false})"},
        DecideCase{.name = "MooreThreadsWithAutoConfigOff",
                   .hardware = machine({card("musa", "MTT S80", 16 * GiB)}),
                   .env = {{"TUNEWICK_AUTO_CONFIG", "0"}},
                   .args = "",
                   .worker_env = "",
                   .applied = "{}"},
        DecideCase{.name = "MooreThreadsInManualMode",
                   .hardware = machine({card("musa", "MTT S80", 16 * GiB)}),
                   .saved = R"({"mode":"manual","split_vocab":true})",
                   .args = "",
                   .worker_env = "TUNEWICK_SPLIT_VOCAB=1",
                   .applied = R"({"staged":false,"low_vram":false,"split_vocab":true,"decoder_half":false})"},
        DecideCase{.name = "AppleLoadsTheInstalledWidthWithANote",
                   .hardware = machine({card("apple", "Apple M2", 16 * GiB)}),
                   .installed = {"lm-mlx-4bit/config.json"},
                   .flags = mlx_saved(8),
                   .args = "--bits 4",
                   .worker_env = "",
                   .applied = R"({"precision":"int4","staged":true})",
                   .notes = {apple_notes(false)[0], "No 8-bit MLX weights in this folder. Loading 4-bit."},
                   .staged = true},
        DecideCase{.name = "AppleDefaultsToFourBitsQuietly",
                   .hardware = machine({card("apple", "Apple M2 Pro", 16 * GiB)}),
                   .installed = {"lm/config.json"},
                   .args = "",
                   .worker_env = "",
                   .applied = R"({"precision":"int4","staged":true})",
                   .notes = apple_notes(true),
                   .staged = true},
        DecideCase{.name = "AppleWithANamedFolderTrustsTheSavedWidth",
                   .hardware = machine({card("apple", "Apple M5 Max", 64 * GiB)}),
                   .flags = with([](Flags& f) {
                     // Recorded as precision bf16, just as widths 8 and 4 are recorded as int8 and
                     // int4 in the neighbouring rows.
                     f.saved_mlx_width = 16;
                     // With a folder named by the user the saved width is passed on without
                     // comparing it to the installed MLX folders, so the empty models folder
                     // brings neither a fallback nor a note.
                     f.target = "$M/elsewhere";
                   }),
                   .args = "--bits 16",
                   .worker_env = "",
                   .applied = R"({"precision":"bf16","staged":false})"},
        DecideCase{.name = "AppleWithAutoConfigOffStillPassesTheWidth",
                   .hardware = machine({card("apple", "Apple M2", 16 * GiB)}),
                   .saved = R"({"mode":"off"})",
                   .installed = {"lm-mlx-8bit/config.json"},
                   .args = "--bits 8",
                   .worker_env = "",
                   .applied = R"({"precision":"int8"})"},
        DecideCase{.name = "AppleWithBitsGiven",
                   .hardware = machine({card("apple", "Apple M2", 16 * GiB)}),
                   .installed = {"lm-mlx-8bit/config.json"},
                   .flags = with([](Flags& f) { f.bits_given = true; }),
                   .args = "",
                   .worker_env = "",
                   .applied = R"({"staged":true})",
                   .notes = apple_notes(false),
                   .staged = true}),
    [](const auto& info) { return info.param.name; });

// --- the summary line ----------------------------------------------------------------------

struct SummaryCase {
  // Becomes the suffix of the test name, so it has to be unique in the table and free of spaces
  // and punctuation.
  std::string name;
  // A launch record as JSON text. Rows leave out keys or give them the wrong type on purpose,
  // since summary must still produce a line from such a record.
  std::string record;
  std::string line;
};
// Shows the case name in failure output instead of the bytes of three strings.
void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }
class Summary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(Summary, OneLine) {
  auto record = json::parse(GetParam().record);
  // ASSERT rather than EXPECT, because the next line dereferences the parse result; a typing
  // mistake in a row stops here and prints its text.
  ASSERT_TRUE(record) << GetParam().record;
  EXPECT_EQ(summary(*record), GetParam().line);
}

// This size is 6 MiB short of 12 GiB, about 11.994, so the expected "12.0 GiB" shows that the
// summary rounds to one decimal and does not cut off.
const std::string k4070 =
    R"({"gpus":[{"vendor":"nvidia","name":"NVIDIA GeForce RTX 4070","total_bytes":12878610432}]})";

// Switches are printed in a fixed order whatever their order in the record, and false ones are
// left out. Naming a back end changes the sentence to "on vllm ... audio on ..." and drops the
// streamed or staged part. A missing or non-text mode reads as auto. An Intel card is passed over
// for the NVIDIA one behind it, whose size given as text counts as 0.0 GiB; a card without a name
// is treated as no supported GPU. With applied null the line names no mode at all.
INSTANTIATE_TEST_SUITE_P(
    Table, Summary,
    ::testing::Values(
        SummaryCase{"Switches", R"({"hardware":)" + k4070 + R"(,"mode":"auto","applied":{"precision":"int8",)"
                                R"("decoder_half":true,"split_vocab":false,"low_vram":true}})",
                    "Launch configuration (auto): NVIDIA GeForce RTX 4070, 12.0 GiB; language model int8, streamed, "
                    "low_vram, decoder_half"},
        SummaryCase{"NothingApplied", R"({"hardware":)" + k4070 + R"(,"mode":"off","applied":{}})",
                    "Launch configuration (off): NVIDIA GeForce RTX 4070, 12.0 GiB; language model default, streamed"},
        SummaryCase{"Rocm",
                    R"({"hardware":{"gpus":[{"vendor":"amd","name":"AMD Radeon RX 7900 XTX","total_bytes":25753026560}]},)"
                    R"("mode":"auto","applied":{"language_model":"vllm","audio":"pytorch","precision":"bf16"}})",
                    "Launch configuration (auto): AMD Radeon RX 7900 XTX, 24.0 GiB; language model on vllm at bf16, "
                    "audio on pytorch"},
        SummaryCase{"NamedBackEndsWithDrafter",
                    R"({"hardware":{"gpus":[{"vendor":"musa","name":"MTT S80","total_bytes":17179869184}]},"mode":7,)"
                    R"("applied":{"language_model":"vllm","drafter":"/m/drafter"}})",
                    "Launch configuration (auto): MTT S80, 16.0 GiB; language model on vllm, drafter /m/drafter, audio "
                    "on default"},
        SummaryCase{"AppliedNull", R"({"hardware":)" + k4070 + R"(,"mode":"auto","applied":null})",
                    "Launch configuration: NVIDIA GeForce RTX 4070, 12.0 GiB; nothing chosen automatically"},
        SummaryCase{"NoGpus", R"({"hardware":{"gpus":[]},"applied":{"staged":true}})",
                    "Launch configuration (auto): no supported GPU found; language model default, staged"},
        SummaryCase{"AKnownVendorFirst",
                    R"({"hardware":{"gpus":[{"vendor":"intel","name":"Arc","total_bytes":1},)"
                    R"({"vendor":"nvidia","name":"RTX","total_bytes":"8"}]},"mode":"manual","applied":{}})",
                    "Launch configuration (manual): RTX, 0.0 GiB; language model default, streamed"},
        SummaryCase{"ANamelessCard", R"({"hardware":{"gpus":[{"vendor":"nvidia","total_bytes":1}]},"applied":{}})",
                    "Launch configuration (auto): no supported GPU found; language model default, streamed"}),
    [](const auto& info) { return info.param.name; });

// Feeds a record made by decide into summary, where the table above uses hand-written ones, so a
// key that the two sides name differently would show up here. It stands outside the Decide table,
// whose recommended() has no entry for this card at 8 GiB.
TEST(Summary, OfAnEightGbDecision) {
  TempDir dir;
  // The temporary directory itself serves as the models folder here. With int4 as the one
  // installed precision, the plan's fp8 cannot be loaded.
  write_file(dir / "lm-int4/config.json", "{}");
  hardware::Hardware hw = machine({card("nvidia", "NVIDIA GeForce RTX 4060", 8 * GiB, Family::ada)});
  LaunchDecision d = decide(hw, Flags{}, json::Value(), dir.path(), environment({}));
  // The line has to name int4, the precision that will be loaded, and not the fp8 the plan
  // recommends: the summary reads the applied part of the record.
  EXPECT_EQ(summary(d.record), "Launch configuration (auto): NVIDIA GeForce RTX 4060, 8.0 GiB; language model int4, "
                               "streamed, low_vram, split_vocab, decoder_half")
      << "an 8 GB Ada card asks for fp8, which is not installed";
}

}  // namespace
}  // namespace tunewick::daemon::launch
