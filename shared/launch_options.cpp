/*
 * Maps launch options to their ids, converts option sets from and to JSON, and picks the model
 * name. One table, kOptions, serves both directions: by index from option to id, and by search
 * from id to option. LaunchOptions keeps its entries in a small vector with at most one per
 * option, because set() replaces an entry that is already there. ModelChoice::of() copies the
 * model options out of such a set, and model_name() weighs them against the saved choices.
 */
#include "shared/launch_options.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace tunewick {
namespace {

// One row of the table that ties an enumerator to its id.
struct Described {
  LaunchOption option;
  std::string_view id;
};

// Indexed by the enumeration's value.
constexpr std::array<Described, 30> kOptions = {{
    {LaunchOption::model, "model"},
    {LaunchOption::orv_lm, "orv-lm"},
    {LaunchOption::orv_vae, "orv-vae"},
    {LaunchOption::orv_dit, "orv-dit"},
    {LaunchOption::audiocpp, "audiocpp"},
    {LaunchOption::audiocpp_version, "audiocpp-version"},
    {LaunchOption::backend, "backend"},
    {LaunchOption::lm_backend, "lm-backend"},
    {LaunchOption::lora, "lora"},
    {LaunchOption::lora_scale, "lora-scale"},
    {LaunchOption::loop_depth, "loop-depth"},
    {LaunchOption::bits, "bits"},
    {LaunchOption::draft_text, "draft-text"},
    {LaunchOption::draft_music, "draft-music"},
    {LaunchOption::precision, "precision"},
    {LaunchOption::staged, "staged"},
    {LaunchOption::fixed_window, "fixed-window"},
    {LaunchOption::models, "models"},
    {LaunchOption::target, "target"},
    {LaunchOption::drafter, "drafter"},
    {LaunchOption::dit, "dit"},
    {LaunchOption::decoder, "decoder"},
    {LaunchOption::out, "out"},
    {LaunchOption::audio_device, "audio-device"},
    {LaunchOption::lm_device, "lm-device"},
    {LaunchOption::ar_python, "ar-python"},
    {LaunchOption::audio_python, "audio-python"},
    {LaunchOption::commands, "commands"},
    {LaunchOption::kv_cache_memory_bytes, "kv-cache-memory-bytes"},
    {LaunchOption::gpu_memory_utilization, "gpu-memory-utilization"},
}};

// Checks at compile time that row i holds the enumerator with value i, which option_id() relies on
// when it indexes without a search. A new enumerator needs a row at its own position and a larger
// array size.
constexpr bool indexed_in_order() {
  for (std::size_t i = 0; i < kOptions.size(); ++i) {
    if (static_cast<std::size_t>(kOptions[i].option) != i) return false;
  }
  return true;
}
static_assert(indexed_in_order(), "kOptions follows the enumeration");

// Derived from kOptions, so the list cannot drift from the table's order.
constexpr std::array<LaunchOption, kOptions.size()> kList = [] {
  std::array<LaunchOption, kOptions.size()> list{};
  for (std::size_t i = 0; i < kOptions.size(); ++i) list[i] = kOptions[i].option;
  return list;
}();

}  // namespace

// kList has static storage, so the span stays valid for the whole run.
std::span<const LaunchOption> launch_option_list() { return kList; }

// The argument must be a declared enumerator; there is no bounds check.
std::string_view option_id(LaunchOption option) { return kOptions[static_cast<std::size_t>(option)].id; }

std::optional<LaunchOption> launch_option(std::string_view id) {
  for (const Described& d : kOptions) {
    if (d.id == id) return d.option;
  }
  return std::nullopt;
}

bool is_switch(LaunchOption option) { return option == LaunchOption::staged || option == LaunchOption::fixed_window; }

bool is_path(LaunchOption option) {
  switch (option) {
    case LaunchOption::out:
    case LaunchOption::dit:
    case LaunchOption::lora:
    case LaunchOption::models:
    case LaunchOption::target:
    case LaunchOption::drafter:
    case LaunchOption::decoder:
    case LaunchOption::commands:
      return true;
    default:
      return false;
  }
}

bool is_interpreter(LaunchOption option) {
  return option == LaunchOption::ar_python || option == LaunchOption::audio_python;
}

// Stops at the first bad member and returns its error, so a caller gets no partly filled options.
Result<LaunchOptions> LaunchOptions::from_json(const json::Value& object) {
  const json::Object* members = object.as_object();
  if (!members) return fail("Invalid launch options");
  LaunchOptions options;
  for (const auto& [key, value] : *members) {
    auto option = launch_option(key);
    if (!option) return fail(fmt::format("Unknown launch option {}", key));
    // The id has been checked by now, so an unknown key is an error even when its value is null.
    if (value.is_null()) continue;
    // Text is stored as it stands, for switches too: "staged": "yes" is kept as "yes", and on() is
    // then false because it compares with "true".
    if (const std::string* text = value.as_string()) {
      // A key that occurs twice in the object keeps its first position and takes the later value.
      options.set(*option, *text);
    } else if (is_switch(*option) && value.is_bool()) {
      // A boolean becomes text here. False is stored as "false", so given() is true for that
      // switch while on() is false.
      options.set(*option, *value.as_bool() ? "true" : "false");
    } else {
      return fail("Invalid launch value");
    }
  }
  return options;
}

// Values are written as strings, switches included, and from_json() reads them back in the same
// order.
json::Value LaunchOptions::to_json() const {
  json::Value object = json::Value::object();
  for (const auto& [option, value] : entries_) object.set(option_id(option), value);
  return object;
}

// The pointer leads into entries_, so a later set() or erase() can invalidate it.
const std::string* LaunchOptions::text(LaunchOption option) const {
  for (const auto& [held, value] : entries_) {
    if (held == option) return &value;
  }
  return nullptr;
}

bool LaunchOptions::is(LaunchOption option, std::string_view value) const {
  const std::string* held = text(option);
  return held && *held == value;
}

void LaunchOptions::set(LaunchOption option, std::string value) {
  for (auto& [held, text] : entries_) {
    if (held == option) {
      text = std::move(value);
      return;
    }
  }
  entries_.emplace_back(option, std::move(value));
}

void LaunchOptions::erase(LaunchOption option) {
  std::erase_if(entries_, [option](const Entry& entry) { return entry.first == option; });
}

// `source` stays empty, since no launch option carries it. A set holds one value per option, so
// orv_dits gets at most one entry here.
ModelChoice ModelChoice::of(const LaunchOptions& options) {
  auto optional = [&](LaunchOption option) -> std::optional<std::string> {
    const std::string* value = options.text(option);
    return value ? std::optional<std::string>(*value) : std::nullopt;
  };
  ModelChoice choice;
  choice.model = optional(LaunchOption::model);
  choice.orv_lm = optional(LaunchOption::orv_lm);
  choice.orv_vae = optional(LaunchOption::orv_vae);
  if (auto dit = optional(LaunchOption::orv_dit)) choice.orv_dits.push_back(std::move(*dit));
  choice.precision = options.given(LaunchOption::precision);
  choice.commands = options.given(LaunchOption::commands);
  return choice;
}

bool ModelChoice::orvane_options() const { return orv_lm || !orv_dits.empty() || orv_vae; }

// An explicit model wins even beside Orvane options: model "x" with an orv_lm gives "x", and the
// orv_lm alone gives "orvane-1.5".
std::string model_name(const ModelChoice& choice, const json::Value& saved) {
  if (choice.model) return *choice.model;
  if (choice.orvane_options()) return "orvane-1.5";
  if (!choice.commands) {
    // `saved` may be null or lack the member: the lookup then yields a null value, as_string()
    // gives nullptr, and the default below applies.
    if (const std::string* saved_model = saved["model"].as_string()) return *saved_model;
  }
  return "brevix";
}

}  // namespace tunewick
