#include "shared/plan.hpp"

#include <vector>

#include <fmt/format.h>

namespace tunewick::plan {

namespace fs = std::filesystem;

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
  std::error_code ec;
  return fs::is_regular_file(models / p.directory() / "config.json", ec);
}

}  // namespace

Result<Target> resolve_target(const fs::path& models, Precision precision) {
  if (installed(models, precision)) return Target{models / precision.directory(), precision, std::nullopt};
  for (Precision fallback : load_fallbacks(precision)) {
    if (installed(models, fallback)) {
      return Target{models / fallback.directory(), fallback,
                    fmt::format("{} is not installed ({} is missing); loading {} instead.", precision.name(),
                                precision.directory(), fallback.name())};
    }
  }
  if (precision != Precision::bf16 && installed(models, Precision::bf16)) {
    return Target{models / "lm", Precision::bf16,
                  fmt::format("No quantized language model is installed ({} is missing); loading the full-precision "
                              "model, which needs more GPU memory than this configuration assumes.",
                              precision.directory())};
  }
  return fail(fmt::format("No language model found in {}.", models.string()));
}

}  // namespace tunewick::plan
