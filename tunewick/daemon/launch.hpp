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
// `configure` is the launch step of one service pass: it picks the model
// family and its managed environment, prepares that environment, checks the
// flags against the family, leases the family's folders, asks `decide` and
// adapts its answer to the family, completes the record and the launch
// options, and prints the summary. Everything it reads comes in as a
// parameter, so a pass can be decided without a running service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/addons.hpp"
#include "shared/error.hpp"
#include "shared/fetch.hpp"
#include "shared/hardware.hpp"
#include "shared/json.hpp"
#include "shared/launch_options.hpp"
#include "shared/plan.hpp"
#include "shared/runtime/profile.hpp"
#include "shared/settings.hpp"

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

// --- The launch of one service pass -----------------------------------------

// What an audio.cpp recipe resolves to.
struct AudioCppLaunch {
  std::string model;
  std::string build;
  std::filesystem::path server;  // the engine's server program
};

// The audio.cpp engine as the pass sees it: the pinned build and the
// resolution of a recipe and build in a models folder.
struct AudioCpp {
  std::string default_build;
  std::function<Result<AudioCppLaunch>(const std::filesystem::path& models, std::string_view model,
                                       std::string_view build)>
      resolve;
};

// What the previous pass leaves to this one.
struct CarryOver {
  bool model_restored = false;          // it undid a model switch
  std::optional<std::string> lora_error;  // its LoRA failed with this text
};

struct PassInput {
  LaunchOptions options;  // the command line's launch options
  json::Value settings;   // the settings object
  hardware::Hardware hardware;
  std::filesystem::path models;   // the models folder as found
  std::filesystem::path library;  // the song library folder as found
  Environment env = process_environment();
  AudioCpp audiocpp;
  const addons::Catalogue* catalogue = &addons::components();
  // One line on standard error: preparation output and the summary.
  std::function<void(const std::string&)> print;
};

enum class ModelFamily { brevix, orv15, orv10, yue2 };

struct PassLaunch {
  runtime::Profile kind = runtime::Profile::brevix;
  ModelFamily family = ModelFamily::brevix;
  bool audiocpp = false;
  addons::Addons selection;
  std::vector<std::string> args;
  EnvironmentList env;
  bool staged = false;
  json::Value record;   // the applied launch record with the pass's keys
  LaunchOptions options;  // the completed launch options
  std::vector<fetch::Lease> leases;  // held until the pass ends
};

// The launch of one pass, or the message that ends it. `pending_switch` is
// set as soon as it is known, so a pass failing later still finds the switch
// to undo; `carry_over` is consumed once it is applied to the record.
Result<PassLaunch> configure(PassInput input, std::optional<settings::ModelSwitch>& pending_switch,
                             CarryOver& carry_over);

}  // namespace tunewick::daemon::launch
