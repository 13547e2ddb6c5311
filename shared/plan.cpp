#include "shared/plan.hpp"

namespace tunewick::plan {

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

}  // namespace tunewick::plan
