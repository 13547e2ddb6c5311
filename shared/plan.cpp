/*
 * Turns the facts known about a GPU into launch settings, and a requested weight precision into a
 * folder on disk. recommend picks the builder for the GPU's vendor; the builder fills a Plan, adds
 * notes as it decides, and returns it by value, and to_json writes it out with the spellings of
 * the name functions. The builders use only their arguments and constants, so equal input gives an
 * equal plan. resolve_target is separate and does look at the file system: a plan may name a
 * precision whose folder is not there.
 */
#include "shared/plan.hpp"

#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace tunewick::plan {

namespace fs = std::filesystem;

// The switch has no default label, so a compiler that warns about unhandled enumerators points
// here when a code is added. The return after it serves only values outside the enumeration.
std::string_view Precision::name() const {
  switch (code_) {
    case bf16:
      return "bf16";
    case int8:
      return "int8";
    case int4:
      return "int4";
    case fp8:
      return "fp8";
    case mxfp8:
      return "mxfp8";
  }
  return "bf16";
}

// Compares the text with name() for each code in `all`, so the accepted spellings cannot drift
// from the printed ones. A new code has to be added to `all` as well, or it prints but does not
// parse. "INT8" and empty text both give nullopt.
std::optional<Precision> Precision::parse(std::string_view text) {
  for (Code code : all) {
    if (Precision(code).name() == text) return Precision(code);
  }
  return std::nullopt;
}

std::string_view Precision::directory() const {
  switch (code_) {
    case bf16:
      return "lm";
    case int8:
      return "lm-int8";
    case int4:
      return "lm-int4";
    case fp8:
      return "lm-fp8";
    case mxfp8:
      return "lm-mxfp8";
  }
  return "lm";
}

std::optional<std::string_view> Precision::mlx_directory() const {
  if (code_ == int8) return "lm-mlx-8bit";
  if (code_ == int4) return "lm-mlx-4bit";
  return std::nullopt;
}

namespace {

// What loads in place of a precision that is not installed, in order.
std::vector<Precision> load_fallbacks(Precision p) {
  // bf16 is absent from these lists because resolve_target tries it last, with a note of its own
  // about memory.
  switch (p.code()) {
    case Precision::bf16:
      return {Precision::int8, Precision::int4};
    case Precision::int8:
    case Precision::fp8:
      return {Precision::int4};
    case Precision::int4:
      return {};
    case Precision::mxfp8:
      return {Precision::int4, Precision::fp8};
  }
  return {};
}

bool installed(const fs::path& models, Precision p) {
  // The error_code overload makes a missing folder or an unreadable path count as not installed
  // instead of throwing. Only config.json is looked for; the weights are not opened.
  std::error_code ec;
  return fs::is_regular_file(models / p.directory() / "config.json", ec);
}

}  // namespace

// With only lm-fp8 present, a request for mxfp8 fails its own folder, then int4, then finds fp8:
// the Target holds lm-fp8, the precision fp8 and a note naming both. A caller must go by the
// returned precision, not the requested one.
Result<Target> resolve_target(const fs::path& models, Precision precision) {
  if (installed(models, precision)) return Target{models / precision.directory(), precision, std::nullopt};
  for (Precision fallback : load_fallbacks(precision)) {
    if (installed(models, fallback)) {
      return Target{models / fallback.directory(), fallback,
                    fmt::format("{} is not installed ({} is missing); loading {} instead.", precision.name(),
                                precision.directory(), fallback.name())};
    }
  }
  // A bf16 request already had this folder tested at the top, and the note about a missing
  // quantized model would not fit it.
  if (precision != Precision::bf16 && installed(models, Precision::bf16)) {
    return Target{models / "lm", Precision::bf16,
                  fmt::format("No quantized language model is installed ({} is missing); loading the full-precision "
                              "model, which needs more GPU memory than this configuration assumes.",
                              precision.directory())};
  }
  return fail(fmt::format("No language model found in {}.", models.string()));
}

std::string_view name(Runtime runtime) {
  switch (runtime) {
    case Runtime::vllm:
      return "vllm";
    case Runtime::mlx:
      return "mlx";
    case Runtime::rocm:
      return "rocm";
  }
  return "vllm";
}

std::string_view name(Drafter drafter) {
  switch (drafter) {
    case Drafter::yes:
      return "yes";
    case Drafter::untested:
      return "untested";
    case Drafter::unprofitable:
      return "unprofitable";
  }
  return "untested";
}

std::string_view name(Basis basis) {
  switch (basis) {
    case Basis::measured:
      return "measured";
    case Basis::emulated:
      return "emulated";
    case Basis::estimate:
      return "estimate";
  }
  return "estimate";
}

json::Value Plan::to_json() const {
  json::Value v = json::Value::object();
  v.set("runtime", name(runtime));
  v.set("supported", supported);
  v.set("tier", tier);
  v.set("precision", precision.name());
  v.set("staged", staged);
  v.set("drafter", name(drafter));
  v.set("low_vram", low_vram);
  v.set("split_vocab", split_vocab);
  v.set("decoder_half", decoder_half);
  // The key is set even without a budget, so a reader finds the same keys for every plan.
  v.set("audio_vram_gib", audio_vram_gib ? json::Value(*audio_vram_gib) : json::Value());
  // std::uint64_t is unsigned long on some platforms and unsigned long long on others; the cast
  // settles on one type for set.
  v.set("kv_cache_memory_bytes", static_cast<unsigned long long>(kv_cache_memory_bytes));
  v.set("gpu_memory_utilization", gpu_memory_utilization);
  v.set("basis", name(basis));
  json::Value list = json::Value::array();
  for (const std::string& note : notes) list.push_back(note);
  v.set("notes", std::move(list));
  return v;
}

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kBusyLimit = 2ull << 30;  // memory other programs may hold unremarked
constexpr double kSmallest = 3.5;                 // GiB of the smallest configuration tried

const char* kEstimateNote = "This configuration is an estimate; it has not been run on a GPU of this size.";

// Memory other programs hold. A free reading above the total is a reading
// that cannot be trusted, so it says nothing is held rather than everything.
std::uint64_t held(std::uint64_t total, std::uint64_t free) { return free > total ? 0 : total - free; }

// One row of kTiers. The rows are positional initializers, so the member order here must match
// them, and they must stay sorted by up_to because nvidia_plan takes the first row that fits. The
// name is more than a label: nvidia_plan compares it with "8 GB" to decide on family adjustments.
struct Tier {
  double up_to;  // GiB, inclusive
  const char* name;
  Precision::Code precision;
  bool staged, low_vram, split_vocab, decoder_half;
  Drafter drafter;
  Basis basis;
  std::optional<double> audio_vram_gib;
  // In MiB; nvidia_plan multiplies it by kMiB, so 512 becomes 536,870,912 bytes.
  std::uint64_t kv_mib;
  double share;
};

// The last row has no upper bound.
const Tier kTiers[] = {
    {5.5, "4 GB", Precision::int4, true, true, true, true, Drafter::untested, Basis::estimate, 3.0, 512, 0.5},
    {6.5, "6 GB", Precision::int4, true, true, true, true, Drafter::untested, Basis::emulated, 4.0, 512, 0.5},
    {8.5, "8 GB", Precision::int4, false, true, true, true, Drafter::yes, Basis::emulated, 3.5, 512, 0.3},
    {10.5, "10 GB", Precision::int8, false, true, true, true, Drafter::untested, Basis::measured, 4.0, 512, 0.3},
    {12.5, "12 GB", Precision::int8, false, true, false, true, Drafter::yes, Basis::estimate, 4.0, 1024, 0.4},
    {22, "16 GB", Precision::int8, false, false, false, true, Drafter::yes, Basis::estimate, std::nullopt, 2048, 0.5},
    {0, "24 GB", Precision::bf16, false, false, false, true, Drafter::yes, Basis::estimate, std::nullopt, 4096, 0.6},
};

// Splits on whitespace of any length; empty text gives an empty list. for_apple matches whole
// words through has, so a chip name that merely contains "Max" inside a longer word does not
// count.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

bool has(const std::vector<std::string>& list, std::string_view word) {
  for (const std::string& w : list) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

// The order of the steps matters: the tier row sets the defaults, the family may then override
// precision, staging and basis, and only after that is the note about the basis chosen.
Plan nvidia_plan(std::string_view os, std::uint64_t total_bytes, std::optional<std::uint64_t> free_bytes,
                 hardware::Family family) {
  const double vram = static_cast<double>(total_bytes) / kGiB;
  // Starts on the last row and loops over the others, so the 0 in the last row's up_to is never
  // compared. A card above 22 GiB simply keeps this start value.
  const Tier* tier = &kTiers[std::size(kTiers) - 1];
  for (std::size_t i = 0; i + 1 < std::size(kTiers); ++i) {
    // The bound is inclusive and the first match wins: 8.0 GiB is above 6.5 and within 8.5, so it
    // gets the "8 GB" row, while 24 GiB passes 22 and stays on the last one.
    if (vram <= kTiers[i].up_to) {
      tier = &kTiers[i];
      break;
    }
  }
  Plan plan;
  plan.runtime = Runtime::vllm;
  plan.tier = tier->name;
  plan.precision = tier->precision;
  plan.staged = tier->staged;
  plan.low_vram = tier->low_vram;
  plan.split_vocab = tier->split_vocab;
  plan.decoder_half = tier->decoder_half;
  plan.drafter = tier->drafter;
  plan.basis = tier->basis;
  plan.audio_vram_gib = tier->audio_vram_gib;
  plan.kv_cache_memory_bytes = tier->kv_mib * kMiB;
  plan.gpu_memory_utilization = tier->share;

  // Other families on this tier keep the row's int4 and its emulated basis. Each branch below
  // lowers the basis to estimate, since the row's figures were obtained with other settings.
  if (plan.tier == "8 GB") {
    if (family == hardware::Family::blackwell) {
      plan.precision = Precision::mxfp8;
      plan.basis = Basis::estimate;
      plan.notes.emplace_back("MXFP8 is chosen from the GPU's name; the installed runtime has to confirm it.");
    } else if (family == hardware::Family::ada) {
      plan.precision = Precision::fp8;
      plan.basis = Basis::estimate;
      plan.notes.emplace_back("FP8 is chosen from the GPU's name; the installed runtime has to confirm it.");
    } else if (family == hardware::Family::turing && os == "windows") {
      plan.staged = true;
      plan.basis = Basis::estimate;
      plan.notes.emplace_back(
          "Staged generation avoids a warm-up failure reported on Windows with an 8 GB Turing GPU (issue #92).");
    }
  }
  // An unsupported card still gets a complete plan, so callers have to check the flag. A 3.0 GiB
  // card, for example, carries the "4 GB" settings with supported set to false.
  plan.supported = vram >= kSmallest;
  if (!plan.supported) {
    plan.notes.push_back(fmt::format("{:.1f} GiB of GPU memory is below the smallest configuration tried ({} GiB).",
                                     vram, kSmallest));
  }
  // The basis is final at this point. A measured one needs no caveat and adds no note.
  if (plan.basis == Basis::emulated) {
    plan.notes.emplace_back("This configuration was run on a larger GPU with part of its memory occupied.");
  } else if (plan.basis == Basis::estimate) {
    plan.notes.emplace_back(kEstimateNote);
  }
  // Without a free reading nothing is said. The comparison is strict: on an 8 GiB card, 6 GiB free
  // means exactly 2 GiB held and no note, while 5 GiB free means 3 GiB held and a note.
  if (free_bytes && held(total_bytes, *free_bytes) > kBusyLimit) {
    plan.notes.push_back(fmt::format(
        "Other programs hold {:.1f} GiB of the GPU's memory; the configuration assumes most of it is free.",
        static_cast<double>(held(total_bytes, *free_bytes)) / kGiB));
  }
  return plan;
}

Plan for_rocm(std::string_view os, std::uint64_t total_bytes, std::optional<std::uint64_t> free_bytes) {
  const double v = static_cast<double>(total_bytes) / kGiB;
  // Both bounds are exclusive, unlike those of the NVIDIA tiers: exactly 10 GiB already gets 2048
  // MiB and a share of 0.5, and exactly 22 GiB gets 4096 MiB and 0.6. Only the branch for systems
  // other than Windows uses these two values.
  std::uint64_t kv_mib = v < 10 ? 512 : v < 22 ? 2048 : 4096;
  double share = v < 10 ? 0.3 : v < 22 ? 0.5 : 0.6;
  const bool windows = os == "windows";

  Plan plan;
  plan.runtime = Runtime::rocm;
  plan.tier = "ROCm";
  plan.supported = v >= kSmallest;
  plan.staged = v < 6;
  // Below 10 GiB the low-memory switch, the halved decoder and the 4 GiB audio budget are set
  // together; staging starts only below 6 GiB. An 8 GiB card is therefore low on memory but not
  // staged.
  plan.low_vram = v < 10;
  plan.split_vocab = false;
  plan.decoder_half = v < 10;
  if (v < 10) plan.audio_vram_gib = 4.0;
  plan.basis = Basis::estimate;
  const std::string native_audio =
      "The C++ audio programs also render the DiT and the decoder, but much slower than PyTorch on the same card; pass "
      "--backend cpp only where PyTorch cannot run.";
  if (windows) {
    plan.precision = Precision::int4;
    plan.drafter = Drafter::unprofitable;
    // Zero stands for "not set": these two budgets belong to vLLM, which this branch does not use.
    plan.kv_cache_memory_bytes = 0;
    plan.gpu_memory_utilization = 0;
    plan.notes = {
        "The language model runs on the captured-graph runtime from MODELS/lm and the DiT and audio decoder on "
        "PyTorch; no C++ build or GGUF conversion is needed.",
        "The language model is packed to 4 bits as it loads (W4A16); --bits 8 keeps a rounding closer to bfloat16 and "
        "16 loads the released weights.",
        native_audio,
        "The language model decoded 500 music tokens in 8.7 s on an RX 9060 XT, against 12.9 s for llama.cpp at 4 "
        "bits; the memory switches here are estimates."};
  } else {
    plan.precision = Precision::bf16;
    plan.drafter = Drafter::untested;
    plan.kv_cache_memory_bytes = kv_mib * kMiB;
    plan.gpu_memory_utilization = share;
    plan.notes = {
        "The language model runs in vLLM on the ROCm build, and the DiT and audio decoder on PyTorch; `tunewick setup` "
        "installs the ROCm vLLM wheel that docs/INSTALL.md names.",
        "vLLM scores the released bfloat16 checkpoint from MODELS/lm; a quantized compressed-tensors checkpoint can "
        "replace it with --target.",
        fmt::format("The KV cache is limited to {} MiB and vLLM's memory share to {:.1f}, because the audio models share "
                    "the card.",
                    kv_mib, share),
        native_audio,
        "This configuration is an estimate; it has not been run on an AMD GPU in vLLM."};
  }
  // Comes after the branches because both assign the whole notes list, which would discard
  // anything added earlier.
  if (free_bytes && held(total_bytes, *free_bytes) > kBusyLimit) {
    plan.notes.emplace_back(
        "Other programs hold more than 2 GiB of the GPU's memory; the configuration assumes most of it is free.");
  }
  return plan;
}

// Decides by the chip's name alone and takes no memory size, so supported is set to true
// unconditionally. The memory switches and budgets keep the defaults of Plan.
Plan for_apple(std::string_view gpu_name) {
  const auto chip = words(gpu_name);
  const char* estimate = "This configuration is an estimate; it has not been run on this chip.";
  Plan plan;
  if (has(chip, "Ultra") || has(chip, "Max")) {
    plan.tier = "Apple Max and Ultra";
    plan.staged = false;
    // "Apple M5 Max" has both words and counts as measured; "Apple M4 Max" or an Ultra chip gets
    // the same settings but as an estimate, with a note.
    if (has(chip, "M5") && has(chip, "Max")) {
      plan.basis = Basis::measured;
    } else {
      plan.basis = Basis::estimate;
      plan.notes.emplace_back(estimate);
    }
  } else {
    plan.tier = "Apple silicon";
    plan.staged = true;
    plan.notes.emplace_back(
        "On this chip the audio models render a window more slowly than it plays, so the song is written first and "
        "rendered afterwards.");
    // An M2 Max or M2 Ultra went into the branch above, so excluding "Pro" leaves the plain M2 as
    // the measured chip.
    if (has(chip, "M2") && !has(chip, "Pro")) {
      plan.basis = Basis::measured;
    } else {
      plan.basis = Basis::estimate;
      plan.notes.emplace_back(estimate);
    }
  }
  plan.runtime = Runtime::mlx;
  plan.supported = true;
  plan.precision = Precision::int4;
  plan.drafter = Drafter::yes;
  return plan;
}

std::optional<Plan> recommend(const hardware::Hardware& hardware) {
  const hardware::Gpu* gpu = hardware.gpu();
  // No GPU and an unlisted vendor give the same nullopt, so a caller cannot tell them apart from
  // the result. The vendor strings must match exactly, in lower case.
  if (!gpu) return std::nullopt;
  if (gpu->vendor == "amd") return for_rocm(hardware.os, gpu->total_bytes, gpu->free_bytes);
  if (gpu->vendor == "apple") return for_apple(gpu->name);
  if (gpu->vendor == "nvidia") return nvidia_plan(hardware.os, gpu->total_bytes, gpu->free_bytes, gpu->family);
  return std::nullopt;
}

}  // namespace tunewick::plan
