// Recommended launches for hand-built machines: NVIDIA memory tiers and
// families, AMD cards on Linux and Windows, Apple chips, and machines that
// get no plan.
#include "shared/plan.hpp"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tunewick::plan {
namespace {

using hardware::Family;

// Rounds to the nearest byte, so 5.5 becomes exactly 5905580032 and 5.51 becomes 5916317450. The
// tier tests depend on this precision, because some cases sit right on a limit and others just
// above or below it.
std::uint64_t gib(double n) { return static_cast<std::uint64_t>(std::llround(n * 1024 * 1024 * 1024)); }

// The fields that tell plans apart, in one line.
std::string shape(const Plan& p) {
  // The last placeholder has no space before it because " unsupported" brings its own. A supported
  // plan therefore ends right after its basis, as in "4 GB int4 staged estimate", with no trailing
  // blank to upset the comparisons.
  return fmt::format("{} {} {} {}{}", p.tier, p.precision.name(), p.staged ? "staged" : "streamed", name(p.basis),
                     p.supported ? "" : " unsupported");
}

// Expected word for word as a note wherever a row's shape says estimate. A plan whose basis is
// measured carries neither this sentence nor the next one.
const char* kEstimate = "This configuration is an estimate; it has not been run on a GPU of this size.";
const char* kEmulated = "This configuration was run on a larger GPU with part of its memory occupied.";

// One row of the NVIDIA table: the machine that goes in, then the plan expected for it.
struct NvidiaCase {
  std::string name;
  double vram;  // GiB
  Family family = Family::ampere;
  std::string os = "linux";
  // Empty when the free amount is unknown. The plan then has nothing to compare with the total and
  // makes no remark about other programs.
  std::optional<double> free;  // GiB
  std::string shape;
  // The complete list in the expected order, not a selection. An empty list means that the plan
  // must have no notes.
  std::vector<std::string> notes;
};
// GoogleTest finds this by argument-dependent lookup when it describes a parameter. Without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const NvidiaCase& c, std::ostream* os) { *os << c.name; }
class Nvidia : public ::testing::TestWithParam<NvidiaCase> {};

TEST_P(Nvidia, TierFamilyAndNotesInOrder) {
  const NvidiaCase& c = GetParam();
  // An absent free amount is passed on as absent rather than as zero, since zero would mean a card
  // that is completely full.
  Plan plan = nvidia_plan(c.os, gib(c.vram), c.free ? std::optional(gib(*c.free)) : std::nullopt, c.family);
  EXPECT_EQ(shape(plan), c.shape);
  // Compares whole vectors, so an extra, missing or reordered note fails the case as surely as a
  // changed word does.
  EXPECT_EQ(plan.notes, c.notes);
  EXPECT_EQ(plan.runtime, Runtime::vllm);
}

// Upper limits belong to the lower tier: 5.5 GiB is still "4 GB" and 5.51 is "6 GB"; 22 is "16 GB"
// and 22.01 is "24 GB". The support limit includes its own value, so 3.5 passes and 3.4 does not.
// For taken memory, 12 - 10 = 2 GiB gives no remark, while 12 - 9.9 = 2.1 does. A free amount of
// 13 on a 12 GiB card must not wrap around in unsigned arithmetic and look like a huge loss. Notes
// about precision or support come before the basis note, and the memory note comes after it.
INSTANTIATE_TEST_SUITE_P(
    Table, Nvidia,
    ::testing::Values(
        NvidiaCase{"FiveAndAHalfIsTheSmallestTier", 5.5, Family::ampere, "linux", {}, "4 GB int4 staged estimate",
                   {kEstimate}},
        NvidiaCase{"AboveFiveAndAHalf", 5.51, Family::ampere, "linux", {}, "6 GB int4 staged emulated", {kEmulated}},
        NvidiaCase{"EightAndAHalfEndsTheEightGbTier", 8.5, Family::ampere, "linux", {}, "8 GB int4 streamed emulated",
                   {kEmulated}},
        NvidiaCase{"TenGbIsMeasured", 10, Family::ampere, "linux", {}, "10 GB int8 streamed measured", {}},
        NvidiaCase{"TwelveGb", 12, Family::ada, "linux", {}, "12 GB int8 streamed estimate", {kEstimate}},
        NvidiaCase{"TwentyTwoEndsTheSixteenGbTier", 22, Family::ampere, "linux", {}, "16 GB int8 streamed estimate",
                   {kEstimate}},
        NvidiaCase{"AboveTwentyTwo", 22.01, Family::ampere, "linux", {}, "24 GB bf16 streamed estimate", {kEstimate}},
        NvidiaCase{"BelowTheSmallestNotesThatFirst",
                   3.4,
                   Family::turing,
                   "linux",
                   {},
                   "4 GB int4 staged estimate unsupported",
                   {"3.4 GiB of GPU memory is below the smallest configuration tried (3.5 GiB).", kEstimate}},
        NvidiaCase{"ThreeAndAHalfIsSupported", 3.5, Family::turing, "linux", {}, "4 GB int4 staged estimate",
                   {kEstimate}},
        NvidiaCase{"BlackwellEightGb",
                   8,
                   Family::blackwell,
                   "linux",
                   {},
                   "8 GB mxfp8 streamed estimate",
                   {"MXFP8 is chosen from the GPU's name; the installed runtime has to confirm it.", kEstimate}},
        NvidiaCase{"AdaEightGb",
                   8,
                   Family::ada,
                   "linux",
                   {},
                   "8 GB fp8 streamed estimate",
                   {"FP8 is chosen from the GPU's name; the installed runtime has to confirm it.", kEstimate}},
        NvidiaCase{"TuringEightGbOnWindows",
                   8,
                   Family::turing,
                   "windows",
                   {},
                   "8 GB int4 staged estimate",
                   {"Staged generation avoids a warm-up failure reported on Windows with an 8 GB Turing GPU (issue "
                    "#92).",
                    kEstimate}},
        NvidiaCase{"TuringEightGbOnLinuxKeepsTheRow", 8, Family::turing, "linux", {}, "8 GB int4 streamed emulated",
                   {kEmulated}},
        NvidiaCase{"BlackwellOutsideTheEightGbTier", 12, Family::blackwell, "linux", {},
                   "12 GB int8 streamed estimate", {kEstimate}},
        NvidiaCase{"TwoGibTakenIsNotRemarked", 12, Family::ampere, "linux", 10, "12 GB int8 streamed estimate",
                   {kEstimate}},
        NvidiaCase{"MoreThanTwoGibTaken",
                   12,
                   Family::ampere,
                   "linux",
                   9.9,
                   "12 GB int8 streamed estimate",
                   {kEstimate,
                    "Other programs hold 2.1 GiB of the GPU's memory; the configuration assumes most of it is free."}},
        NvidiaCase{"FreeAboveTotalIsNotAnAlarm", 12, Family::ampere, "linux", 13, "12 GB int8 streamed estimate",
                   {kEstimate}}),
    [](const auto& info) { return info.param.name; });

// Every tier's budgets, as the worker receives them.
struct BudgetCase {
  double vram;
  // Written as a raw string so that it can be read and compared exactly as the JSON text appears.
  std::string json;  // the plan without its notes
};
void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.vram << " GiB"; }
class Budgets : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(Budgets, SerialiseInTheirKeyOrder) {
  // Ampere gets the plain row of each tier. Ada or Blackwell would replace the 8 GB tier's int4
  // with fp8 or mxfp8 and no longer show the table's own values.
  json::Value plan = nvidia_plan("linux", gib(GetParam().vram), std::nullopt, Family::ampere).to_json();
  // Notes are checked in the other table. The assertion also proves that the key was there to
  // remove, so a plan that stopped writing its notes would fail here.
  ASSERT_TRUE(plan.erase("notes"));
  // Comparing text instead of values makes the key order and the spelling of numbers part of the
  // test: 0.3 must not turn into a longer fraction, and an unset audio budget must appear as null.
  EXPECT_EQ(plan.dump(), GetParam().json);
}

// KV cache sizes are in bytes and run from 536870912 (512 MiB) to 4294967296 (4 GiB). The last is
// 2^32, one more than an unsigned 32-bit integer can hold, so it also guards the width of the
// field. The audio budget is null from 16 GB upwards, where low_vram is off. The sizes are whole
// numbers because they become test names such as Gib4, and GoogleTest does not accept a dot in a
// name.
INSTANTIATE_TEST_SUITE_P(
    Tiers, Budgets,
    ::testing::Values(
        BudgetCase{4, R"({"runtime":"vllm","supported":true,"tier":"4 GB","precision":"int4","staged":true,"drafter":"untested","low_vram":true,"split_vocab":true,"decoder_half":true,"audio_vram_gib":3,"kv_cache_memory_bytes":536870912,"gpu_memory_utilization":0.5,"basis":"estimate"})"},
        BudgetCase{6, R"({"runtime":"vllm","supported":true,"tier":"6 GB","precision":"int4","staged":true,"drafter":"untested","low_vram":true,"split_vocab":true,"decoder_half":true,"audio_vram_gib":4,"kv_cache_memory_bytes":536870912,"gpu_memory_utilization":0.5,"basis":"emulated"})"},
        BudgetCase{8, R"({"runtime":"vllm","supported":true,"tier":"8 GB","precision":"int4","staged":false,"drafter":"yes","low_vram":true,"split_vocab":true,"decoder_half":true,"audio_vram_gib":3.5,"kv_cache_memory_bytes":536870912,"gpu_memory_utilization":0.3,"basis":"emulated"})"},
        BudgetCase{10, R"({"runtime":"vllm","supported":true,"tier":"10 GB","precision":"int8","staged":false,"drafter":"untested","low_vram":true,"split_vocab":true,"decoder_half":true,"audio_vram_gib":4,"kv_cache_memory_bytes":536870912,"gpu_memory_utilization":0.3,"basis":"measured"})"},
        BudgetCase{12, R"({"runtime":"vllm","supported":true,"tier":"12 GB","precision":"int8","staged":false,"drafter":"yes","low_vram":true,"split_vocab":false,"decoder_half":true,"audio_vram_gib":4,"kv_cache_memory_bytes":1073741824,"gpu_memory_utilization":0.4,"basis":"estimate"})"},
        BudgetCase{16, R"({"runtime":"vllm","supported":true,"tier":"16 GB","precision":"int8","staged":false,"drafter":"yes","low_vram":false,"split_vocab":false,"decoder_half":true,"audio_vram_gib":null,"kv_cache_memory_bytes":2147483648,"gpu_memory_utilization":0.5,"basis":"estimate"})"},
        BudgetCase{24, R"({"runtime":"vllm","supported":true,"tier":"24 GB","precision":"bf16","staged":false,"drafter":"yes","low_vram":false,"split_vocab":false,"decoder_half":true,"audio_vram_gib":null,"kv_cache_memory_bytes":4294967296,"gpu_memory_utilization":0.6,"basis":"estimate"})"}),
    [](const auto& info) { return fmt::format("Gib{}", info.param.vram); });

const char* kRocmFirst =
    "The language model runs in vLLM on the ROCm build, and the DiT and audio decoder on PyTorch; `tunewick setup` "
    "installs the ROCm vLLM wheel that docs/INSTALL.md names.";
// Kept apart from the other texts because the Linux and the Windows plan both carry this note, at
// different positions.
const char* kRocmCpp =
    "The C++ audio programs also render the DiT and the decoder, but much slower than PyTorch on the same card; pass "
    "--backend cpp only where PyTorch cannot run.";

// The tier name is "ROCm" at every size here; memory changes only the switches and budgets.
TEST(Rocm, LinuxBudgetsFollowTheCardsMemory) {
  struct Row {
    double vram;
    std::string fields;  // staged low_vram decoder_half audio kv share
  };
  // Each row sits at a step. 5.9 GiB is still staged and 9.9 is not; 9.9 still needs low_vram and
  // 10 does not. At 22 GiB the KV cache doubles from 2 GiB to 4 GiB, so here 22 belongs to the
  // upper step, unlike in the NVIDIA tiers.
  for (const Row& row : {Row{5.9, "true true true 4 536870912 0.3"}, Row{9.9, "false true true 4 536870912 0.3"},
                         Row{10, "false false false null 2147483648 0.5"},
                         Row{22, "false false false null 4294967296 0.6"}}) {
    json::Value p = for_rocm("linux", gib(row.vram), std::nullopt).to_json();
    EXPECT_EQ(fmt::format("{} {} {} {} {} {}", p["staged"].dump(), p["low_vram"].dump(), p["decoder_half"].dump(),
                          p["audio_vram_gib"].dump(), p["kv_cache_memory_bytes"].dump(),
                          p["gpu_memory_utilization"].dump()),
              row.fields)
        << row.vram;
    // The dumps are joined without separators; the JSON quotes keep the four values apart. None of
    // them may change with the card's memory.
    EXPECT_EQ(p["precision"].dump() + p["drafter"].dump() + p["runtime"].dump() + p["tier"].dump(),
              R"("bf16""untested""rocm""ROCm")");
  }
  // 16 GiB in total with 13 free leaves 3 GiB taken, enough to bring in the final note. The size
  // also falls between the 10 and 22 GiB rows, so the note must quote their 2147483648 bytes as
  // 2048 MiB and a share of 0.5.
  Plan plan = for_rocm("linux", gib(16), gib(13));
  EXPECT_EQ(plan.notes,
            (std::vector<std::string>{
                kRocmFirst,
                "vLLM scores the released bfloat16 checkpoint from MODELS/lm; a quantized compressed-tensors checkpoint "
                "can replace it with --target.",
                "The KV cache is limited to 2048 MiB and vLLM's memory share to 0.5, because the audio models share the "
                "card.",
                kRocmCpp, "This configuration is an estimate; it has not been run on an AMD GPU in vLLM.",
                "Other programs hold more than 2 GiB of the GPU's memory; the configuration assumes most of it is "
                "free."}));
  // The lower limit for support applies to AMD cards as well: 3.4 GiB is refused here just as in
  // the NVIDIA table.
  EXPECT_FALSE(for_rocm("linux", gib(3.4), std::nullopt).supported);
}

// No vLLM runs in the Windows plan, so both of its budgets are written as 0 even on a 16 GiB card,
// where Linux would reserve 2 GiB and half of the memory.
TEST(Rocm, WindowsPacksToFourBitsWithoutVllmBudgets) {
  Plan plan = for_rocm("windows", gib(16), std::nullopt);
  json::Value p = plan.to_json();
  EXPECT_EQ(fmt::format("{} {} {} {}", p["precision"].dump(), p["drafter"].dump(), p["kv_cache_memory_bytes"].dump(),
                        p["gpu_memory_utilization"].dump()),
            R"("int4" "unprofitable" 0 0)");
  // Has to be an assertion that stops the test, because the checks below index up to notes[3] and
  // would read past the end of a shorter list.
  ASSERT_EQ(plan.notes.size(), 4u);
  EXPECT_EQ(plan.notes[0],
            "The language model runs on the captured-graph runtime from MODELS/lm and the DiT and audio decoder on "
            "PyTorch; no C++ build or GGUF conversion is needed.");
  EXPECT_EQ(plan.notes[2], kRocmCpp);
  EXPECT_EQ(plan.notes[3],
            "The language model decoded 500 music tokens in 8.7 s on an RX 9060 XT, against 12.9 s for llama.cpp at 4 "
            "bits; the memory switches here are estimates.");
}

struct AppleCase {
  std::string name;
  std::string chip;
  std::string shape;
  // Only the number of notes; their wording follows from the plan and is checked in the test body.
  std::size_t notes;
};
void PrintTo(const AppleCase& c, std::ostream* os) { *os << c.name; }
class Apple : public ::testing::TestWithParam<AppleCase> {};

TEST_P(Apple, ByTheChipsName) {
  Plan plan = for_apple(GetParam().chip);
  EXPECT_EQ(shape(plan), GetParam().shape);
  // Stops before front() and back(), which are undefined on an empty vector.
  ASSERT_EQ(plan.notes.size(), GetParam().notes);
  // The staging note comes first and the estimate note last. A plan that is both staged and
  // estimated has two notes, as the M2 Pro does; with just one of the properties there is a single
  // note, which is front and back at once.
  if (plan.staged) {
    EXPECT_EQ(plan.notes.front(),
              "On this chip the audio models render a window more slowly than it plays, so the song is written first "
              "and rendered afterwards.");
  }
  if (plan.basis == Basis::estimate) {
    EXPECT_EQ(plan.notes.back(), "This configuration is an estimate; it has not been run on this chip.");
  }
  json::Value p = plan.to_json();
  // These nine fields are the same for every chip in the table, so they are written once here. The
  // zeros stand where a vLLM plan would have its budgets.
  EXPECT_EQ(fmt::format("{} {} {} {} {} {} {} {} {}", p["runtime"].dump(), p["supported"].dump(), p["drafter"].dump(),
                        p["low_vram"].dump(), p["split_vocab"].dump(), p["decoder_half"].dump(),
                        p["audio_vram_gib"].dump(), p["kv_cache_memory_bytes"].dump(),
                        p["gpu_memory_utilization"].dump()),
            R"("mlx" true "yes" false false false null 0 0)");
}

// The chip's name is matched by whole words: "Apple M2Max" has no separate word Max and falls to
// the general Apple tier. A measurement counts for the exact chip only, so the M2 is measured
// while the M2 Pro is an estimate.
INSTANTIATE_TEST_SUITE_P(
    Chips, Apple,
    ::testing::Values(AppleCase{"M5MaxIsMeasured", "Apple M5 Max", "Apple Max and Ultra int4 streamed measured", 0},
                      AppleCase{"M3MaxIsAnEstimate", "Apple M3 Max", "Apple Max and Ultra int4 streamed estimate", 1},
                      AppleCase{"UltraIsAnEstimate", "Apple M2 Ultra", "Apple Max and Ultra int4 streamed estimate", 1},
                      AppleCase{"M2IsMeasuredAndStaged", "Apple M2", "Apple silicon int4 staged measured", 1},
                      AppleCase{"M2ProIsAnEstimate", "Apple M2 Pro", "Apple silicon int4 staged estimate", 2},
                      AppleCase{"WordsNotSubstrings", "Apple M2Max", "Apple silicon int4 staged estimate", 2}),
    [](const auto& info) { return info.param.name; });

// Sets no free amount, so plans made from these cards depend on vendor, name, total memory and
// family alone.
hardware::Gpu card(std::string vendor, std::string name, double vram, Family family = Family::unknown) {
  hardware::Gpu gpu;
  gpu.vendor = std::move(vendor);
  gpu.name = std::move(name);
  gpu.total_bytes = gib(vram);
  gpu.family = family;
  return gpu;
}

// One machine is changed step by step. Each assignment to gpus replaces the whole list, but a
// changed os stays in force for the steps after it.
TEST(Recommend, TakesThePrimaryCardsVendor) {
  hardware::Hardware machine;
  EXPECT_FALSE(recommend(machine)) << "no GPU";
  machine.gpus = {card("musa", "MTT S80", 16)};
  EXPECT_FALSE(recommend(machine)) << "Moore Threads has no plan";
  machine.gpus = {card("intel", "Arc A770", 16)};
  EXPECT_FALSE(recommend(machine)) << "an unknown vendor has no plan";
  // The NVIDIA card is second in the list, so picking the first entry regardless of vendor would
  // give no plan. The fp8 in the expected shape shows that the card's family reached the plan too.
  machine.gpus = {card("intel", "Arc A770", 16), card("nvidia", "NVIDIA GeForce RTX 4060", 8, Family::ada)};
  auto plan = recommend(machine);
  ASSERT_TRUE(plan) << "a known vendor after an unknown one is primary";
  EXPECT_EQ(shape(*plan), "8 GB fp8 streamed estimate");
  machine.gpus = {card("amd", "Radeon RX 7600", 8)};
  machine.os = "windows";
  // Guards the dereference on the next line; an empty optional there would be undefined behaviour.
  ASSERT_TRUE(recommend(machine));
  EXPECT_EQ(recommend(machine)->precision.name(), "int4");
  // The machine still says "windows" at this point, so the vendor alone must lead to the MLX plan.
  machine.gpus = {card("apple", "Apple M2", 16)};
  ASSERT_TRUE(recommend(machine));
  EXPECT_EQ(recommend(machine)->runtime, Runtime::mlx);
}

TEST(Precision, ParsesOnlyItsOwnNames) {
  EXPECT_EQ(Precision::parse("fp8"), std::optional<Precision>(Precision::fp8));
  EXPECT_EQ(Precision::parse("mxfp8"), std::optional<Precision>(Precision::mxfp8));
  // Names match exactly: other letter case, an unknown number, empty text and a space on either
  // side are all refused rather than tidied up.
  for (const char* other : {"INT8", "int9", "", " bf16", "bf16 "}) EXPECT_FALSE(Precision::parse(other)) << other;
}

}  // namespace
}  // namespace tunewick::plan
