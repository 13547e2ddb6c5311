/*
 * Turns one pass's command line, saved settings and hardware facts into the arguments,
 * environment, record and options of a launch. configure drives the rest: it fixes the loop depth,
 * picks audio.cpp or a model family, prepares the runtime, checks flags and takes leases, and then
 * lets decide propose a launch. The adapt functions rewrite that proposal for anything but a
 * native brevix pass, which keeps it as decided. The helpers share one PassLaunch, and their order
 * matters because later steps replace or extend what earlier ones wrote. A failure at any step
 * returns a message instead of a launch.
 */
#include "tunewick/daemon/launch_configure.hpp"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include <fmt/format.h>

#include "shared/catalogue/models.hpp"

namespace tunewick::daemon::launch {
namespace {

namespace fs = std::filesystem;
using plan::Precision;
using O = LaunchOption;

using json::text_is;

// True when at least one listed option was given, whatever its value; an empty list gives false.
bool any_given(const LaunchOptions& options, std::initializer_list<LaunchOption> list) {
  return std::any_of(list.begin(), list.end(), [&](LaunchOption option) { return options.given(option); });
}

// One text serves each clause of refuse_flags, so the user is not told which flag was refused.
constexpr const char* kIncompatible =
    "Incompatible launch flags. Use MLX on Apple silicon or PyTorch. Only Orvane 1.5 accepts a separate LM backend. "
    "--bits selects the MLX LM precision.";

// A folder as the worker should see it: canonical when it can be.
std::string canonical_or(const fs::path& folder) {
  // With the error_code overload a folder that does not exist is no exception: the path is then
  // passed on as it was written.
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  return ec ? folder.string() : canonical.string();
}

ModelFamily family_of(const addons::Addons& selection) {
  // The order settles which family wins if several are selected, and brevix is what remains when
  // none is. The orv15 result also promises that selection.orv15 holds a value, which check_family
  // and adapt_to_orv15 dereference without a test.
  if (selection.orv15) return ModelFamily::orv15;
  if (selection.orv10) return ModelFamily::orv10;
  if (selection.yue2) return ModelFamily::yue2;
  return ModelFamily::brevix;
}

// The loop depth; the command line admits only 1 to 3.
Result<CoreDepth> pass_depth(const LaunchOptions& options, const Environment& env, const json::Value& saved_launch) {
  // Zero is only a filler: core_depth is told separately whether a flag was given, so it need not
  // read a meaning into this number.
  unsigned flag = 0;
  const std::string* given = options.text(O::loop_depth);
  if (given) {
    auto n = loop_depth_text(*given);
    if (!n) return fail("--loop-depth must be 1, 2 or 3");
    flag = *n;
  }
  // Kept in a local because the string_view handed to core_depth points into it.
  auto from_env = env("TUNEWICK_LOOP_DEPTH");
  return core_depth(given != nullptr, flag, from_env ? std::optional<std::string_view>(*from_env) : std::nullopt,
                    saved_launch);
}

// The audio.cpp recipe and build a pass runs, when it runs one. It replaces
// the worker's model processes altogether, so it takes no model flags.
Result<AudioCppLaunch> audiocpp_engine(const PassInput& in, const LaunchOptions& options,
                                       const json::Value& saved_launch) {
  const std::string* id = options.text(O::audiocpp);
  if (!id) id = saved_launch["audiocpp"].as_string();
  if (!id) return fail("Choose a local audio.cpp recipe");
  // The version is looked up in the same place as the recipe. A recipe named on the command line
  // without a version therefore takes default_build, not the version saved with some earlier
  // recipe.
  const std::string* build = options.given(O::audiocpp) ? options.text(O::audiocpp_version)
                                                        : saved_launch["audiocpp_version"].as_string();
  const std::string build_id = build ? *build : in.audiocpp.default_build;
  // This is an allow-list: a single given option outside these five ends the pass. A saved
  // audio.cpp recipe combined with --bits, for example, fails here before any recipe is resolved.
  for (const auto& [option, value] : options.entries()) {
    if (option != O::out && option != O::models && option != O::audiocpp && option != O::fixed_window &&
        option != O::audiocpp_version) {
      return fail("Use --model brevix to override a saved audio.cpp backend with native options");
    }
  }
  // An empty std::function would throw when called, so a missing engine is turned into a message
  // first.
  if (!in.audiocpp.resolve) return fail("Install the pinned audio.cpp engine in Setup");
  return in.audiocpp.resolve(in.models, *id, build_id);
}

// The flags each family other than the product's own model refuses.
Status refuse_flags(const LaunchOptions& options, ModelFamily family, runtime::Profile kind) {
  // Called for the orv15, orv10 and yue2 families only; brevix returns from check_family before
  // reaching it.
  const bool vllm = kind == runtime::Profile::orv15_vllm;
  const bool whole_song = family == ModelFamily::orv10 || family == ModelFamily::yue2;
  // The first clause holds for all three families, and the later ones narrow by family or runtime.
  // For example, --staged passes for orv15 on Transformers but not on vLLM, while
  // --gpu-memory-utilization passes on vLLM and not on Transformers. Tests on --backend and
  // --lm-backend compare values, so spelling out the one that will run anyway is accepted.
  const bool refused =
      any_given(options, {O::target, O::drafter, O::dit, O::decoder, O::commands, O::loop_depth, O::draft_text,
                          O::draft_music, O::ar_python, O::audio_python, O::bits}) ||
      (whole_song && any_given(options, {O::lm_device, O::lm_backend, O::staged})) ||
      (vllm && options.given(O::staged)) ||
      (options.given(O::backend) && !options.is(O::backend, "pytorch")) ||
      (!vllm && options.given(O::lm_backend) && !options.is(O::lm_backend, "transformers")) ||
      (!vllm && any_given(options, {O::kv_cache_memory_bytes, O::gpu_memory_utilization}));
  if (refused) return fail(kIncompatible);
  return {};
}

// The family's installation is ready and its folders are leased for the pass.
Status check_family(const PassInput& in, const LaunchOptions& options, PassLaunch& launch,
                    const Status& yue2_ready) {
  const fs::path& models = in.models;
  // A successful call may still carry no lease, in which case the folder is accepted and nothing
  // is stored. Stored leases belong to the launch, so they go with it when configure fails later
  // on.
  auto lease = [&](const fs::path& folder) -> Status {
    auto held = fetch::model_read_lease(folder);
    if (!held) return fail(std::move(held.error()));
    if (*held) launch.leases.push_back(std::move(**held));
    return {};
  };
  switch (launch.family) {
    case ModelFamily::brevix:
      return {};
    case ModelFamily::orv10:
      if (auto ready = addons::check_orv10(models, *in.catalogue); !ready) return ready;
      if (auto held = lease(models / "orv10"); !held) return held;
      break;
    case ModelFamily::yue2:
      // refuse_flags would refuse custom commands too, but testing here gives the specific
      // message, and gives it before a missing installation is reported.
      if (options.given(O::commands)) return fail("Custom worker commands cannot select YuE2");
      if (!yue2_ready) return yue2_ready;
      for (const fs::path& folder : {models / "yue2", models / "yue2" / "vae"}) {
        if (auto held = lease(folder); !held) return held;
      }
      break;
    case ModelFamily::orv15:
      // Nothing is checked yet for orv15: its flags are judged first, and its installation check
      // and leases follow below. For orv10 and yue2 the order is reversed, so a missing
      // installation is reported ahead of a refused flag.
      break;
  }
  if (auto refused = refuse_flags(options, launch.family, launch.kind); !refused) return refused;
  if (launch.family == ModelFamily::orv15) {
    // The check depends on the runtime profile as well as the models folder, so launch.kind must
    // be resolved before this function is called.
    if (auto ready = launch.selection.orv15->check_in(models, launch.kind, *in.catalogue); !ready) return ready;
    for (const std::string& folder : launch.selection.directories(*in.catalogue)) {
      if (auto held = lease(models / folder); !held) return held;
    }
  }
  return {};
}

// The launch-relevant facts of the options and the settings.
Flags flags_of(const PassInput& in, const LaunchOptions& options, bool audiocpp) {
  Flags flags;
  if (const std::string* target = options.text(O::target)) flags.target = *target;
  if (const std::string* prepared = in.settings["music_drafter_target"].as_string()) flags.music_drafter_target = *prepared;
  flags.saved_mlx_width = models::saved_mlx_width(in.settings);
  flags.bits_given = options.given(O::bits);
  flags.drafter_given = options.given(O::drafter);
  flags.staged = options.on(O::staged);
  flags.kv_cache_given = options.given(O::kv_cache_memory_bytes);
  flags.gpu_memory_given = options.given(O::gpu_memory_utilization);
  flags.device_given = any_given(options, {O::audio_device, O::lm_device});
  // Naming the platform's default does not count as a departure. On unified memory --backend mlx
  // leaves explicit_backends false, while --backend pytorch makes it true.
  auto departs = [&](LaunchOption option, std::string_view platform_default) {
    return options.given(option) && !options.is(option, platform_default);
  };
  if (audiocpp || options.given(O::commands)) {
    flags.explicit_backends = true;
  } else if (in.hardware.unified_memory) {
    flags.explicit_backends = departs(O::backend, "mlx") || departs(O::lm_backend, "mlx");
  } else {
    // Away from unified memory a given --bits is itself an explicit choice, since it selects an
    // MLX precision; on unified memory it is recorded in bits_given alone.
    flags.explicit_backends = flags.bits_given || departs(O::backend, "pytorch") || departs(O::lm_backend, "vllm");
  }
  if (const std::string* precision = options.text(O::precision)) flags.precision = Precision::parse(*precision);
  return flags;
}

// --- What each family makes of the decision ---

void adapt_to_audiocpp(PassLaunch& launch, const AudioCppLaunch& engine) {
  // Assignment, not appending: the arguments and environment that decide proposed are dropped
  // whole, including the loop depth variable added in configure.
  launch.args = {"--audiocpp", engine.model};
  launch.env = {{"TUNEWICK_AUDIOCPP_SERVER", engine.server.string()}, {"TUNEWICK_AUDIOCPP_VERSION", engine.build}};
  launch.staged = false;
  json::Value applied = json::Value::object();
  applied.set("backend", "audiocpp");
  launch.record.set("applied", std::move(applied));
  launch.record.set("model", "audiocpp");
  launch.record.set("audiocpp", engine.model);
  launch.record.set("audiocpp_version", engine.build);
  launch.record.set("notes", json::Value::array());
  // The recipe may have come from the saved launch, so it is written into the options too; they
  // then name the engine whichever way it was chosen.
  launch.options.set(O::model, "audiocpp");
  launch.options.set(O::audiocpp, engine.model);
  launch.options.set(O::audiocpp_version, engine.build);
}

// Must run before adapt_to_family replaces the record's "applied" object, because the staging
// choice reads decide's low_vram from it. A low_vram that is absent or not a boolean counts as
// false.
void adapt_to_orv15(PassLaunch& launch, const Flags& flags) {
  const addons::Orv15& orv = *launch.selection.orv15;
  // Only the first DiT of the selection is launched, so the list must not be empty.
  const std::string dit = orv.dits().front();
  if (launch.kind == runtime::Profile::orv15_vllm) {
    launch.staged = false;
  } else {
    // The Transformers runtime stages when the decision saves memory.
    launch.staged = flags.staged || launch.record["applied"]["low_vram"].as_bool() == std::optional<bool>(true);
  }
  launch.args = {"--orv-lm", orv.lm(), "--orv-dit", dit, "--orv-vae", orv.vae()};
  launch.record.set("model", "orvane-1.5");
  launch.record.set("orv_lm", orv.lm());
  launch.record.set("orv_dit", dit);
  launch.record.set("orv_vae", orv.vae());
  launch.options.set(O::model, "orvane-1.5");
  launch.options.set(O::orv_lm, orv.lm());
  launch.options.set(O::orv_dit, dit);
  launch.options.set(O::orv_vae, orv.vae());
}

void adapt_to_whole_song(PassLaunch& launch) {
  // Anything that is not orv10 is treated as yue2 here; the caller has already sent orv15
  // elsewhere.
  const bool orv10 = launch.family == ModelFamily::orv10;
  const char* model = orv10 ? "orvane-1.0" : "yue2";
  launch.args = {orv10 ? "--orv10" : "--yue2"};
  launch.staged = false;
  launch.record.set("model", model);
  launch.options.set(O::model, model);
}

// The families other than the product's own model run on PyTorch, with none
// of the decision's environment.
void adapt_to_family(PassLaunch& launch, const Flags& flags, const LaunchOptions& given) {
  if (launch.family == ModelFamily::orv15) {
    adapt_to_orv15(launch, flags);
  } else {
    adapt_to_whole_song(launch);
  }
  // This also removes TUNEWICK_LOOP_DEPTH, which configure appended to the decision. The depth
  // still reaches the record and the options.
  launch.env.clear();
  json::Value applied = json::Value::object();
  applied.set("staged", launch.staged);
  applied.set("backend", "pytorch");
  launch.record.set("applied", std::move(applied));
  // A --backend that was given can only be pytorch by now, since refuse_flags turned away other
  // values, and it is already among the launch options.
  if (!given.given(O::backend)) launch.args.insert(launch.args.end(), {"--backend", "pytorch"});
  // The vLLM profile can be resolved without the flag being typed, so the argument is spelled out
  // for the worker in that case.
  if (launch.kind == runtime::Profile::orv15_vllm && !given.given(O::lm_backend)) {
    launch.args.insert(launch.args.end(), {"--lm-backend", "vllm"});
  }
  launch.record.set("notes", json::Value::array());
}

// The LoRA of the command line, else the saved one unless the model came
// from the command line.
Status apply_lora(PassLaunch& launch, const LaunchOptions& given, const json::Value& saved_launch) {
  // A saved LoRA goes with the saved model, so choosing a model, a model part, custom commands or
  // another LoRA on the command line sets it aside. With --orv-dit alone, for instance, the pass
  // runs without the saved LoRA.
  const bool from_cli =
      any_given(given, {O::model, O::audiocpp, O::orv_lm, O::orv_dit, O::orv_vae, O::commands, O::lora});
  if (from_cli) launch.record.set("model_source", "cli");
  if (!from_cli) {
    if (const std::string* lora = saved_launch["lora"].as_string()) {
      const json::Value& scale = saved_launch["lora_scale"];
      launch.options.set(O::lora, *lora);
      // A saved strength that is missing or not a number becomes 1.0.
      launch.options.set(O::lora_scale, worker_number(scale.is_number() ? scale.as_f64().value_or(1.0) : 1.0));
    }
  }
  if (const std::string* lora = launch.options.text(O::lora)) {
    const std::string* scale = launch.options.text(O::lora_scale);
    // Only a LoRA from the command line can end here, as the saved branch above sets a strength
    // along with the path.
    if (!scale) return fail("Missing LoRA strength");
    launch.args.insert(launch.args.end(), {"--lora", *lora, "--lora-scale", *scale});
  }
  return {};
}

// The keys the pass adds to the record.
void complete_record(PassLaunch& launch, const PassInput& in, const Status& yue2_ready, const CoreDepth& depth,
                     CarryOver& carry_over) {
  json::Value& record = launch.record;
  // Readiness is recorded for both families whichever one is running, so orv10 is checked here
  // even in a pass that does not use it.
  record.set("orv10_ready", addons::check_orv10(in.models, *in.catalogue).has_value());
  record.set("yue2_ready", yue2_ready.has_value());
  record.set("loop_depth", depth.depth);
  record.set("loop_depth_source", depth.source);
  record.set("saved", in.settings["launch"]);
  if (carry_over.model_restored) record.set("model_restored", true);
  if (carry_over.lora_error) record.set("lora_error", *carry_over.lora_error);
  // Cleared only at this point, after the last step of configure that can return a failure. A pass
  // that fails earlier leaves the facts in place for the next one.
  carry_over = {};
  if (auto log = in.env("TUNEWICK_SERVICE_LOG")) record.set("log", *log);
}

// The summary the pass prints: one line, then its notes indented.
std::string launch_block(const PassLaunch& launch) {
  const json::Value& record = launch.record;
  std::string block;
  // Tested before the family because an audio.cpp launch has a family value too, which would
  // otherwise choose the wrong line.
  if (launch.audiocpp) {
    block = fmt::format("audio.cpp · {} · {}", record["audiocpp"].dump(), record["audiocpp_version"].dump());
  } else if (launch.family == ModelFamily::orv10) {
    block = "Orvane 1.0 · UMT5 + DiT + TonarchAE";
  } else if (launch.family == ModelFamily::yue2) {
    block = "YuE2 · AR + NAR + VAE";
  } else if (launch.family == ModelFamily::orv15) {
    // The dereferences rely on adapt_to_orv15 having put both strings into the record.
    block = fmt::format("Orvane 1.5 · {} LM · {} DiT", *record["orv_lm"].as_string(), *record["orv_dit"].as_string());
  } else {
    block = summary(record);
  }
  // The adapt functions set an empty array, so notes are printed only for a native brevix pass.
  // Two notes give three lines in all, and a note that is not a string gives a line holding just
  // the indent.
  if (const json::Array* notes = record["notes"].as_array()) {
    for (const json::Value& note : *notes) {
      const std::string* line = note.as_string();
      block += "\n  " + (line ? *line : std::string());
    }
  }
  return block;
}

// Runs after the adapt functions so that launch.staged is final: the decided staging replaces
// whatever --staged said. Both folders are written even when the command line named neither.
void complete_options(PassLaunch& launch, const PassInput& in, const CoreDepth& depth) {
  LaunchOptions& options = launch.options;
  options.set(O::loop_depth, std::to_string(depth.depth));
  options.set(O::models, canonical_or(in.models));
  options.set(O::out, canonical_or(in.library));
  // The worker reads these two last, whatever the command line gave.
  options.erase(O::staged);
  options.set(O::staged, launch.staged ? "true" : "false");
  options.erase(O::fixed_window);
  options.set(O::fixed_window, "true");
}

}  // namespace

Result<PassLaunch> configure(PassInput in, std::optional<settings::ModelSwitch>& pending_switch, CarryOver& carry_over) {
  if (!in.print) in.print = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  if (!in.catalogue) in.catalogue = &addons::components();
  // Refers to the untouched command line, while launch.options is a copy that later steps fill in.
  // Tests of what the user typed must use this one.
  const LaunchOptions& given = in.options;
  const json::Value saved_launch = in.settings["launch"];

  auto depth = pass_depth(given, in.env, saved_launch);
  if (!depth) return fail(std::move(depth.error()));

  PassLaunch launch;
  launch.options = given;
  launch.audiocpp = runtime::uses_audiocpp(given, saved_launch);
  AudioCppLaunch engine;
  // Stays null for an audio.cpp pass, for custom commands and when the saved model is audio.cpp,
  // so that in those cases the saved launch does not steer the family selection.
  json::Value saved_selection;
  if (launch.audiocpp) {
    auto resolved = audiocpp_engine(in, given, saved_launch);
    if (!resolved) return fail(std::move(resolved.error()));
    engine = std::move(*resolved);
  } else if (!given.given(O::commands) && !text_is(saved_launch, "model", "audiocpp")) {
    saved_selection = saved_launch;
  }

  auto selection = addons::model_selection(ModelChoice::of(given), saved_selection);
  if (!selection) return fail(std::move(selection.error()));
  launch.selection = *selection;
  launch.family = family_of(launch.selection);

  // With one of these options given, the pass does not run the saved model as it stands, so the
  // caller's pending_switch is left as it was.
  if (!any_given(given, {O::model, O::audiocpp, O::commands, O::orv_lm, O::orv_dit, O::orv_vae, O::models, O::out,
                         O::lora})) {
    pending_switch = settings::ModelSwitch::pending(in.settings);
  }

  launch.kind = runtime::Launch::resolve(given, saved_launch).profile;
  // Tested before prepare so that an impossible backend is refused without first setting up an
  // environment for it.
  if (launch.family != ModelFamily::brevix && (given.is(O::backend, "mlx") || given.is(O::lm_backend, "mlx"))) {
    return fail("MLX needs Apple silicon, the mlx extra and no PyTorch device override");
  }
  if (auto prepared = runtime::Launch{launch.kind}.prepare(in.print); !prepared) {
    return fail(std::move(prepared.error()));
  }
  // Computed once and used twice: as a condition when yue2 is the family, and as a fact in the
  // record for every pass.
  const Status yue2_ready = addons::check_yue2(in.models, *in.catalogue);
  if (auto checked = check_family(in, given, launch, yue2_ready); !checked) return fail(std::move(checked.error()));

  const Flags flags = flags_of(in, given, launch.audiocpp);
  LaunchDecision decision = decide(in.hardware, flags, saved_launch, in.models, in.env);
  // Appended before the adapt step, so of all launches only a native brevix one keeps it in its
  // environment.
  decision.env.emplace_back("TUNEWICK_LOOP_DEPTH", std::to_string(depth->depth));
  launch.args = std::move(decision.args);
  launch.env = std::move(decision.env);
  launch.staged = decision.staged;
  launch.record = std::move(decision.record);
  if (launch.audiocpp) {
    adapt_to_audiocpp(launch, engine);
  } else if (launch.family != ModelFamily::brevix) {
    adapt_to_family(launch, flags, given);
  }

  // Has to follow the adapt step, which assigns launch.args afresh and would lose LoRA arguments
  // added earlier.
  if (auto lora = apply_lora(launch, given, saved_launch); !lora) return fail(std::move(lora.error()));
  complete_record(launch, in, yue2_ready, *depth, carry_over);
  in.print(launch_block(launch));
  complete_options(launch, in, *depth);
  return launch;
}

}  // namespace tunewick::daemon::launch
