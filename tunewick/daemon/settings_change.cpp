#include "tunewick/daemon/settings_change.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "shared/audio_install.hpp"
#include "shared/settings.hpp"

namespace tunewick::daemon::settings_change {
namespace {

namespace fs = std::filesystem;
using json::text_is;

// The launch keys that choose the models.
constexpr std::array<std::string_view, 6> kSelectionKeys = {"model",   "orv_lm",   "orv_dit",
                                                            "orv_vae", "audiocpp", "audiocpp_version"};
// The audio.cpp build of a selection that names none.
constexpr std::string_view kPinnedAudioCppBuild = audio_install::kPinnedBuild;

// "~" alone is the home folder and "~/rest" a path inside it.
fs::path expand_home(const std::string& text, const fs::path& home) {
  if (text == "~") return home;
  if (text.rfind("~/", 0) == 0) return home / text.substr(2);
  return text;
}

Result<fs::path> body_folder(const json::Value& body, std::string_view key, const fs::path& home) {
  const json::Value* value = body.find(key);
  if (!value) return fail(fmt::format("'{}'", key));
  const std::string* text = value->as_string();
  if (!text) return fail("expected str, bytes or os.PathLike object");
  return expand_home(*text, home);
}

std::string audiocpp_build(const json::Value& selection, std::string_view fallback) {
  const std::string* build = selection["audiocpp_version"].as_string();
  return build ? *build : std::string(fallback);
}

// Whether `selection` asks for other models than the running `record`;
// `wanted` is the selection's own 1.5-generation choice.
Result<bool> model_changed(const json::Value& selection, const std::optional<addons::Orv15>& wanted,
                           const json::Value& record) {
  const bool audiocpp = text_is(selection, "model", "audiocpp");
  if (audiocpp != text_is(record, "model", "audiocpp")) return true;
  if (audiocpp) {
    return !(selection["audiocpp"] == record["audiocpp"]) ||
           audiocpp_build(selection, kPinnedAudioCppBuild) != audiocpp_build(record, "");
  }
  for (std::string_view family : {"orvane-1.0", "yue2"}) {
    if (text_is(selection, "model", family) != text_is(record, "model", family)) return true;
  }
  auto running = addons::Orv15::from_launch(record);
  if (!running) return fail(running.error());
  if (!wanted && !*running) return false;
  return !(wanted && *running && *wanted == **running);
}

// The body's launch choices, checked, with the saved model selection kept
// for the keys they leave out; none when the body has none (or null).
Result<std::optional<json::Value>> launch_choices(const json::Value* given, const json::Value& saved) {
  if (!given) return std::nullopt;
  auto checked = settings::checked_launch(*given);
  if (!checked) return fail(checked.error());
  for (std::string_view key : kSelectionKeys) {
    const json::Value* kept = saved.find(key);
    if (!checked->contains(key) && kept) checked->set(key, *kept);
  }
  return std::optional<json::Value>(std::move(*checked));
}

// The adapter of the choices: looked for when it is asked for or the models
// change, else the running one kept.
void take_adapter(Asked& asked, const json::Value& saved) {
  if (!asked.launch) return;
  json::Value& launch = *asked.launch;
  if (asked.lora_asked || asked.model_change) {
    if (const std::string* lora = launch["lora"].as_string()) asked.adapter = *lora;
    return;
  }
  for (std::string_view key : {"lora", "lora_scale"}) {
    if (const json::Value* kept = saved.find(key)) launch.set(key, *kept);
  }
}

// A change of models or loop depth waits until no stored version may still
// run with the old ones.
Status queued_versions_allow(const json::Value& launch, bool model_change, const Now& now) {
  const std::uint64_t depth = launch["loop_depth"].as_u64().value_or(2);
  if (!model_change && now.record["loop_depth"].as_u64() == depth) return {};
  if (!now.waiting) return fail(now.waiting.error());
  if (!*now.waiting) return {};
  return fail(ErrorKind::busy, model_change ? "Wait for queued songs to finish before changing models"
                                            : "Wait for queued songs to finish before changing loop depth");
}

}  // namespace

Result<Asked> read(const json::Value& body, const Now& now) {
  if (now.profiling) return fail(ErrorKind::busy, "A performance profile is running");
  if (now.shutting_down) return fail(ErrorKind::busy, "Service is shutting down");
  Asked asked;
  auto models = body_folder(body, "models", now.home);
  if (!models) return fail(models.error());
  auto audio = body_folder(body, "audio", now.home);
  if (!audio) return fail(audio.error());
  asked.models = std::move(*models);
  asked.audio = std::move(*audio);

  const json::Value& saved = now.record["saved"];
  const bool from_cli = text_is(now.record, "model_source", "cli");
  const json::Value* given = body.find("launch");
  if (given && given->is_null()) given = nullptr;
  auto launch = launch_choices(given, saved);
  if (!launch) return fail(launch.error());
  asked.launch = std::move(*launch);

  // A model named on the service's command line stays whatever the request
  // asks: the checks look at what runs.
  asked.selection = from_cli || !asked.launch ? now.record : *asked.launch;
  auto orv15 = addons::Orv15::from_launch(asked.selection);
  if (!orv15) return fail(orv15.error());
  asked.orv15 = std::move(*orv15);
  auto changed = model_changed(asked.selection, asked.orv15, now.record);
  if (!changed) return fail(changed.error());
  asked.model_change = *changed;

  asked.lora_asked = given && given->contains("lora");
  if (asked.lora_asked && from_cli) {
    return fail("This service uses command-line model settings. Restart it with --lora");
  }
  take_adapter(asked, saved);
  return asked;
}

Result<Plan> decide(const Asked& asked, const Found& found, const Now& now) {
  Plan plan{asked.models, asked.audio, asked.launch, std::nullopt};
  if (asked.adapter) {
    if (!found.adapter) return fail(found.adapter.error());
    plan.launch->set("lora", *found.adapter);
  }
  if (!found.files) return fail(found.files.error());
  if (!now.generating) return fail(now.generating.error());
  if (*now.generating) {
    return fail(ErrorKind::busy, "A song is being generated; change the directories when it has finished");
  }
  // An adapter changes what the language model computes, as a new model does.
  const bool model_change = asked.model_change || asked.lora_asked;
  if (plan.launch) {
    if (auto allowed = queued_versions_allow(*plan.launch, model_change, now); !allowed) return fail(allowed.error());
  }
  if (model_change && now.ready) {
    json::Value before = json::Value::object();
    before.set("models", now.options["models"]);
    before.set("audio", now.options["out"]);
    before.set("launch", now.record["saved"]);
    plan.switch_from = std::move(before);
  }
  return plan;
}

json::Value patch(const Plan& plan, const fs::path& models, const fs::path& audio) {
  json::Value change = json::Value::object();
  change.set("models", models.string());
  change.set("audio", audio.string());
  if (plan.launch) change.set("launch", *plan.launch);
  return change;
}

}  // namespace tunewick::daemon::settings_change
