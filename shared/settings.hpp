// The settings file and the launch choices kept in it.
//
// `settings.json` in the configuration folder is one JSON object, written
// with two-space indentation and its keys in insertion order; both programs
// read and change it through this module. A change replaces whole top-level
// keys (a null removes one) and rewrites the file through a temporary sibling
// and a rename, so readers see the old file or the new one.
//
// Two programs share the file, so every read-change-write takes an advisory
// lock beside it (`settings.lock`); changes from threads and processes are
// serialised and none is lost. A file that exists but does not hold a JSON
// object is never replaced silently: a change first keeps it aside as
// `settings.json.bad-<UTC time>` and says so on standard error.
//
// The launch choices (the `launch` object) are validated and normalised by
// checked_launch(), the one place that knows their rules.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "shared/error.hpp"
#include "shared/json.hpp"

namespace tunewick::settings {

// <config_dir>/settings.json.
std::filesystem::path path();

// The settings object; an empty object when the file is missing, unreadable,
// not JSON or not an object. Names that are neither launch fields nor manual
// launch choices are dropped from `launch` and from the launch objects of a
// pending model switch. Never fails.
json::Value read();

// Applies `patch` (an object of top-level keys; null removes a key, a removed
// key's place is taken by the last key) and rewrites the file. A patch that is
// not an object changes nothing but still rewrites the file. The error is the
// system's, of the folder, the lock, the temporary file or the rename.
Status merge(const json::Value& patch);

// The ten launch fields: mode, model, orv_lm, orv_dit, orv_vae, loop_depth,
// lora, lora_scale, audiocpp, audiocpp_version.
bool is_launch_field(std::string_view name);

// The ten manual launch choices, which only manual mode applies: precision,
// staged, low_vram, split_vocab, decoder_half, with_drafter, compile_audio,
// audio_vram_gib, kv_cache_memory_bytes, gpu_memory_utilization.
bool is_manual_choice(std::string_view name);

// 1 to 64 bytes of A-Z, a-z, 0-9, '-' and '_'.
bool valid_audiocpp_id(std::string_view text);

// The normalised launch object, or the message of the first rule that fails.
Result<json::Value> checked_launch(const json::Value& choices);

// One manual launch choice (precision, staged, ..., kv_cache_memory_bytes).
Status check_launch_choice(std::string_view key, const json::Value& value);

// A model switch that waits for the worker's verdict, kept under
// `pending_model` as {"previous": selection, "requested": selection}.
struct ModelSwitch {
  json::Value previous;
  json::Value requested;

  // {"models", "audio", "launch"} copied from `settings` (null when absent).
  static json::Value selection(const json::Value& settings);

  // Saves `change` (top-level keys) together with the pending switch from
  // the selection of `settings` (the settings before the change) to the
  // selection with the changed keys, in one merge.
  static Status save(const json::Value& change, const json::Value& settings);

  // The stored switch when it still requests what `settings` selects now.
  static std::optional<ModelSwitch> pending(const json::Value& settings);

  // Settles `change`: with `keep` the new selection stays, otherwise the
  // previous one is put back; the pending switch is removed either way. False,
  // with nothing written, when the stored switch is not this one.
  static Result<bool> finish(const ModelSwitch& change, bool keep);
};

}  // namespace tunewick::settings
