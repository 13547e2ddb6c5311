// Python environment kinds and the command that starts an interpreter of one.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "shared/runtime/command.hpp"

namespace tunewick::runtime {

// The managed-environment kind a launch needs.
class Profile {
 public:
  enum Code { mlx, brevix, audiocpp, yue2, orv10, orv15, orv15_vllm };

  constexpr Profile(Code code) : code_(code) {}
  constexpr Code code() const { return code_; }
  friend constexpr bool operator==(Profile a, Profile b) { return a.code_ == b.code_; }

  // "mlx", "brevix", "audiocpp", "yue2", "orv10", "orv15", "orv15-vllm".
  std::string_view name() const;

  // The interpreter for this kind: TUNEWICK_PYTHON when set, used unchanged.
  std::optional<std::filesystem::path> python() const;

  // A command for this kind's interpreter ("python3" when none is found). The
  // caller adds the module and its arguments.
  Command command() const;

 private:
  Code code_;
};

}  // namespace tunewick::runtime
