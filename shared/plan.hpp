// The recommended launch for this computer's GPU, and its vocabulary.
//
// `recommend` turns a hardware snapshot into a `Plan` for the primary GPU:
// the language-model runtime and weight precision, staged or streamed
// generation, the worker's memory switches, the memory budgets of the audio
// models and of vLLM, how far the numbers were confirmed on such a GPU, and
// notes that explain them. It is pure: it reads nothing but the snapshot.
// Beside it: the weight precisions (the names the settings accept, their
// order and the folder each one is installed in) and which installed folder
// serves a requested precision.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.hpp"
#include "shared/hardware.hpp"
#include "shared/json.hpp"

namespace tunewick::plan {

// The weight precision of the language model.
class Precision {
 public:
  enum Code { bf16, int8, int4, fp8, mxfp8 };

  constexpr Precision(Code code) : code_(code) {}
  constexpr Code code() const { return code_; }
  friend constexpr bool operator==(Precision a, Precision b) { return a.code_ == b.code_; }

  // Exactly "bf16", "int8", "int4", "fp8" or "mxfp8"; case matters and no
  // other spelling is taken, so a saved choice means one thing only.
  static std::optional<Precision> parse(std::string_view text);

  // Every precision, in the order users see them listed.
  static constexpr std::array<Code, 5> all = {bf16, int8, int4, fp8, mxfp8};

  // The name parse() reads.
  std::string_view name() const;

  // The folder of the models folder that holds this precision's language
  // model: "lm", "lm-int8", "lm-int4", "lm-fp8", "lm-mxfp8".
  std::string_view directory() const;

  // The folder of its MLX conversion: "lm-mlx-8bit" for int8, "lm-mlx-4bit"
  // for int4; the other precisions have none.
  std::optional<std::string_view> mlx_directory() const;

 private:
  Code code_;
};

// The language-model runtime of a launch plan.
enum class Runtime { vllm, mlx, rocm };

// Whether decoding with the draft model pays on this class of GPU.
enum class Drafter { yes, untested, unprofitable };

// Where a plan's numbers come from: run on such a GPU, run on a larger GPU
// with part of its memory taken, or estimated.
enum class Basis { measured, emulated, estimate };

std::string_view name(Runtime runtime);
std::string_view name(Drafter drafter);
std::string_view name(Basis basis);

struct Plan {
  Runtime runtime = Runtime::vllm;
  bool supported = true;  // the GPU has the memory of the smallest configuration
  std::string tier;       // "8 GB", "ROCm", "Apple silicon", ...
  Precision precision = Precision::bf16;
  bool staged = false;    // the language model finishes before the audio models start
  Drafter drafter = Drafter::untested;
  bool low_vram = false;
  bool split_vocab = false;
  bool decoder_half = false;
  std::optional<double> audio_vram_gib;     // the audio models' budget
  std::uint64_t kv_cache_memory_bytes = 0;  // 0: not set
  double gpu_memory_utilization = 0;        // vLLM's share of the card; 0: not set
  Basis basis = Basis::estimate;
  std::vector<std::string> notes;           // in the order they were added

  // {"runtime", "supported", "tier", "precision", "staged", "drafter",
  // "low_vram", "split_vocab", "decoder_half", "audio_vram_gib",
  // "kv_cache_memory_bytes", "gpu_memory_utilization", "basis", "notes"}.
  json::Value to_json() const;
};

// The plan for the primary GPU: NVIDIA, AMD (ROCm) and Apple GPUs have one;
// any other vendor, and a machine without GPUs, none.
std::optional<Plan> recommend(const hardware::Hardware& hardware);

// An NVIDIA card by its memory tier, adjusted by its family on 8 GB cards.
Plan nvidia_plan(std::string_view os, std::uint64_t total_bytes, std::optional<std::uint64_t> free_bytes,
                 hardware::Family family);
// An AMD card: vLLM's ROCm build, or on Windows the captured-graph runtime.
Plan for_rocm(std::string_view os, std::uint64_t total_bytes, std::optional<std::uint64_t> free_bytes);
// Apple silicon, by the chip's name.
Plan for_apple(std::string_view gpu_name);

// The language-model folder that would load for a requested precision.
struct Target {
  std::filesystem::path path;   // <models>/<folder>
  Precision precision;          // what that folder holds
  std::optional<std::string> note;  // why it is not the requested one
};

// The requested precision's folder when "<folder>/config.json" is a file;
// else the first installed fallback (bf16: int8, int4; int8 and fp8: int4;
// mxfp8: int4, fp8) with a note; else, for a quantised request, "lm" with a
// note that it needs more memory; else "No language model found in <models>.".
Result<Target> resolve_target(const std::filesystem::path& models, Precision precision);

}  // namespace tunewick::plan
