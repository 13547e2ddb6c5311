#include "tunewick/daemon/launch.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "shared/models.hpp"
#include "shared/text.hpp"
#include "tunewick/args.hpp"

namespace tunewick::daemon::launch {
namespace {

namespace fs = std::filesystem;
using plan::Precision;

constexpr std::uint64_t kGiB = 1ull << 30;

std::optional<unsigned> depth_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Numbers the worker reads are written in their shortest decimal form.
std::string shortest(double value) { return fmt::format("{}", value); }

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A prepared drafter folder holds the draft model's weights and its configuration.
bool holds_drafter(const fs::path& folder) {
  return is_file(folder / "model.safetensors") && is_file(folder / "config.json");
}

bool same_folder(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code ea, eb;
  fs::path ca = fs::canonical(a, ea);
  fs::path cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

// The working choice's keys that a saved manual launch may override.
constexpr std::string_view kManualKeys[] = {"staged",       "low_vram",     "precision",
                                            "split_vocab",  "decoder_half", "with_drafter",
                                            "compile_audio", "audio_vram_gib", "kv_cache_memory_bytes",
                                            "gpu_memory_utilization"};

bool manual_key(std::string_view key) {
  for (std::string_view k : kManualKeys) {
    if (k == key) return true;
  }
  return false;
}

std::optional<std::uint64_t> unsigned_integer(const json::Value& value) {
  if (!value.is_integer()) return std::nullopt;
  return value.as_u64();
}

// Sets a worker variable only where the user's environment does not hold it.
bool set_unless_present(const Environment& env, EnvironmentList& list, const std::string& name, std::string value) {
  if (env(name)) return false;
  list.emplace_back(name, std::move(value));
  return true;
}

struct Switch {
  const char* key;
  const char* variable;
};
constexpr Switch kSwitches[] = {{"low_vram", "TUNEWICK_LOW_VRAM"},
                                {"split_vocab", "TUNEWICK_SPLIT_VOCAB"},
                                {"decoder_half", "TUNEWICK_DECODER_HALF"}};

// Shared by the default and the ROCm paths: the language-model folder and the
// precision it is resolved to.
fs::path resolve_language_model(const Flags& flags, const json::Value& working, const fs::path& models,
                                 std::vector<std::string>& args, json::Value& applied, json::Value& notes) {
  fs::path folder = flags.target ? fs::path(*flags.target) : models / "lm";
  std::optional<Precision> precision = flags.precision;
  if (!precision) {
    if (const std::string* name = working["precision"].as_string()) precision = Precision::parse(*name);
  }
  if (precision && !flags.target) {
    auto target = plan::resolve_target(models, *precision);
    if (!target) {
      notes.push_back(target.error().message());
    } else {
      if (target->note) notes.push_back(*target->note);
      folder = target->path;
      applied.set("precision", target->precision.name());
      applied.set("target", folder.string());
      if (target->precision != Precision::bf16) {
        args.emplace_back("--target");
        args.push_back(folder.string());
      }
    }
  }
  return folder;
}

bool working_staged(const Flags& flags, const json::Value& working) {
  return flags.staged || working["staged"].as_bool().value_or(false);
}

void audio_budget(const json::Value& working, const Environment& env, EnvironmentList& list, json::Value& applied) {
  if (working["low_vram"].as_bool() != std::optional<bool>(true)) return;
  auto gib = working["audio_vram_gib"].as_f64();
  if (!working["audio_vram_gib"].is_number() || !gib) return;
  if (set_unless_present(env, list, "TUNEWICK_AUDIO_VRAM_GIB", shortest(*gib))) applied.set("audio_vram_gib", *gib);
}

std::string_view width_precision(unsigned width) { return width == 4 ? "int4" : width == 8 ? "int8" : "bf16"; }

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value || !text::valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
}

Result<CoreDepth> core_depth(bool given, unsigned value, std::optional<std::string_view> environment,
                             const json::Value& saved_launch) {
  if (given) return CoreDepth{value, "cli"};
  if (environment) {
    auto n = depth_text(*environment);
    if (!n || *n < 1 || *n > 3) return fail("TUNEWICK_LOOP_DEPTH must be 1, 2 or 3");
    return CoreDepth{*n, "env"};
  }
  if (const json::Value* saved = saved_launch.find("loop_depth")) {
    auto n = saved->as_u64();
    if (!n || *n < 1 || *n > 3) return fail("Saved loop_depth must be 1, 2 or 3");
    return CoreDepth{static_cast<unsigned>(*n), "settings"};
  }
  return CoreDepth{2, "default"};
}

void compile_audio(const json::Value& working, const Environment& env, EnvironmentList& list, json::Value& applied) {
  auto on = working["compile_audio"].as_bool();
  if (!on) return;
  if (auto present = env("TUNEWICK_COMPILE")) {
    *on = *present == "1";
  } else {
    list.emplace_back("TUNEWICK_COMPILE", *on ? "1" : "0");
  }
  applied.set("compile_audio", *on);
}

LaunchDecision decide(const hardware::Hardware& hardware, const Flags& flags, const json::Value& saved_launch,
                      const fs::path& models, const Environment& env) {
  const std::optional<plan::Plan> plan = plan::recommend(hardware);
  std::string mode = "auto";
  if (const std::string* saved = saved_launch["mode"].as_string(); saved && (*saved == "off" || *saved == "manual")) {
    mode = *saved;
  }
  LaunchDecision decision;
  decision.record = json::Value::object();
  decision.record.set("hardware", hardware.to_json());
  decision.record.set("recommended", plan ? plan->to_json() : json::Value());
  decision.record.set("mode", mode);
  decision.record.set("applied", json::Value::object());
  decision.record.set("notes", json::Value::array());
  decision.staged = flags.staged;

  json::Value applied = json::Value::object();
  json::Value notes = json::Value::array();
  auto finish = [&] {
    decision.record.set("applied", applied);
    decision.record.set("notes", notes);
    if (auto staged = applied["staged"].as_bool()) decision.staged = *staged;
    return decision;
  };
  std::vector<std::string>& args = decision.args;
  const bool auto_off = env("TUNEWICK_AUTO_CONFIG") == std::optional<std::string>("0");

  // A Moore Threads card has no plan, but its vLLM build runs the product's
  // model with the usual PyTorch audio side.
  if (!plan && hardware.musa() && mode == "auto" && !flags.explicit_backends && !auto_off) {
    args = {"--backend", "pytorch", "--lm-backend", "vllm"};
    applied.set("language_model", "vllm");
    applied.set("audio", "pytorch");
    if (!flags.drafter_given) {
      const fs::path drafter = models / "drafter";
      if (holds_drafter(drafter)) {
        args.emplace_back("--drafter");
        args.push_back(drafter.string());
        applied.set("drafter", drafter.string());
      } else {
        notes.push_back("No draft model in MODELS/drafter; the language model decodes alone.");
      }
    }
    applied.set("staged", flags.staged);
    return finish();
  }

  const bool skip = mode == "off" || flags.explicit_backends || auto_off || (!plan && mode != "manual");

  // The MLX width is the worker's precision on Apple silicon, so it is passed
  // even when nothing else is configured.
  const bool saved_width_valid = flags.saved_mlx_width &&
                                 (*flags.saved_mlx_width == 4 || *flags.saved_mlx_width == 8 ||
                                  *flags.saved_mlx_width == 16);
  std::optional<unsigned> width;
  if (plan && plan->runtime == plan::Runtime::mlx && !flags.explicit_backends) {
    if (!flags.bits_given) {
      width = models::brevix_mlx_width(models, saved_width_valid ? flags.saved_mlx_width : std::nullopt,
                                       flags.target.has_value());
      if (width && (saved_width_valid || *width != 4)) {
        args.emplace_back("--bits");
        args.push_back(std::to_string(*width));
      }
    }
    if (skip) {
      if (width) applied.set("precision", width_precision(*width));
      return finish();
    }
  }
  if (skip) return finish();

  json::Value working = plan ? plan->to_json() : json::Value::object();
  if (plan) {
    for (const std::string& note : plan->notes) notes.push_back(note);
  }
  const bool manual = mode == "manual";
  bool saved_kv = false;  // the user's own KV-cache budget is in the working choice
  if (manual) {
    if (const json::Object* saved = saved_launch.as_object()) {
      for (const auto& [key, value] : *saved) {
        if (!manual_key(key) || value.is_null()) continue;
        if (auto ok = settings::check_launch_choice(key, value); !ok) {
          notes.push_back(fmt::format("Ignoring the saved launch choice {}: {}", key, ok.error().message()));
          continue;
        }
        working.set(key, value);
        if (key == "kv_cache_memory_bytes" && unsigned_integer(value)) saved_kv = true;
      }
    }
  }

  if (plan && plan->runtime == plan::Runtime::mlx) {
    if (width) {
      applied.set("precision", width_precision(*width));
      if (saved_width_valid && *flags.saved_mlx_width != *width) {
        notes.push_back(
            fmt::format("No {}-bit MLX weights in this folder. Loading {}-bit.", *flags.saved_mlx_width, *width));
      }
    }
    applied.set("staged", working_staged(flags, working));
    return finish();
  }

  if (plan && plan->runtime == plan::Runtime::rocm) {
    const std::string runtime = hardware.os == "windows" ? "nanovllm" : "vllm";
    args.insert(args.end(), {"--backend", "pytorch", "--lm-backend", runtime});
    applied.set("language_model", runtime);
    applied.set("audio", "pytorch");
    applied.set("staged", working_staged(flags, working));
    if (runtime == "vllm") {
      resolve_language_model(flags, working, models, args, applied, notes);
      if (!flags.kv_cache_given) {
        if (auto kv = unsigned_integer(working["kv_cache_memory_bytes"]); kv && *kv > 0) {
          args.emplace_back("--kv-cache-memory-bytes");
          args.push_back(std::to_string(*kv));
          applied.set("kv_cache_memory_bytes", static_cast<unsigned long long>(*kv));
        }
      }
      if (!flags.gpu_memory_given && working["gpu_memory_utilization"].is_number()) {
        if (auto share = working["gpu_memory_utilization"].as_f64(); share && *share > 0) {
          args.emplace_back("--gpu-memory-utilization");
          args.push_back(shortest(*share));
          applied.set("gpu_memory_utilization", *share);
        }
      }
    }
    for (const Switch& s : kSwitches) {
      if (std::string_view(s.key) == "decoder_half") continue;
      const bool on = working[s.key].as_bool().value_or(false);
      bool recorded = on;
      if (auto present = env(s.variable)) {
        recorded = *present == "1";
      } else if (on) {
        decision.env.emplace_back(s.variable, "1");
      }
      applied.set(s.key, recorded);
    }
    audio_budget(working, env, decision.env, applied);
    compile_audio(working, env, decision.env, applied);
    return finish();
  }

  // An NVIDIA plan, or manual choices without a plan: the worker picks its
  // back ends itself.
  if (!flags.device_given && !env("CUDA_VISIBLE_DEVICES")) {
    std::size_t nvidia = 0;
    for (const hardware::Gpu& gpu : hardware.gpus) nvidia += gpu.vendor == "nvidia";
    const hardware::Gpu* primary = hardware.gpu();
    if (nvidia >= 2 && primary && primary->uuid) {
      decision.env.emplace_back("CUDA_VISIBLE_DEVICES", *primary->uuid);
      applied.set("gpu_index", primary->index);
    }
  }

  const fs::path lm = resolve_language_model(flags, working, models, args, applied, notes);
  applied.set("staged", working_staged(flags, working));

  bool drafter_used = false;
  if (!flags.drafter_given) {
    const std::optional<bool> with_drafter = working["with_drafter"].as_bool();
    const char* unprepared =
        "with_drafter is true, but no drafter is prepared for this language model; `tunewick setup --with-drafter` "
        "prepares one.";
    if (!flags.music_drafter_target) {
      if (with_drafter == std::optional<bool>(true)) notes.push_back(unprepared);
    } else {
      const bool matching = same_folder(lm, *flags.music_drafter_target);
      if (with_drafter == std::optional<bool>(false) && matching) {
        notes.push_back("The prepared drafter is off (with_drafter: false); the language model decodes alone.");
      } else if (with_drafter == std::optional<bool>(true) && !matching) {
        notes.push_back(unprepared);
      } else if (matching) {
        const fs::path cache = lm / ".tunewick" / "drafter";
        if (holds_drafter(cache)) {
          args.emplace_back("--drafter");
          args.push_back(cache.string());
          applied.set("drafter", cache.string());
          drafter_used = true;
        } else {
          notes.push_back("The optional drafter cache is missing. Continuing with the language model alone.");
        }
      }
    }
  }

  if (!flags.kv_cache_given) {
    if (auto kv = unsigned_integer(working["kv_cache_memory_bytes"])) {
      // The draft model's own cache does not fit in less.
      if (drafter_used && *kv <= kGiB && !(manual && saved_kv)) kv = kGiB;
      args.emplace_back("--kv-cache-memory-bytes");
      args.push_back(std::to_string(*kv));
      applied.set("kv_cache_memory_bytes", static_cast<unsigned long long>(*kv));
    }
  }
  if (!flags.gpu_memory_given && working["gpu_memory_utilization"].is_number()) {
    if (auto share = working["gpu_memory_utilization"].as_f64()) {
      args.emplace_back("--gpu-memory-utilization");
      args.push_back(shortest(*share));
      applied.set("gpu_memory_utilization", *share);
    }
  }

  for (const Switch& s : kSwitches) {
    const json::Value& value = working[s.key];
    const bool on = value.as_bool().value_or(false);
    bool recorded = on;
    if (auto present = env(s.variable)) {
      recorded = *present == "1";
    } else if (on) {
      decision.env.emplace_back(s.variable, "1");
    } else if (std::string_view(s.key) == "decoder_half" && value.is_bool()) {
      // The worker halves the decoder unless told otherwise.
      decision.env.emplace_back(s.variable, "0");
    }
    applied.set(s.key, recorded);
  }
  audio_budget(working, env, decision.env, applied);
  compile_audio(working, env, decision.env, applied);
  return finish();
}

std::string summary(const json::Value& record) {
  const json::Value* chosen = nullptr;
  if (const json::Array* gpus = record["hardware"]["gpus"].as_array()) {
    for (const json::Value& gpu : *gpus) {
      const std::string* vendor = gpu["vendor"].as_string();
      if (vendor && (*vendor == "amd" || *vendor == "nvidia" || *vendor == "apple")) {
        chosen = &gpu;
        break;
      }
    }
    if (!chosen && !gpus->empty()) chosen = &gpus->front();
  }
  std::string gpu = "no supported GPU found";
  if (chosen) {
    if (const std::string* name = (*chosen)["name"].as_string()) {
      const json::Value& total = (*chosen)["total_bytes"];
      double bytes = total.is_number() ? total.as_f64().value_or(0) : 0;
      gpu = fmt::format("{}, {:.1f} GiB", *name, bytes / static_cast<double>(kGiB));
    }
  }
  const json::Value& applied = record["applied"];
  if (applied.is_null()) return fmt::format("Launch configuration: {}; nothing chosen automatically", gpu);
  const std::string* mode_text = record["mode"].as_string();
  const std::string mode = mode_text ? *mode_text : "auto";
  auto text_or = [&applied](std::string_view key, std::string_view otherwise) {
    const std::string* value = applied[key].as_string();
    return value ? *value : std::string(otherwise);
  };
  if (const std::string* lm = applied["language_model"].as_string()) {
    const std::string* precision = applied["precision"].as_string();
    const std::string* drafter = applied["drafter"].as_string();
    return fmt::format("Launch configuration ({}): {}; language model on {}{}{}, audio on {}", mode, gpu, *lm,
                       precision ? " at " + *precision : "", drafter ? ", drafter " + *drafter : "",
                       text_or("audio", "default"));
  }
  std::string switches;
  for (const char* key : {"low_vram", "split_vocab", "decoder_half"}) {
    if (applied[key].as_bool() == std::optional<bool>(true)) {
      switches += ", ";
      switches += key;
    }
  }
  const bool staged = applied["staged"].as_bool() == std::optional<bool>(true);
  return fmt::format("Launch configuration ({}): {}; language model {}, {}{}", mode, gpu,
                     text_or("precision", "default"), staged ? "staged" : "streamed", switches);
}

// --- The launch of one service pass -----------------------------------------

namespace {

bool given(const json::Value& options, std::string_view key) {
  const json::Value* value = options.find(key);
  return value && !value->is_null();
}

const std::string* text(const json::Value& options, std::string_view key) { return options[key].as_string(); }

bool text_is(const json::Value& options, std::string_view key, std::string_view expected) {
  const std::string* value = text(options, key);
  return value && *value == expected;
}

constexpr const char* kIncompatible =
    "Incompatible launch flags. Use MLX on Apple silicon or PyTorch. Only Orvane 1.5 accepts a separate LM backend. "
    "--bits selects the MLX LM precision.";

// The model family of the launch options, chosen by the same rules as on
// the command line.
Result<addons::Addons> model_selection(const json::Value& options, const json::Value& saved) {
  args::ModelChoice choice;
  auto optional_text = [&](std::string_view key) -> std::optional<std::string> {
    const std::string* value = text(options, key);
    return value ? std::optional<std::string>(*value) : std::nullopt;
  };
  choice.model = optional_text("model");
  choice.orv_lm = optional_text("orv-lm");
  choice.orv_vae = optional_text("orv-vae");
  if (auto dit = optional_text("orv-dit")) choice.orv_dits.push_back(*dit);
  choice.precision = given(options, "precision");
  return args::model_selection(choice, saved);
}

ModelFamily family_of(const addons::Addons& selection) {
  if (selection.orv15) return ModelFamily::orv15;
  if (selection.orv10) return ModelFamily::orv10;
  if (selection.yue2) return ModelFamily::yue2;
  return ModelFamily::brevix;
}

// A folder as the worker should see it: canonical when it can be.
std::string canonical_or(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  return ec ? folder.string() : canonical.string();
}

Status refuse_flags(const json::Value& options, ModelFamily family, runtime::Profile kind) {
  const bool vllm = kind == runtime::Profile::orv15_vllm;
  for (const char* key : {"target", "drafter", "dit", "decoder", "commands", "loop-depth", "draft-text", "draft-music",
                          "ar-python", "audio-python"}) {
    if (given(options, key)) return fail(kIncompatible);
  }
  if (family == ModelFamily::orv10 || family == ModelFamily::yue2) {
    for (const char* key : {"lm-device", "lm-backend", "staged"}) {
      if (given(options, key)) return fail(kIncompatible);
    }
  }
  if (given(options, "bits")) return fail(kIncompatible);
  if (vllm && given(options, "staged")) return fail(kIncompatible);
  if (given(options, "backend") && !text_is(options, "backend", "pytorch")) return fail(kIncompatible);
  if (!vllm && given(options, "lm-backend") && !text_is(options, "lm-backend", "transformers")) {
    return fail(kIncompatible);
  }
  if (!vllm && (given(options, "kv-cache-memory-bytes") || given(options, "gpu-memory-utilization"))) {
    return fail(kIncompatible);
  }
  return {};
}

}  // namespace

Result<PassLaunch> configure(PassInput in, std::optional<settings::ModelSwitch>& pending_switch, CarryOver& carry_over) {
  auto print = in.print ? in.print : [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  const Environment& env = in.env;
  const addons::Catalogue& catalogue = in.catalogue ? *in.catalogue : addons::components();
  json::Value options = in.options.is_object() ? in.options : json::Value::object();
  const json::Value saved_launch = in.settings["launch"];
  const fs::path& models = in.models;

  // Loop depth. The command line admits only 1 to 3.
  unsigned depth_flag = 0;
  const bool depth_given = given(options, "loop-depth");
  if (depth_given) {
    auto n = text(options, "loop-depth") ? depth_text(*text(options, "loop-depth")) : std::nullopt;
    if (!n || *n < 1 || *n > 3) return fail("--loop-depth must be 1, 2 or 3");
    depth_flag = *n;
  }
  auto env_depth = env("TUNEWICK_LOOP_DEPTH");
  auto depth = core_depth(depth_given, depth_flag,
                          env_depth ? std::optional<std::string_view>(*env_depth) : std::nullopt, saved_launch);
  if (!depth) return fail(std::move(depth.error()));

  // audio.cpp replaces the worker's model processes altogether.
  PassLaunch launch;
  launch.audiocpp = runtime::uses_audiocpp(options, saved_launch);
  AudioCppLaunch engine;
  json::Value saved_selection;
  if (launch.audiocpp) {
    const std::string* id = text(options, "audiocpp");
    if (!id) id = saved_launch["audiocpp"].as_string();
    if (!id) return fail("Choose a local audio.cpp recipe");
    const std::string* build = given(options, "audiocpp") ? text(options, "audiocpp-version")
                                                          : saved_launch["audiocpp_version"].as_string();
    const std::string build_id = build ? *build : in.audiocpp.default_build;
    for (const auto& [key, value] : *options.as_object()) {
      if (key != "out" && key != "models" && key != "audiocpp" && key != "fixed-window" && key != "audiocpp-version") {
        return fail("Use --model brevix to override a saved audio.cpp backend with native options");
      }
    }
    if (!in.audiocpp.resolve) return fail("Install the pinned audio.cpp engine in Setup");
    auto resolved = in.audiocpp.resolve(models, *id, build_id);
    if (!resolved) return fail(std::move(resolved.error()));
    engine = std::move(*resolved);
  } else if (!given(options, "commands") && !text_is(saved_launch, "model", "audiocpp")) {
    saved_selection = saved_launch;
  }

  auto selection = model_selection(options, saved_selection);
  if (!selection) return fail(std::move(selection.error()));
  launch.selection = *selection;
  launch.family = family_of(launch.selection);

  bool names_model = false;
  for (const char* key : {"model", "audiocpp", "commands", "orv-lm", "orv-dit", "orv-vae", "models", "out", "lora"}) {
    names_model = names_model || given(options, key);
  }
  if (!names_model) pending_switch = settings::ModelSwitch::pending(in.settings);

  launch.kind = runtime::Launch::resolve(options, saved_launch).profile;
  const ModelFamily family = launch.family;

  if (family != ModelFamily::brevix && (text_is(options, "backend", "mlx") || text_is(options, "lm-backend", "mlx"))) {
    return fail("MLX needs Apple silicon, the mlx extra and no PyTorch device override");
  }

  if (auto prepared = runtime::Launch{launch.kind}.prepare(print); !prepared) return fail(std::move(prepared.error()));

  auto lease = [&](const fs::path& folder) -> Status {
    auto held = fetch::model_read_lease(folder);
    if (!held) return fail(std::move(held.error()));
    if (*held) launch.leases.push_back(std::move(**held));
    return {};
  };
  const Status yue2_ready = addons::check_yue2(models, catalogue);
  if (family == ModelFamily::orv10) {
    if (auto ready = addons::check_orv10(models, catalogue); !ready) return fail(std::move(ready.error()));
    if (auto held = lease(models / "orv10"); !held) return fail(std::move(held.error()));
  }
  if (family == ModelFamily::yue2) {
    if (given(options, "commands")) return fail("Custom worker commands cannot select YuE2");
    if (!yue2_ready) return fail(yue2_ready.error());
    for (const fs::path& folder : {models / "yue2", models / "yue2" / "vae"}) {
      if (auto held = lease(folder); !held) return fail(std::move(held.error()));
    }
  }
  if (family != ModelFamily::brevix) {
    if (auto refused = refuse_flags(options, family, launch.kind); !refused) return fail(std::move(refused.error()));
  }
  if (family == ModelFamily::orv15) {
    if (auto ready = launch.selection.orv15->check_in(models, launch.kind, catalogue); !ready) return fail(std::move(ready.error()));
    for (const std::string& folder : launch.selection.directories(catalogue)) {
      if (auto held = lease(models / folder); !held) return fail(std::move(held.error()));
    }
  }

  Flags flags;
  if (const std::string* target = text(options, "target")) flags.target = *target;
  if (const std::string* prepared = in.settings["music_drafter_target"].as_string()) flags.music_drafter_target = *prepared;
  flags.saved_mlx_width = models::saved_mlx_width(in.settings);
  flags.bits_given = given(options, "bits");
  flags.drafter_given = given(options, "drafter");
  flags.staged = given(options, "staged") && !text_is(options, "staged", "false");
  flags.kv_cache_given = given(options, "kv-cache-memory-bytes");
  flags.gpu_memory_given = given(options, "gpu-memory-utilization");
  flags.device_given = given(options, "audio-device") || given(options, "lm-device");
  auto departs = [&](const char* key, const char* platform_default) {
    return given(options, key) && !text_is(options, key, platform_default);
  };
  if (launch.audiocpp || given(options, "commands")) {
    flags.explicit_backends = true;
  } else if (in.hardware.unified_memory) {
    flags.explicit_backends = departs("backend", "mlx") || departs("lm-backend", "mlx");
  } else {
    flags.explicit_backends = flags.bits_given || departs("backend", "pytorch") || departs("lm-backend", "vllm");
  }
  if (const std::string* precision = text(options, "precision")) flags.precision = Precision::parse(*precision);

  LaunchDecision decision = decide(in.hardware, flags, saved_launch, models, env);
  decision.env.emplace_back("TUNEWICK_LOOP_DEPTH", std::to_string(depth->depth));

  json::Value& record = decision.record;
  launch.args = std::move(decision.args);
  launch.env = std::move(decision.env);
  launch.staged = decision.staged;
  if (launch.audiocpp) {
    launch.args = {"--audiocpp", engine.model};
    launch.env = {{"TUNEWICK_AUDIOCPP_SERVER", engine.server.string()}, {"TUNEWICK_AUDIOCPP_VERSION", engine.build}};
    launch.staged = false;
    json::Value applied = json::Value::object();
    applied.set("backend", "audiocpp");
    record.set("applied", std::move(applied));
    record.set("model", "audiocpp");
    record.set("audiocpp", engine.model);
    record.set("audiocpp_version", engine.build);
    record.set("notes", json::Value::array());
    options.set("model", "audiocpp");
    options.set("audiocpp", engine.model);
    options.set("audiocpp-version", engine.build);
  } else if (family != ModelFamily::brevix) {
    std::string model;
    if (family == ModelFamily::orv15) {
      const addons::Orv15& orv = *launch.selection.orv15;
      const std::string dit = orv.dits().front();
      if (launch.kind == runtime::Profile::orv15_vllm) {
        launch.staged = false;
      } else {
        launch.staged = flags.staged || record["applied"]["low_vram"].as_bool() == std::optional<bool>(true);
      }
      launch.args = {"--orv-lm", orv.lm(), "--orv-dit", dit, "--orv-vae", orv.vae()};
      model = "orvane-1.5";
      record.set("model", model);
      record.set("orv_lm", orv.lm());
      record.set("orv_dit", dit);
      record.set("orv_vae", orv.vae());
      options.set("model", model);
      options.set("orv-lm", orv.lm());
      options.set("orv-dit", dit);
      options.set("orv-vae", orv.vae());
    } else {
      model = family == ModelFamily::orv10 ? "orvane-1.0" : "yue2";
      launch.args = {family == ModelFamily::orv10 ? "--orv10" : "--yue2"};
      launch.staged = false;
      record.set("model", model);
      options.set("model", model);
    }
    launch.env.clear();
    json::Value applied = json::Value::object();
    applied.set("staged", launch.staged);
    applied.set("backend", "pytorch");
    record.set("applied", std::move(applied));
    if (!given(options, "backend")) launch.args.insert(launch.args.end(), {"--backend", "pytorch"});
    if (launch.kind == runtime::Profile::orv15_vllm && !given(options, "lm-backend")) {
      launch.args.insert(launch.args.end(), {"--lm-backend", "vllm"});
    }
    record.set("notes", json::Value::array());
  }

  bool from_cli = false;
  for (const char* key : {"model", "audiocpp", "orv-lm", "orv-dit", "orv-vae", "commands", "lora"}) {
    from_cli = from_cli || given(in.options, key);
  }
  if (from_cli) record.set("model_source", "cli");
  if (!given(in.options, "lora") && !text_is(record, "model_source", "cli")) {
    if (const std::string* lora = saved_launch["lora"].as_string()) {
      const json::Value& scale = saved_launch["lora_scale"];
      options.set("lora", *lora);
      options.set("lora-scale", shortest(scale.is_number() ? scale.as_f64().value_or(1.0) : 1.0));
    }
  }
  if (const std::string* lora = text(options, "lora")) {
    const std::string* scale = text(options, "lora-scale");
    if (!scale) return fail("Missing LoRA strength");
    launch.args.insert(launch.args.end(), {"--lora", *lora, "--lora-scale", *scale});
  }

  record.set("orv10_ready", addons::check_orv10(models, catalogue).has_value());
  record.set("yue2_ready", yue2_ready.has_value());
  record.set("loop_depth", depth->depth);
  record.set("loop_depth_source", depth->source);
  record.set("saved", saved_launch);
  if (carry_over.model_restored) record.set("model_restored", true);
  if (carry_over.lora_error) record.set("lora_error", *carry_over.lora_error);
  carry_over = {};
  if (auto log = env("TUNEWICK_SERVICE_LOG")) record.set("log", *log);
  options.set("loop-depth", std::to_string(depth->depth));

  std::string block;
  if (launch.audiocpp) {
    block = fmt::format("audio.cpp · {} · {}", record["audiocpp"].dump(), record["audiocpp_version"].dump());
  } else if (family == ModelFamily::orv10) {
    block = "Orvane 1.0 · UMT5 + DiT + TonarchAE";
  } else if (family == ModelFamily::yue2) {
    block = "YuE2 · AR + NAR + VAE";
  } else if (family == ModelFamily::orv15) {
    block = fmt::format("Orvane 1.5 · {} LM · {} DiT", *record["orv_lm"].as_string(), *record["orv_dit"].as_string());
  } else {
    block = summary(record);
  }
  if (const json::Array* notes = record["notes"].as_array()) {
    for (const json::Value& note : *notes) {
      const std::string* line = note.as_string();
      block += "\n  " + (line ? *line : std::string());
    }
  }
  print(block);

  options.set("models", canonical_or(models));
  options.set("out", canonical_or(in.library));
  // The worker reads these two last, whatever the command line gave.
  options.erase("staged");
  options.set("staged", launch.staged ? "true" : "false");
  options.erase("fixed-window");
  options.set("fixed-window", "true");

  launch.record = std::move(record);
  launch.options = std::move(options);
  return launch;
}

}  // namespace tunewick::daemon::launch
