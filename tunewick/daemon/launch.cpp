/*
 * Turns hardware, plan, saved choices, flags and environment into the worker's extra arguments,
 * its variables and the launch record. `decide` either stops early with little more than the
 * record, or merges the plan and the manual choices into one working set and sends it down the
 * MLX, ROCm or default path. The helpers share one `Building`, which `finish` moves out at the
 * end, so nothing may use it afterwards. On the default path order matters: the language-model
 * folder decides whether a drafter is used, and that decides the smallest KV cache. `core_depth`
 * and `summary` stand apart from this flow.
 */
#include "tunewick/daemon/launch.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "shared/catalogue/models.hpp"
#include "shared/settings.hpp"
#include "shared/text.hpp"

namespace tunewick::daemon::launch {
namespace {

namespace fs = std::filesystem;
using plan::Precision;
using O = LaunchOption;

constexpr std::uint64_t kGiB = 1ull << 30;

// The error-code overload keeps a failed lookup from throwing; it counts as no file.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A prepared drafter folder holds the draft model's weights and its configuration.
bool holds_drafter(const fs::path& folder) {
  return is_file(folder / "model.safetensors") && is_file(folder / "config.json");
}

// Equal spellings match without touching the disk. Otherwise both paths are resolved through links
// and must exist; a failure on either side means they differ.
bool same_folder(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code ea, eb;
  fs::path ca = fs::canonical(a, ea);
  fs::path cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

std::optional<std::uint64_t> unsigned_integer(const json::Value& value) {
  if (!value.is_integer()) return std::nullopt;
  return value.as_u64();
}

std::string_view width_precision(unsigned width) { return width == 4 ? "int4" : width == 8 ? "int8" : "bf16"; }

// Pairs a key of the working choice with the worker variable that carries it; the same key names
// the result in `applied`.
struct Switch {
  const char* key;
  const char* variable;
};
// Order matters: the ROCm list below is the first two entries, so `decoder_half` has to stay
// behind them.
constexpr Switch kSwitches[] = {{"low_vram", "TUNEWICK_LOW_VRAM"},
                                {"split_vocab", "TUNEWICK_SPLIT_VOCAB"},
                                {"decoder_half", "TUNEWICK_DECODER_HALF"}};
// The ROCm build reads only the first two; it always halves the decoder.
constexpr std::span<const Switch> kRocmSwitches(kSwitches, 2);

// --- The decision, step by step ---------------------------------------------

// What the decision builds: the worker's arguments and environment, the
// `applied` object and the notes of the record.
struct Building {
  // These three are references, so what they name must outlive the building; it lives for one call
  // of `decide`.
  const Flags& flags;
  const fs::path& models;
  const Environment& env;
  LaunchDecision decision;
  // Collected apart from the record; finish() sets both over the empty placeholders that decide()
  // put there.
  json::Value applied = json::Value::object();
  json::Value notes = json::Value::array();

  void argument(std::string option, std::string value) {
    decision.args.push_back(std::move(option));
    decision.args.push_back(std::move(value));
  }
  void note(std::string text) { notes.push_back(std::move(text)); }

  // Sets a worker variable only where the user's environment does not hold it.
  bool set_unless_present(const std::string& name, std::string value) {
    // A variable set to an empty text still counts as present. The result tells the caller whether
    // its own value took effect and may be recorded.
    if (env(name)) return false;
    decision.env.emplace_back(name, std::move(value));
    return true;
  }

  LaunchDecision finish() {
    decision.record.set("applied", applied);
    decision.record.set("notes", notes);
    // A path that recorded a choice replaces the flag; a skipped decision records none and keeps
    // the flag decide() stored.
    if (auto staged = applied["staged"].as_bool()) decision.staged = *staged;
    // The move is spelled out because returning a member by name would copy it.
    return std::move(decision);
  }
};

// The saved `mode` when it is "off" or "manual", else "auto".
std::string launch_mode(const json::Value& saved_launch) {
  const std::string* saved = saved_launch["mode"].as_string();
  if (saved && (*saved == "off" || *saved == "manual")) return *saved;
  return "auto";
}

// A Moore Threads card has no plan, but its vLLM build runs the product's
// model with the usual PyTorch audio side.
void moore_threads(Building& b) {
  // Nothing has been added before this path runs, so the list is assigned rather than extended.
  b.decision.args = {"--backend", "pytorch", "--lm-backend", "vllm"};
  b.applied.set("language_model", "vllm");
  b.applied.set("audio", "pytorch");
  if (!b.flags.drafter_given) {
    const fs::path drafter = b.models / "drafter";
    if (holds_drafter(drafter)) {
      b.argument("--drafter", drafter.string());
      b.applied.set("drafter", drafter.string());
    } else {
      b.note("No draft model in MODELS/drafter; the language model decodes alone.");
    }
  }
  b.applied.set("staged", b.flags.staged);
}

// Later code dereferences `saved_mlx_width` on the strength of this check, so it must stay false
// for an unset width.
bool saved_width_valid(const Flags& flags) {
  return flags.saved_mlx_width &&
         (*flags.saved_mlx_width == 4 || *flags.saved_mlx_width == 8 || *flags.saved_mlx_width == 16);
}

// The MLX width is the worker's precision on Apple silicon, so it is passed
// even when nothing else is configured.
std::optional<unsigned> mlx_width(Building& b) {
  // With the width given by flag, no argument is added and no precision is recorded.
  if (b.flags.bits_given) return std::nullopt;
  const bool valid = saved_width_valid(b.flags);
  auto width = models::brevix_mlx_width(b.models, valid ? b.flags.saved_mlx_width : std::nullopt,
                                        b.flags.target.has_value());
  // A result of 4 is passed only when the saved width is valid. With nothing saved, 4 adds no
  // argument and 8 adds "--bits 8"; with 8 saved and 4 returned, "--bits 4" is passed.
  if (width && (valid || *width != 4)) b.argument("--bits", std::to_string(*width));
  return width;
}

// The working choice: the plan's values, with manual mode's valid saved
// choices over them.
struct Working {
  json::Value values;
  bool manual = false;
  bool user_kv_cache = false;  // the user's own KV-cache budget is among them

  const json::Value& operator[](std::string_view key) const { return values[key]; }
  bool is_true(std::string_view key) const { return values[key].as_bool() == std::optional<bool>(true); }
};

Working working_choice(const std::optional<plan::Plan>& plan, const std::string& mode, const json::Value& saved_launch,
                       Building& b) {
  Working working{plan ? plan->to_json() : json::Value::object()};
  if (plan) {
    for (const std::string& note : plan->notes) b.note(note);
  }
  working.manual = mode == "manual";
  const json::Object* saved = saved_launch.as_object();
  // Outside manual mode the plan's values stand as they are, with its notes already taken over.
  if (!working.manual || !saved) return working;
  for (const auto& [key, value] : *saved) {
    // A null choice leaves the plan's value for that key in place.
    if (!settings::is_manual_choice(key) || value.is_null()) continue;
    // A choice that fails its check costs only itself: the plan's value stays and the remaining
    // choices still apply.
    if (auto ok = settings::check_launch_choice(key, value); !ok) {
      b.note(fmt::format("Ignoring the saved launch choice {}: {}", key, ok.error().message()));
      continue;
    }
    working.values.set(key, value);
    // Only a budget readable as an unsigned integer counts as the user's own; this mark spares it
    // the floor in default_path().
    if (key == "kv_cache_memory_bytes" && unsigned_integer(value)) working.user_kv_cache = true;
  }
  return working;
}

void record_staged(Building& b, const Working& working) {
  b.applied.set("staged", b.flags.staged || working.is_true("staged"));
}

// The language-model folder and the precision it resolves to.
fs::path language_model(Building& b, const Working& working) {
  fs::path folder = b.flags.target ? fs::path(*b.flags.target) : b.models / "lm";
  std::optional<Precision> precision = b.flags.precision;
  // The flag comes first; the working precision is looked at only without it.
  if (!precision) {
    if (const std::string* name = working["precision"].as_string()) precision = Precision::parse(*name);
  }
  // A folder the user named, or a precision nobody stated, ends the search: no argument is added
  // and nothing is recorded.
  if (!precision || b.flags.target) return folder;
  auto target = plan::resolve_target(b.models, *precision);
  // A failed lookup is not fatal. Its message becomes a note and the plain `lm` folder is used,
  // without a "--target".
  if (!target) {
    b.note(target.error().message());
    return folder;
  }
  if (target->note) b.note(*target->note);
  folder = target->path;
  // Taken from the resolved target and not from the request, so the record stays true when the two
  // differ.
  b.applied.set("precision", target->precision.name());
  b.applied.set("target", folder.string());
  // For bf16 the folder is recorded but not passed; other precisions need the argument.
  if (target->precision != Precision::bf16) b.argument("--target", folder.string());
  return folder;
}

// The draft model prepared for this language-model folder; true when it is used.
bool drafter(Building& b, const Working& working, const fs::path& lm) {
  if (b.flags.drafter_given) return false;
  // Three states matter: true asks for a drafter and earns a note when there is none to use, false
  // turns a matching one off, and an unset choice uses a matching one but passes over a mismatch
  // silently.
  const std::optional<bool> with_drafter = working["with_drafter"].as_bool();
  const char* unprepared =
      "with_drafter is true, but no drafter is prepared for this language model; `tunewick setup --with-drafter` "
      "prepares one.";
  if (!b.flags.music_drafter_target) {
    if (with_drafter == std::optional<bool>(true)) b.note(unprepared);
    return false;
  }
  // A drafter belongs to the language model it was prepared for, so that folder must be the one
  // about to run.
  const bool matching = same_folder(lm, *b.flags.music_drafter_target);
  // Turning off is noted only when there was a matching drafter to turn off; false with a mismatch
  // falls through to the silent return below.
  if (with_drafter == std::optional<bool>(false) && matching) {
    b.note("The prepared drafter is off (with_drafter: false); the language model decodes alone.");
    return false;
  }
  if (with_drafter == std::optional<bool>(true) && !matching) {
    b.note(unprepared);
    return false;
  }
  if (!matching) return false;
  const fs::path cache = lm / ".tunewick" / "drafter";
  // A recorded preparation does not prove that the files are still there, so they are looked for
  // before the path is passed.
  if (!holds_drafter(cache)) {
    b.note("The optional drafter cache is missing. Continuing with the language model alone.");
    return false;
  }
  b.argument("--drafter", cache.string());
  b.applied.set("drafter", cache.string());
  return true;
}

// How the KV cache and vLLM's share of the card are passed on.
struct BudgetRule {
  bool positive_only = false;  // a zero means "not set"
  std::uint64_t kv_floor = 0;  // the smallest KV cache passed
};

// vLLM's budgets from the working choice, unless the command line gave them.
void vllm_budgets(Building& b, const Working& working, BudgetRule rule) {
  // The two budgets are independent: giving one on the command line still lets the other through.
  if (!b.flags.kv_cache_given) {
    if (auto kv = unsigned_integer(working["kv_cache_memory_bytes"]); kv && (*kv > 0 || !rule.positive_only)) {
      // With a floor of 1073741824, a budget of 536870912 is passed and recorded as 1073741824;
      // with a floor of 0 it stays 536870912. A zero that `positive_only` lets through is raised
      // in the same way.
      const std::uint64_t bytes = std::max(*kv, rule.kv_floor);
      b.argument("--kv-cache-memory-bytes", std::to_string(bytes));
      b.applied.set("kv_cache_memory_bytes", static_cast<unsigned long long>(bytes));
    }
  }
  if (!b.flags.gpu_memory_given && working["gpu_memory_utilization"].is_number()) {
    if (auto share = working["gpu_memory_utilization"].as_f64(); share && (*share > 0 || !rule.positive_only)) {
      b.argument("--gpu-memory-utilization", worker_number(*share));
      b.applied.set("gpu_memory_utilization", *share);
    }
  }
}

// The worker's memory switches: a true choice sets the variable to "1"
// unless the user's environment has it, which then decides what is recorded.
void memory_switches(Building& b, const Working& working, std::span<const Switch> switches) {
  for (const Switch& s : switches) {
    const json::Value& value = working[s.key];
    // A missing choice is recorded as off but sets no variable. An explicit false writes "0" for
    // `decoder_half` alone.
    bool recorded = value.as_bool().value_or(false);
    // The user's variable is read and left as it is. Only the exact text "1" counts as on, so
    // "true" is recorded as off.
    if (auto present = b.env(s.variable)) {
      recorded = *present == "1";
    } else if (recorded) {
      b.decision.env.emplace_back(s.variable, "1");
    } else if (std::string_view(s.key) == "decoder_half" && value.is_bool()) {
      // The worker halves the decoder unless told otherwise.
      b.decision.env.emplace_back(s.variable, "0");
    }
    b.applied.set(s.key, recorded);
  }
}

void audio_budget(Building& b, const Working& working) {
  const json::Value& gib = working["audio_vram_gib"];
  // The limit goes with `low_vram` of the working choice; the environment's TUNEWICK_LOW_VRAM is
  // not consulted here.
  if (!working.is_true("low_vram") || !gib.is_number() || !gib.as_f64()) return;
  const double value = *gib.as_f64();
  // Recorded only when this value is the one handed over, so `applied` does not claim a number the
  // user's variable overrides.
  if (b.set_unless_present("TUNEWICK_AUDIO_VRAM_GIB", worker_number(value))) b.applied.set("audio_vram_gib", value);
}

// Only two or more NVIDIA cards need the worker pinned to the primary one.
void pin_device(Building& b, const hardware::Hardware& hardware) {
  if (b.flags.device_given || b.env("CUDA_VISIBLE_DEVICES")) return;
  std::size_t nvidia = 0;
  // Each comparison adds 0 or 1. One NVIDIA card beside a card of another vendor gives 1, and
  // nothing is pinned.
  for (const hardware::Gpu& gpu : hardware.gpus) nvidia += gpu.vendor == "nvidia";
  const hardware::Gpu* primary = hardware.gpu();
  if (nvidia < 2 || !primary || !primary->uuid) return;
  // CUDA accepts a UUID here, which names the same card whatever order the cards are numbered in.
  b.decision.env.emplace_back("CUDA_VISIBLE_DEVICES", *primary->uuid);
  b.applied.set("gpu_index", primary->index);
}

// An NVIDIA plan, or manual choices without a plan: the worker picks its
// back ends itself.
void default_path(Building& b, const Working& working, const hardware::Hardware& hardware) {
  pin_device(b, hardware);
  const fs::path lm = language_model(b, working);
  record_staged(b, working);
  const bool drafted = drafter(b, working, lm);
  // The draft model's own cache does not fit in less; a user's value is kept.
  const bool floor = drafted && !(working.manual && working.user_kv_cache);
  // The floor lifts a budget that exists; when the working choice holds none, no KV-cache argument
  // is added even with a drafter.
  vllm_budgets(b, working, {.kv_floor = floor ? kGiB : 0});
  memory_switches(b, working, kSwitches);
  audio_budget(b, working);
  compile_audio(working.values, b.env, b.decision.env, b.applied);
}

// The ROCm build names both back ends.
void rocm_path(Building& b, const Working& working, const hardware::Hardware& hardware) {
  const std::string runtime = hardware.os == "windows" ? "nanovllm" : "vllm";
  b.decision.args.insert(b.decision.args.end(), {"--backend", "pytorch", "--lm-backend", runtime});
  b.applied.set("language_model", runtime);
  b.applied.set("audio", "pytorch");
  record_staged(b, working);
  // The target folder and the budgets are passed to vLLM only; the switches and the audio settings
  // below apply to both runtimes.
  if (runtime == "vllm") {
    language_model(b, working);
    // No floor is needed, since this path chooses no drafter.
    vllm_budgets(b, working, {.positive_only = true});
  }
  memory_switches(b, working, kRocmSwitches);
  audio_budget(b, working);
  compile_audio(working.values, b.env, b.decision.env, b.applied);
}

void mlx_path(Building& b, const Working& working, std::optional<unsigned> width) {
  if (width) {
    b.applied.set("precision", width_precision(*width));
    // The argument was already added by mlx_width(), so this step only explains. With 8 saved and
    // a width of 4, the note names both.
    if (saved_width_valid(b.flags) && *b.flags.saved_mlx_width != *width) {
      b.note(fmt::format("No {}-bit MLX weights in this folder. Loading {}-bit.", *b.flags.saved_mlx_width, *width));
    }
  }
  record_staged(b, working);
}

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value || !text::valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
}

std::optional<unsigned> loop_depth_text(std::string_view text) {
  // from_chars refuses a leading plus. One is removed, so "+2" gives 2 while "++2" gives none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be used up: "2x" stops early and is refused. "-1" and an overflowing
  // number arrive as error codes, and "0" and "4" fail the range.
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 3) return std::nullopt;
  return n;
}

Result<CoreDepth> core_depth(bool given, unsigned value, std::optional<std::string_view> environment,
                             const json::Value& saved_launch) {
  if (given) return CoreDepth{value, "cli"};
  // A variable that is present but empty is an error too; it does not fall through to the saved
  // value.
  if (environment) {
    auto n = loop_depth_text(*environment);
    if (!n) return fail("TUNEWICK_LOOP_DEPTH must be 1, 2 or 3");
    return CoreDepth{*n, "env"};
  }
  if (const json::Value* saved = saved_launch.find("loop_depth")) {
    auto n = saved->as_u64();
    // The range is checked on the 64-bit value before it is narrowed, so 4294967298 is refused
    // instead of becoming 2.
    if (!n || *n < 1 || *n > 3) return fail("Saved loop_depth must be 1, 2 or 3");
    return CoreDepth{static_cast<unsigned>(*n), "settings"};
  }
  return CoreDepth{2, "default"};
}

void compile_audio(const json::Value& working, const Environment& env, EnvironmentList& list, json::Value& applied) {
  auto on = working["compile_audio"].as_bool();
  // Without a boolean choice nothing is recorded, even when the environment holds the variable.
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
  const std::string mode = launch_mode(saved_launch);
  Building b{.flags = flags, .models = models, .env = env, .decision = {}};
  json::Value& record = b.decision.record;
  record = json::Value::object();
  record.set("hardware", hardware.to_json());
  record.set("recommended", plan ? plan->to_json() : json::Value());
  record.set("mode", mode);
  record.set("applied", json::Value::object());
  record.set("notes", json::Value::array());
  b.decision.staged = flags.staged;

  // Only the exact text "0" turns the automatic choice off; an empty value or "false" does not.
  const bool auto_off = env("TUNEWICK_AUTO_CONFIG") == std::optional<std::string>("0");
  // This has to come before `skip`, which is true for auto mode without a plan and would end the
  // decision. In manual mode such a card takes the default path.
  if (!plan && hardware.musa() && mode == "auto" && !flags.explicit_backends && !auto_off) {
    moore_threads(b);
    return b.finish();
  }

  // Manual mode goes on without a plan because the saved choices can stand alone; auto has nothing
  // to apply then.
  const bool skip = mode == "off" || flags.explicit_backends || auto_off || (!plan && mode != "manual");
  const bool mlx = plan && plan->runtime == plan::Runtime::mlx;
  // Worked out before the early return, so an MLX worker gets its width even in mode "off";
  // explicit back ends prevent it.
  const std::optional<unsigned> width = mlx && !flags.explicit_backends ? mlx_width(b) : std::nullopt;
  if (skip) {
    if (width) b.applied.set("precision", width_precision(*width));
    return b.finish();
  }

  const Working working = working_choice(plan, mode, saved_launch, b);
  if (mlx) {
    mlx_path(b, working, width);
  } else if (plan && plan->runtime == plan::Runtime::rocm) {
    rocm_path(b, working, hardware);
  } else {
    default_path(b, working, hardware);
  }
  return b.finish();
}

// The format ignores the locale, so no decimal comma can reach the worker.
std::string worker_number(double value) { return fmt::format("{}", value); }

std::string summary(const json::Value& record) {
  const json::Value* chosen = nullptr;
  if (const json::Array* gpus = record["hardware"]["gpus"].as_array()) {
    // The first card of these vendors is named even when others are listed before it; if there is
    // none, the first card of the list is.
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
      // An unreadable size shows as 0.0 GiB; 25769803776 bytes show as 24.0 GiB.
      double bytes = total.is_number() ? total.as_f64().value_or(0) : 0;
      gpu = fmt::format("{}, {:.1f} GiB", *name, bytes / static_cast<double>(kGiB));
    }
  }
  const json::Value& applied = record["applied"];
  // Only a null `applied` ends here. An empty object goes on and reads "language model default,
  // streamed".
  if (applied.is_null()) return fmt::format("Launch configuration: {}; nothing chosen automatically", gpu);
  const std::string* mode_text = record["mode"].as_string();
  const std::string mode = mode_text ? *mode_text : "auto";
  auto text_or = [&applied](std::string_view key, std::string_view otherwise) {
    const std::string* value = applied[key].as_string();
    return value ? *value : std::string(otherwise);
  };
  // The ROCm and Moore Threads paths record `language_model` and get this form; the other paths
  // leave it out and get the one at the end.
  if (const std::string* lm = applied["language_model"].as_string()) {
    const std::string* precision = applied["precision"].as_string();
    const std::string* drafter = applied["drafter"].as_string();
    return fmt::format("Launch configuration ({}): {}; language model on {}{}{}, audio on {}", mode, gpu, *lm,
                       precision ? " at " + *precision : "", drafter ? ", drafter " + *drafter : "",
                       text_or("audio", "default"));
  }
  std::string switches;
  for (const char* key : {"low_vram", "split_vocab", "decoder_half"}) {
    // Only switches that are on are listed: `low_vram` and `decoder_half` add ", low_vram,
    // decoder_half" to the end of the line.
    if (applied[key].as_bool() == std::optional<bool>(true)) {
      switches += ", ";
      switches += key;
    }
  }
  const bool staged = applied["staged"].as_bool() == std::optional<bool>(true);
  return fmt::format("Launch configuration ({}): {}; language model {}, {}{}", mode, gpu,
                     text_or("precision", "default"), staged ? "staged" : "streamed", switches);
}

}  // namespace tunewick::daemon::launch
