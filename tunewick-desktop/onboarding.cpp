/*
 * Collects the setup page's status from the hardware, the settings and the disk, and turns the
 * user's choice into a settings patch. save_setup first has the launch choice checked, then lets
 * check_folder test the folder and extend the patch, and last compares the choice with the current
 * settings to pick the way of saving. The patch is a local value until that last step, so each
 * check can simply return its message.
 */
#include "tunewick-desktop/onboarding.hpp"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "shared/audio_install.hpp"
#include "shared/catalogue/addons.hpp"
#include "shared/catalogue/models.hpp"
#include "shared/plan.hpp"
#include "shared/settings.hpp"
#include "shared/text.hpp"
#include "tunewick-desktop/audio_catalog.hpp"
#include "tunewick-desktop/audio_engine.hpp"
#include "tunewick-desktop/audio_models.hpp"
#include "tunewick-desktop/download_folder.hpp"

namespace tunewick_desktop::launch {
namespace {

namespace fs = std::filesystem;
namespace json = tunewick::json;
using tunewick::fail;
using tunewick::Status;

// The result is a reference, so it is for immediate use while the settings live; saved_choices
// hands it straight to set().
const json::Value& or_null(const json::Value& settings, std::string_view key) { return settings[key]; }

// The precision whose loading folder the inspection describes: none on the
// MLX path (its widths are not precisions), else the saved one when it
// reads, else the plan's.
std::optional<tunewick::plan::Precision> inspected_precision(const std::optional<tunewick::plan::Plan>& plan,
                                                             const json::Value& settings) {
  if (plan && plan->runtime == tunewick::plan::Runtime::mlx) return std::nullopt;
  if (const std::string* saved = settings["launch"]["precision"].as_string()) {
    if (auto parsed = tunewick::plan::Precision::parse(*saved)) return parsed;
  }
  if (plan) return plan->precision;
  return std::nullopt;
}

// managed_sheet compares text, not files. With models "/data/m", a saved "/data/m/sheetsage2"
// gives true, while the same folder reached through a link or written with a trailing slash gives
// false. This is the form check_folder writes. With no models folder saved it stays false.
json::Value saved_choices(const json::Value& settings) {
  const std::string* models = settings["models"].as_string();
  bool managed_sheet = false;
  if (models) {
    const std::string standard = (fs::path(*models) / "sheetsage2").string();
    managed_sheet = settings["sheetsage2"] == json::Value(standard);
  }
  auto width = tunewick::models::saved_mlx_width(settings);
  json::Value out = json::Value::object();
  out.set("models", or_null(settings, "models"));
  out.set("mlx_bits", width ? json::Value(*width) : json::Value());
  out.set("managed_sheet", managed_sheet);
  out.set("launch", or_null(settings, "launch"));
  out.set("onboarded", settings["onboarded"] == json::Value(true));
  out.set("language", or_null(settings, "interface_language"));
  return out;
}

// Whether the audio.cpp choice can start: its engine build is ready, its
// model may be launched and is installed in the folder.
bool audiocpp_ready(const json::Value& launch, const fs::path& folder) {
  const std::string* model = launch["audiocpp"].as_string();
  const std::string* version = launch["audiocpp_version"].as_string();
  bool engine = false;
  // The pinned build is judged by the engine's own readiness. Another version passes only when the
  // settings already hold exactly this pair: with model a at version V saved, a at V passes and b
  // at V fails. A choice without a version fails.
  if (version && *version == tunewick::audio_install::kPinnedBuild) {
    engine = audio_engine::ready();
  } else if (auto saved = audio_models::saved_engine(tunewick::settings::read())) {
    engine = model && version && saved->first == *model && saved->second == *version;
  }
  const std::string id = model ? *model : std::string();
  if (!engine || !audio_catalog::launchable(id)) return false;
  const auto installed = audio_models::installed(folder);
  return std::find(installed.begin(), installed.end(), id) != installed.end();
}

// The add-ons the chosen model needs in the folder (SheetSage2 apart).
tunewick::Result<tunewick::addons::Addons> model_addons(const json::Value& launch) {
  // from_launch may refuse the launch values, and its error goes up unchanged. The two flags below
  // test one and the same key, so at most one of them is set.
  auto orv15 = tunewick::addons::Orv15::from_launch(launch);
  if (!orv15) return fail(std::move(orv15.error()));
  tunewick::addons::Addons wanted;
  wanted.orv15 = std::move(*orv15);
  wanted.orv10 = json::text_is(launch, "model", "orvane-1.0");
  wanted.yue2 = json::text_is(launch, "model", "yue2");
  return wanted;
}

// Checks the folder for the choice and adds "models" (and "sheetsage2") to
// the patch.
Status check_folder(const std::string& given, const json::Value& launch, bool sheetsage2, json::Value& patch) {
  std::error_code error;
  // A relative path is resolved against the working directory here, so the saved folder does not
  // depend on where the program is started next time.
  const fs::path folder = fs::absolute(given, error);
  if (error) return tunewick::fail_errno(error.value());
  // With an error code passed in, is_directory returns false instead of throwing, so a path that
  // cannot be examined gets this message too.
  if (!fs::is_directory(folder, error)) return fail(fmt::format("No folder at {}", folder.string()));
  if (json::text_is(launch, "model", "audiocpp") && !audiocpp_ready(launch, folder)) {
    return fail("Complete setup for the selected audio.cpp model first");
  }
  auto addons = model_addons(launch);
  if (!addons) return fail(std::move(addons.error()));
  if (!addons->empty() && addons->needs_install(folder)) return fail("Complete setup for the selected music model first");
  // When SheetSage2 is not asked for, the patch carries no key for it.
  if (sheetsage2) {
    if (!tunewick::addons::sheet_ready(folder)) return fail("Complete the SheetSage2 download and setup first");
    patch.set("sheetsage2", tunewick::text::lossy_utf8((folder / "sheetsage2").string()));
  }
  patch.set("models", tunewick::text::lossy_utf8(folder.string()));
  return {};
}

// Whether the choice changes which model runs, compared key by key.
bool model_changes(const json::Value& current, const json::Value& next) {
  // Other launch keys do not count as a change of model: a choice that differs only in orv_vae is
  // a switch, one that differs only in precision is not.
  for (const char* key : {"model", "audiocpp", "audiocpp_version", "orv_lm", "orv_dit", "orv_vae"}) {
    if (!(current["launch"][key] == next[key])) return true;
  }
  return false;
}

}  // namespace

json::Value onboarding(bool running) { return onboarding(running, tunewick::hardware::detect()); }

json::Value onboarding(bool running, const tunewick::hardware::Hardware& hardware) {
  const auto plan = tunewick::plan::recommend(hardware);
  // One snapshot serves the inspection, the saved engine and the saved choices, so these parts of
  // the object describe the same settings. Without a saved models folder the inspection stays
  // null.
  const json::Value settings = tunewick::settings::read();
  json::Value inspection;
  if (const std::string* models = settings["models"].as_string()) {
    inspection = tunewick::models::inspect(*models, inspected_precision(plan, settings)).to_json();
  }
  json::Value saved_engine;
  if (auto engine = audio_models::saved_engine(settings)) {
    // The pair is sent as a two-element array, model first and version second.
    saved_engine = json::Value(json::Array{json::Value(engine->first), json::Value(engine->second)});
  }
  json::Value out = json::Value::object();
  out.set("running", running);
  out.set("audio_models", audio_models::cards());
  out.set("audio_pin", tunewick::audio_install::kPinnedBuild);
  out.set("saved_engine", std::move(saved_engine));
  out.set("hardware", hardware.to_json());
  out.set("recommended", plan ? plan->to_json() : json::Value());
  out.set("settings", saved_choices(settings));
  out.set("models", std::move(inspection));
  auto downloaded = download_folder::recalled();
  out.set("download_folder", downloaded ? json::Value(*downloaded) : json::Value());
  return out;
}

Status save_setup(const std::optional<std::string>& models, const json::Value& launch, bool sheetsage2) {
  auto checked = tunewick::settings::checked_launch(launch);
  if (!checked) return fail(std::move(checked.error()));
  json::Value patch = json::Value::object();
  // From here on the checked form is used, not the caller's launch value, so the folder checks,
  // the comparison and the saved file all see the same choice.
  patch.set("launch", *checked);
  patch.set("onboarded", true);

  // A folder of nothing but blanks counts as not given. The folder checks are then skipped and the
  // patch holds only launch and onboarded; an audio.cpp choice is refused instead, because it has
  // to be found installed in a folder.
  const std::string folder = models ? std::string(tunewick::text::trim(*models)) : std::string();
  if (folder.empty()) {
    if (json::text_is(*checked, "model", "audiocpp")) return fail("Choose an audio.cpp model directory first");
  } else if (auto ready = check_folder(folder, *checked, sheetsage2, patch); !ready) {
    return ready;
  }

  const json::Value current = tunewick::settings::read();
  // All three conditions must hold. A first setup, or one without a saved models folder, has no
  // earlier model to switch from and goes through the plain merge.
  const bool switching = model_changes(current, *checked) && current["onboarded"] == json::Value(true) &&
                         current["models"].is_string();
  Status saved = switching ? tunewick::settings::ModelSwitch::save(patch, current) : tunewick::settings::merge(patch);
  // The saved choice is the user's answer to the folder a download went
  // into: from now on the page offers what the settings say.
  if (saved) {
    // This runs only after a successful save, so a failed one keeps the note. Failing to drop the
    // note is merely printed: the choice is already saved and the caller is told so.
    if (auto forgotten = download_folder::forget(); !forgotten) {
      std::fprintf(stderr, "%s\n", forgotten.error().chain_text().c_str());
    }
  }
  return saved;
}

}  // namespace tunewick_desktop::launch
