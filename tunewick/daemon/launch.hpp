// How the service launches the models on this computer.
//
// `decide` combines the hardware, the recommended plan, the saved launch
// choices (mode auto, manual or off, and the manual overrides), the
// service's own flags and the process environment into the worker's extra
// arguments and environment and the applied launch record that the service
// keeps, prints (`summary`) and serves. What the user states always wins: a
// flag over a saved choice, a variable already set in the environment over
// the decision's own value; whatever the decision substitutes, ignores or
// leaves out gets a note in the record. It never fails.
//
// The launch of one service pass, which asks this decision, is
// tunewick/daemon/launch_configure.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/error.hpp"
#include "shared/hardware.hpp"
#include "shared/json.hpp"
#include "shared/plan.hpp"

namespace tunewick::daemon::launch {

// The value of a named environment variable; none when it is unset or is not
// valid UTF-8.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// This process's own environment.
Environment process_environment();

struct CoreDepth {
  unsigned depth = 2;
  std::string source;  // "cli", "env", "settings" or "default"
};

// A loop depth as typed (on the command line or in TUNEWICK_LOOP_DEPTH): an
// unsigned integer with an optional "+", 1 to 3; none for anything else.
std::optional<unsigned> loop_depth_text(std::string_view text);

// The loop depth and where it came from, the first that applies: the flag
// (`given`, with `value` as it is), the text of TUNEWICK_LOOP_DEPTH (an
// unsigned integer with an optional "+", 1 to 3), the saved launch object's
// `loop_depth` (an unsigned integer, 1 to 3), else 2. A bad environment text
// or saved value is an error, never silently replaced by the default.
Result<CoreDepth> core_depth(bool given, unsigned value, std::optional<std::string_view> environment,
                             const json::Value& saved_launch);

// The launch-relevant facts of the service's command line and settings.
struct Flags {
  std::optional<std::string> target;                // --target
  std::optional<std::string> music_drafter_target;  // the folder the drafter was prepared for
  std::optional<unsigned> saved_mlx_width;          // settings' mlx_bits
  bool bits_given = false;
  bool drafter_given = false;
  bool staged = false;            // --staged
  bool kv_cache_given = false;
  bool gpu_memory_given = false;
  bool device_given = false;      // --audio-device or --lm-device
  bool explicit_backends = false; // the command line fixed how the models run
  std::optional<plan::Precision> precision;  // --precision
};

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

struct LaunchDecision {
  std::vector<std::string> args;  // appended to the worker's command line
  EnvironmentList env;            // added to the worker's environment, in order
  json::Value record;             // {hardware, recommended, mode, applied, notes}
  bool staged = false;            // the applied staged choice, else the flag
};

LaunchDecision decide(const hardware::Hardware& hardware, const Flags& flags, const json::Value& saved_launch,
                      const std::filesystem::path& models, const Environment& env);

// The saved compile switch: a boolean `compile_audio` of the working choice
// sets TUNEWICK_COMPILE to "1" or "0" unless the environment has it (then
// the switch is what the environment says) and records it in `applied`.
void compile_audio(const json::Value& working, const Environment& env, EnvironmentList& list, json::Value& applied);

// The one-line account of an applied launch record of the product's model.
std::string summary(const json::Value& record);

// A number as the worker reads it: its shortest decimal form ("0.9", "1").
std::string worker_number(double value);

}  // namespace tunewick::daemon::launch
