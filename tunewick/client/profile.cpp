/*
 * Builds the guidance shown when a benchmark can't run as asked, or when the service and this
 * client use different Python interpreters. Each text is assembled from the JSON options document
 * and adds a part only when the field behind it has the expected type, so an incomplete document
 * gives a shorter text instead of a failure. The helpers turn JSON values into plain strings, and
 * the fixed paragraphs at the top are appended last.
 */
#include "tunewick/client/profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "shared/runtime/environment.hpp"

namespace tunewick::client::profile {
namespace {

constexpr std::string_view kInstallFirst =
    "\nThe weights and the Python environment have to be installed first: `tunewick download` fetches the "
    "weights, and `tunewick setup` prepares the environment. With an AMD GPU on Windows, prepare the environment "
    "as docs/INSTALL.md describes and set TUNEWICK_PYTHON to its interpreter instead of running setup.";
constexpr std::string_view kStartedEarlier =
    "\nA service started earlier keeps answering with the code and environment it was started with: `tunewick "
    "service stop`, then run the command again.";
constexpr std::string_view kWithoutBits = "\nWithout --bits the benchmark measures the lowest installed precision.";

// Reads a value of any other type as an empty string, which lets the callers format fields without
// checking them first.
std::string text(const json::Value& value) {
  const std::string* found = value.as_string();
  return found ? *found : std::string();
}

// "name version" of each package, in byte order; a version that is not a
// text leaves the name and its space.
std::string package_list(const json::Value& packages) {
  // Entries are sorted after name and version are joined, so the text doesn't depend on the
  // object's own order. {"torch": "2.1", "mlx": 3} reads "mlx , torch 2.1", as the number 3 is not
  // a text.
  std::vector<std::string> entries;
  if (const json::Object* object = packages.as_object()) {
    for (const auto& [name, version] : *object) entries.push_back(name + " " + text(version));
  }
  if (entries.empty()) return "no MLX, PyTorch or vLLM installed";
  std::sort(entries.begin(), entries.end());
  std::string joined;
  for (const std::string& entry : entries) joined += (joined.empty() ? "" : ", ") + entry;
  return joined;
}

std::optional<std::filesystem::path> local_python() {
  // A variable that is set but empty counts as unset and falls through to the preferred
  // interpreter.
  if (const char* named = std::getenv("TUNEWICK_PYTHON"); named && *named) return std::filesystem::path(named);
  return runtime::preferred_python();
}

}  // namespace

std::optional<std::string> environment_note(const std::optional<std::string>& service_python) {
  if (!service_python) return std::nullopt;
  auto local = local_python();
  // Interpreters are compared by same_interpreter and not as strings, so the decision about what
  // counts as the same one stays in the runtime code.
  if (!local || runtime::same_interpreter(*local, *service_python)) return std::nullopt;
  return fmt::format(
      "The service runs its workers in {}, while this checkout would use {}. `tunewick service stop`, then run the "
      "command again.",
      *service_python, local->string());
}

std::string no_recipe(const json::Value& options, const std::optional<std::string>& device) {
  std::string out = device ? fmt::format("No installed device and model recipe matches {}", *device)
                           : std::string("No matching installed device and model recipe");
  if (const json::Object* unavailable = options["unavailable"].as_object()) {
    for (const auto& [name, reason] : *unavailable) out += fmt::format("\n  {}: {}", name, text(reason));
  }
  // The package list and the probe error describe this interpreter, so both are left out when the
  // service names none.
  if (const std::string* python = options["python"].as_string()) {
    out += fmt::format("\nChecked in {} ({}).", *python, package_list(options["packages"]));
    if (const std::string* error = options["probe_error"].as_string()) {
      out += fmt::format("\nThe interpreter could not be inspected: {}", *error);
    }
  }
  out += kInstallFirst;
  out += kStartedEarlier;
  return out;
}

std::string missing_precision(const json::Value& options, const json::Value& device, std::string_view bits) {
  std::string installed;
  if (const json::Array* widths = device["bits"].as_array()) {
    // dump() writes a numeric width as its digits, so [4, 8] reads "4, 8"; without a widths array
    // the list stays empty.
    for (const json::Value& width : *widths) installed += (installed.empty() ? "" : ", ") + width.dump();
  }
  std::string out = fmt::format("No {}-bit language model is installed for the {} backend (installed: {}).\nModels "
                                "folder: {}",
                                bits, text(device["backend"]), installed, text(options["models"]));
  // Only this backend gets the download hint. The width selects both names: "8" gives folder
  // "lm-int8" and precision "int8", while "16" gives "lm" and "bf16", with no number in the folder
  // name.
  if (text(device["lm"]) == "vllm") {
    const bool full = bits == "16";
    const std::string folder = full ? std::string("lm") : fmt::format("lm-int{}", bits);
    const std::string precision = full ? std::string("bf16") : fmt::format("int{}", bits);
    out += fmt::format(
        "\nvLLM reads a checkpoint quantized beforehand, from {} in that folder. Fetch it with `tunewick download "
        "--precision {}`, then run the command again.",
        folder, precision);
  }
  out += kWithoutBits;
  return out;
}

}  // namespace tunewick::client::profile
