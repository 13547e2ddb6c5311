// The launch options of one service start, and the rule that picks the model
// family from them.
//
// `LaunchOptions` holds the service flags that one command line of `serve`
// or `service start` gave, read once at the edge (tunewick/args) and passed
// on as this value: each option by its `LaunchOption` identifier with its
// value as text (paths already absolute, a switch "true"), in the order they
// were set. Its JSON form is an object of option ids ("orv-lm") to texts in
// that order; a background service gets the same options back as
// `--<id> <value>` arguments, and a running service serves them, completed
// with its folders, for a client to compare.
//
// `ModelChoice` is what the model options name; `model_name` is the one rule
// that turns it and the saved launch choices into a model family, used by
// the selection of components (`addons::model_selection`), by the choice of
// the environment kind (`runtime::Launch::resolve`) and by the service.
//
// Plain values; nothing here keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/error.hpp"
#include "shared/json.hpp"

namespace tunewick {

// Every service option but the listen port, in the order the help lists them.
enum class LaunchOption : std::uint8_t {
  model,
  orv_lm,
  orv_vae,
  orv_dit,
  audiocpp,
  audiocpp_version,
  backend,
  lm_backend,
  lora,
  lora_scale,
  loop_depth,
  bits,
  draft_text,
  draft_music,
  precision,
  staged,
  fixed_window,
  models,
  target,
  drafter,
  dit,
  decoder,
  out,
  audio_device,
  lm_device,
  ar_python,
  audio_python,
  commands,
  kv_cache_memory_bytes,
  gpu_memory_utilization,
};

// All of them, in that order.
std::span<const LaunchOption> launch_option_list();

// The option's id, which is its long flag without the dashes: "orv-lm".
std::string_view option_id(LaunchOption option);

// The option of an id, or none.
std::optional<LaunchOption> launch_option(std::string_view id);

// A switch takes no value on the command line: staged, fixed-window.
bool is_switch(LaunchOption option);

// Options whose value names a file or folder: made absolute and canonical
// when read, compared by canonical path.
bool is_path(LaunchOption option);

// The interpreter options: made absolute only when they are paths, never
// resolved, compared as interpreters.
bool is_interpreter(LaunchOption option);

class LaunchOptions {
 public:
  using Entry = std::pair<LaunchOption, std::string>;

  // An object of option ids to texts; a switch may also hold a boolean, and
  // a null member counts as absent. Another id or value is an error.
  static Result<LaunchOptions> from_json(const json::Value& object);
  json::Value to_json() const;

  // The options in the order they were set.
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  bool given(LaunchOption option) const { return text(option) != nullptr; }
  // The option's value, or nullptr when it was not given.
  const std::string* text(LaunchOption option) const;
  // Given with exactly this value.
  bool is(LaunchOption option, std::string_view value) const;
  // A switch that is on.
  bool on(LaunchOption option) const { return is(option, "true"); }

  // Replaces the option's value where it stands, else appends it.
  void set(LaunchOption option, std::string value);
  void erase(LaunchOption option);

 private:
  std::vector<Entry> entries_;
};

// The model options of one command line, whatever it was parsed from.
struct ModelChoice {
  std::optional<std::string> model;    // --model
  std::optional<std::string> orv_lm;   // --orv-lm
  std::optional<std::string> orv_vae;  // --orv-vae
  std::vector<std::string> orv_dits;   // every --orv-dit
  std::optional<std::string> source;   // --source (setup and download only)
  bool precision = false;              // --precision was given
  bool commands = false;               // custom worker commands replace the saved choices

  // The model options of launch options.
  static ModelChoice of(const LaunchOptions& options);

  // An --orv-lm, --orv-dit or --orv-vae was given.
  bool orvane_options() const;
};

// The model family the choice names: --model; else "orvane-1.5" when an
// Orvane option is given; else, unless custom worker commands replace them,
// the saved launch choices' `model` when it is a text; else "brevix".
// `saved` is the settings' launch object, or null.
std::string model_name(const ModelChoice& choice, const json::Value& saved);

}  // namespace tunewick
