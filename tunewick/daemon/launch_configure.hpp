// The launch of one service pass.
//
// `configure` picks the model
// family and its managed environment, prepares that environment, checks the
// flags against the family, leases the family's folders, asks `decide` and
// adapts its answer to the family, completes the record and the launch
// options, and prints the summary. Everything it reads comes in as a
// parameter, so a pass can be decided without a running service.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/catalogue/addons.hpp"
#include "shared/error.hpp"
#include "shared/fetch.hpp"
#include "shared/hardware.hpp"
#include "shared/json.hpp"
#include "shared/launch_options.hpp"
#include "shared/runtime/environment.hpp"
#include "shared/settings.hpp"
#include "tunewick/daemon/launch.hpp"

namespace tunewick::daemon::launch {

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
