/*
 * Turns an environment kind into its name and into a command whose interpreter is TUNEWICK_PYTHON,
 * or python3 when that is unset, whatever the kind.
 */
#include "shared/runtime/profile.hpp"

#include <cstdlib>

namespace tunewick::runtime {

std::string_view Profile::name() const {
  switch (code_) {
    case mlx:
      return "mlx";
    case brevix:
      return "brevix";
    case audiocpp:
      return "audiocpp";
    case yue2:
      return "yue2";
    case orv10:
      return "orv10";
    case orv15:
      return "orv15";
    case orv15_vllm:
      return "orv15-vllm";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn
  // about an unhandled kind.
  return "brevix";
}

std::optional<std::filesystem::path> Profile::python() const {
  if (const char* named = std::getenv("TUNEWICK_PYTHON")) return std::filesystem::path(named);
  return std::nullopt;
}

Command Profile::command() const {
  Command command;
  auto interpreter = python();
  command.program = interpreter ? interpreter->string() : "python3";
  return command;
}

}  // namespace tunewick::runtime
