/*
 * Answers requests about the daemon's configuration: the folders and launch choices of the running
 * pass, the model families on disk, the release check and the tray setting. A settings change goes
 * through one chain: service_now captures the service's state, settings_change::read interprets
 * the body against it, look_on_disk tests the files involved, settings_change::decide turns the
 * findings into a plan, and save writes it. The restart flags are set only after that write, so a
 * refused change leaves the pass running. The other handlers report or save without a restart.
 */
#include "tunewick/daemon/routes_settings.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "shared/catalogue/addons.hpp"
#include "shared/catalogue/models.hpp"
#include "shared/settings.hpp"
#include "shared/update.hpp"
#include "tunewick/daemon/app.hpp"
#include "tunewick/daemon/audiocpp.hpp"
#include "tunewick/daemon/json_file.hpp"
#include "tunewick/daemon/routes_common.hpp"
#include "tunewick/daemon/settings_change.hpp"

namespace tunewick::daemon::api {
namespace {

namespace fs = std::filesystem;
using json::text_is;

// The folders a models folder may hold the language model in: one per
// precision, then the MLX conversions.
constexpr std::array<std::string_view, 7> kLanguageModelFolders = {"lm",      "lm-int8",     "lm-int4",    "lm-fp8",
                                                                   "lm-mxfp8", "lm-mlx-4bit", "lm-mlx-8bit"};

// The first variable that is set wins. With the "." fallback, "~/x" becomes "./x", which lora_path
// refuses because it is not absolute.
std::string home_folder() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (const char* value = std::getenv(name)) return value;
  }
  return ".";
}

// The view points into the string inside launch_options, so that value must outlive it. A
// temporary passed straight on to mlx_ready lasts until the call returns.
std::optional<std::string_view> bits_option(const json::Value& launch_options) {
  const std::string* bits = launch_options["bits"].as_string();
  return bits ? std::optional<std::string_view>(*bits) : std::nullopt;
}

bool runs_on_mlx(const json::Value& launch_record) {
  return text_is(launch_record["recommended"], "runtime", "mlx");
}

// What the service is doing, for the settings change to be decided against.
settings_change::Now service_now(App& app) {
  settings_change::Now now;
  now.profiling = app.service.profiling();
  now.shutting_down = app.service.shutting_down;
  now.ready = text_is(app.service.state(), "readiness", "ready");
  now.record = app.launch_record();
  now.options = app.launch_options();
  now.home = home_folder();
  auto group = app.queue.current_group();
  // An error reading the group is kept in the field instead of ending the request here, so decide
  // receives it with the other facts.
  now.generating = group ? Result<bool>(!group->empty()) : Result<bool>(fail(group.error()));
  now.waiting = dispatchable(app, false);
  return now;
}

// An adapter path as the worker will load it: absolute, a folder or a
// .safetensors file, in canonical form.
Result<std::string> lora_path(const std::string& text, const fs::path& home) {
  // Only a leading "~/" is expanded: with home /home/me, "~/loras/a" becomes /home/me/loras/a,
  // while "loras/a" stays relative and is refused below.
  const fs::path path = text.rfind("~/", 0) == 0 ? home / text.substr(2) : fs::path(text);
  std::error_code ec;
  const bool usable = path.is_absolute() && (fs::is_directory(path, ec) ||
                                             (fs::is_regular_file(path, ec) && path.extension() == ".safetensors"));
  fs::path canonical = usable ? fs::canonical(path, ec) : fs::path();
  if (!usable || ec) return fail("Choose an existing local LoRA .safetensors file or adapter folder");
  return canonical.string();
}

// The files the selection in effect needs are in the models folder, and an
// add-on family's environment is ready: a selection is saved only once its
// set-up has succeeded, so the next pass does not fail to start with it.
Status model_files(const settings_change::Asked& asked, const settings_change::Now& now,
                   const addons::Catalogue& catalogue) {
  const json::Value& selection = asked.selection;
  const fs::path& folder = asked.models;
  if (text_is(selection, "model", "audiocpp")) {
    const std::string* id = selection["audiocpp"].as_string();
    if (!id) return fail("Choose an audio.cpp model");
    const std::string* build = selection["audiocpp_version"].as_string();
    auto resolved = audiocpp::resolve(folder, *id, build ? std::string_view(*build) : audio_install::kPinnedBuild);
    if (!resolved) return fail(std::move(resolved.error()));
    return {};
  }
  // The add-on families are tested before the general layout because each has its own file check;
  // the folder tests further down are for what remains.
  if (asked.orv15) return asked.orv15->check(folder, catalogue);
  if (text_is(selection, "model", "orvane-1.0")) return addons::check_orv10(folder, catalogue);
  if (text_is(selection, "model", "yue2")) return addons::check_yue2(folder, catalogue);
  // Without a model change, an MLX service skips this stricter test and takes the folder test
  // below, whose list includes the MLX folders.
  if (asked.model_change && runs_on_mlx(now.record)) {
    if (!models::mlx_ready(models::inspect(folder, std::nullopt, catalogue), bits_option(now.options))) {
      return fail("The models directory must contain an MLX language model, drafter, dit and decoder");
    }
    return {};
  }
  std::error_code ec;
  // One language model folder of any precision is enough: lm-int4 with dit and decoder passes, dit
  // and decoder alone do not. A folder that cannot be examined counts as absent.
  const bool lm = std::any_of(kLanguageModelFolders.begin(), kLanguageModelFolders.end(),
                              [&](std::string_view name) { return fs::is_directory(folder / name, ec); });
  if (!lm || !fs::is_directory(folder / "dit", ec) || !fs::is_directory(folder / "decoder", ec)) {
    return fail("The models directory must contain the lm, dit and decoder folders");
  }
  return {};
}

// Failures are stored in the result, not returned, so decide sees the outcome of both checks. The
// adapter is examined only when the request names one.
settings_change::Found look_on_disk(const settings_change::Asked& asked, const settings_change::Now& now,
                                   const addons::Catalogue& catalogue) {
  settings_change::Found found;
  if (asked.adapter) found.adapter = lora_path(*asked.adapter, now.home);
  found.files = model_files(asked, now, catalogue);
  return found;
}

// Makes the library folder, then saves the plan with both folders in
// canonical form.
Status save(const settings_change::Plan& plan) {
  std::error_code ec;
  fs::create_directories(plan.audio, ec);
  if (ec) return fail(Error::system(ec.value()));
  // canonical needs an existing path, which is why the library folder is created first. The models
  // folder is not created, so a missing one ends the save before any setting is written.
  const fs::path models = fs::canonical(plan.models, ec);
  if (ec) return fail(Error::system(ec.value()));
  const fs::path audio = fs::canonical(plan.audio, ec);
  if (ec) return fail(Error::system(ec.value()));
  const json::Value change = settings_change::patch(plan, models, audio);
  // Saving through ModelSwitch hands over the previous selection, which serve can put back when a
  // pass fails to start with the new one.
  if (plan.switch_from) return settings::ModelSwitch::save(change, *plan.switch_from);
  return write_settings(change);
}

}  // namespace

Result<Reply> settings_snapshot(const RouteInput& in) { return Reply::json(in.app.settings()); }

Result<Reply> change_settings(const RouteInput& in) {
  const settings_change::Now now = service_now(in.app);
  auto asked = settings_change::read(in.body, now);
  if (!asked) return fail(asked.error());
  // Both read and decide use the one snapshot taken above, so they judge the request against the
  // same state.
  auto plan = settings_change::decide(*asked, look_on_disk(*asked, now, in.app.catalogue()), now);
  if (!plan) return fail(plan.error());
  if (auto saved = save(*plan); !saved) return fail(saved.error());
  // Whoever sees shutting_down must also see restart.
  in.app.service.restart = true;
  // Once serving has ended, serve_app reads restart and returns kRestartCode; serve then runs
  // another pass, which reads the saved settings afresh.
  in.app.service.shutting_down = true;
  return accepted(flag_document("restarting"));
}

Result<Reply> launch_record(const RouteInput& in) { return Reply::json(in.app.launch_record()); }

Result<Reply> installed_models(const RouteInput& in) {
  const json::Value snapshot = in.app.settings();
  const std::string* text = snapshot["models"].as_string();
  if (!text) return fail("Missing models directory");
  const fs::path folder = *text;
  const models::Inspection found = models::inspect(folder, std::nullopt, in.app.catalogue());
  // On MLX the language model must suit the launch's bits option; elsewhere one precision found is
  // enough.
  const bool lm = runs_on_mlx(in.app.launch_record()) ? models::mlx_ready(found, bits_option(in.app.launch_options()))
                                                     : !found.precisions.empty();

  json::Value doc = json::Value::object();
  doc.set("brevix", lm && found.dit && found.decoder);
  // The inspection's flag is tested first, so the family's own check runs only when its weights
  // were found. A failed check reports false, not an error.
  doc.set("yue2", found.weights.yue2 && addons::check_yue2(folder, in.app.catalogue()).has_value());
  doc.set("orv10", found.weights.orv10 && addons::check_orv10(folder, in.app.catalogue()).has_value());
  json::Value sets = json::Value::array();
  for (const models::Combination& set : found.orv15) {
    // Each set is an array whose order is fixed: lm, dit, vae.
    json::Value one = json::Value::array();
    one.push_back(set.lm);
    one.push_back(set.dit);
    one.push_back(set.vae);
    sets.push_back(std::move(one));
  }
  doc.set("orv15", std::move(sets));
  audiocpp::inventory(doc, folder);
  return Reply::json(doc);
}

Result<Reply> update_status(const RouteInput&) { return Reply::json(update::status()); }

Result<Reply> update(const RouteInput& in) {
  // The choices are saved before the check, and a failed save ends the request without one. Only a
  // JSON true asks for the check; "true" as text gets the plain status.
  if (auto saved = update::save_choices(in.body); !saved) return fail(saved.error());
  if (in.body.is_object() && in.body["check"] == json::Value(true)) return Reply::json(update::check());
  return Reply::json(update::status());
}

Result<Reply> desktop(const RouteInput&) {
  json::Value answer = json::Value::object();
  // Read through settings::read, not the pass's snapshot, because this choice can be saved without
  // a restart.
  const json::Value saved = settings::read()["close_to_tray"];
  answer.set("close_to_tray", saved.is_bool() ? saved : json::Value(false));
  return Reply::json(answer);
}

Result<Reply> save_desktop(const RouteInput& in) {
  const json::Value* value = in.body.is_object() ? in.body.find("close_to_tray") : nullptr;
  if (!value || !value->is_bool()) return fail("close_to_tray must be true or false");
  // The same one-key document is written and answered, so other keys in the body are ignored.
  json::Value answer = json::Value::object();
  answer.set("close_to_tray", *value);
  if (auto merged = write_settings(answer); !merged) return fail(merged.error());
  return Reply::json(answer);
}

}  // namespace tunewick::daemon::api
