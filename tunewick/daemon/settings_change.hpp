// A change of the service's folders and launch choices (POST /api/settings),
// decided without touching anything: the decision reads no file, setting,
// environment variable or clock, so every outcome follows from its
// arguments. The route gathers what the service is doing and what the disk
// holds, and applies what is decided.
//
// The decision takes two steps because what to look for on disk depends on
// the request: read() takes the body apart against the running launch record
// and names the adapter to look for; the route looks for it and for the
// model files the selection needs; decide() then answers the refusal or what
// to save. Refusals come in a fixed order and the first that applies wins, so
// a request with several faults always hears of the same one.
//
// An accepted change always restarts the service: nothing runs with it in
// this pass. A model change on ready models is saved as a switch that the
// next pass keeps or undoes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "shared/catalogue/addons.hpp"
#include "shared/error.hpp"
#include "shared/json.hpp"

namespace tunewick::daemon::settings_change {

// What the service is doing when the change arrives.
struct Now {
  bool profiling = false;
  bool shutting_down = false;
  bool ready = false;           // readiness "ready"
  json::Value record;           // the applied launch record; the saved choices are its "saved"
  json::Value options;          // this pass's launch options ("models", "out", "bits")
  std::filesystem::path home;   // the folder "~" stands for
  Result<bool> generating = false;  // a song group is in the worker
  Result<bool> waiting = false;     // a stored version may still be handed to the worker in this pass
};

// The request taken apart.
struct Asked {
  std::filesystem::path models;       // as given, "~" expanded
  std::filesystem::path audio;        // as given, "~" expanded
  std::optional<json::Value> launch;  // the checked choices, the saved model selection kept where they name none
  json::Value selection;              // what will run: the command line's models, or else the choices
  std::optional<addons::Orv15> orv15;  // the selection's 1.5-generation models
  bool model_change = false;          // the selection is not what runs now
  bool lora_asked = false;            // the choices name an adapter, if only as null
  std::optional<std::string> adapter;  // the adapter path to look for on disk
};

// The body's "models", "audio" and "launch" against what runs: refused while
// a benchmark runs or the service shuts down, for a folder that is missing
// or not a text, for choices settings::checked_launch refuses, and for an
// adapter asked of models named on the service's command line.
Result<Asked> read(const json::Value& body, const Now& now);

// What the route found on disk for the request.
struct Found {
  Result<std::string> adapter = std::string();  // Asked::adapter as the worker will load it (when asked)
  Status files;                                 // the models folder holds what the selection needs
};

// What to save.
struct Plan {
  std::filesystem::path models;       // made canonical before it is saved
  std::filesystem::path audio;        // made if missing, then canonical
  std::optional<json::Value> launch;  // the launch choices, when the request had any
  // For a model switch: the selection that runs now, {"models", "audio",
  // "launch"}, which the next pass puts back if the new models fail.
  std::optional<json::Value> switch_from;
};

// The plan, or the refusal: the adapter or model files that are not there,
// a song being generated, or a change of models or loop depth while a
// stored version may still run with the old ones.
Result<Plan> decide(const Asked& asked, const Found& found, const Now& now);

// The settings patch of a plan whose folders are now `models` and `audio`:
// {"models", "audio", "launch" when the plan has choices}.
json::Value patch(const Plan& plan, const std::filesystem::path& models, const std::filesystem::path& audio);

}  // namespace tunewick::daemon::settings_change
