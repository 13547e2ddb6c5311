// The launch plan's vocabulary.
//
// The language-model weight precision (the names the settings accept, the
// order in which they are listed, and the folder each one is installed in),
// the language-model runtime of a plan, and which installed folder serves a
// requested precision.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.hpp"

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
