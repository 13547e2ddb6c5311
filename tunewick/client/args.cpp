/*
 * Builds the whole command tree of the client with CLI11 and reads parsed commands back into plain
 * values. parser() creates the root and hands it to one function per group of commands, which
 * compose shared blocks of options such as lyrics, audio output and song inputs. No option is
 * bound to a variable: given() looks values up by id after the parse, and launch_options,
 * model_selection and serve_line build on those lookups. Within a command, options must be
 * declared before the relations that name them. The order of declarations is also the order the
 * help shows.
 */
#include "tunewick/client/args.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "shared/text.hpp"

namespace tunewick::args {
namespace {

namespace fs = std::filesystem;

std::string flag(std::string_view id) { return "--" + std::string(id); }

CLI::Validator one_of(std::vector<std::string> words) { return CLI::IsMember(std::move(words)); }

// A LoRA strength above 0 and at most 2, kept as its shortest decimal text.
CLI::Validator lora_strength() {
  // Accepts the text if strtod consumes all of it, so "0.5x" and the empty string fail. Zero is
  // refused and 2 is allowed; "nan" needs the finite test, as it compares false with both bounds.
  return CLI::Validator(
      [](std::string& value) -> std::string {
        const char* begin = value.c_str();
        char* end = nullptr;
        const double number = std::strtod(begin, &end);
        if (value.empty() || end != begin + value.size() || !std::isfinite(number) || number <= 0 || number > 2.0) {
          return "Expected LoRA strength in (0, 2]";
        }
        // Stores a normal form: "0.50" and "5e-1" both become "0.5", so equal strengths have equal
        // text.
        value = fmt::format("{}", number);
        return {};
      },
      "(0, 2]");
}

// An integer of T's range, whole and in decimals; for unsigned T, the
// parser's own check would let "-1" wrap around to the largest value.
template <class T>
CLI::Validator whole_number(const char* kind = "UINT") {
  // from_chars does not know a plus sign, hence the step over one leading '+'. Reading must reach
  // the end of the text, so "20.5" and "20 " fail, and a value beyond T is an error instead of
  // wrapping: "256" fails for a byte. The kind appears in the help as the type of the value and
  // has no effect on the check.
  return CLI::Validator(
      [](std::string& value) -> std::string {
        T number{};
        const char* begin = value.data() + (value.size() > 1 && value.front() == '+' ? 1 : 0);
        const char* end = value.data() + value.size();
        auto [at, ec] = std::from_chars(begin, end, number);
        if (begin == end || ec != std::errc() || at != end) return "Value " + value + " is not a whole number in range";
        return {};
      },
      kind);
}

// A signed 64-bit integer, the whole range.
CLI::Validator signed_number() { return whole_number<std::int64_t>("INT"); }

// An option by its id: the long flag, else a positional argument of that name.
const CLI::Option* find(const CLI::App& command, std::string_view id) {
  // The long flag wins, so "description" finds --description on the edit command and the
  // positional argument on run. A name the command has in neither form gives null.
  if (const CLI::Option* option = command.get_option_no_throw(flag(id))) return option;
  return command.get_option_no_throw(std::string(id));
}

// Looks up long flags alone and throws when there is none, which exposes a wrong name in an
// exclusion list as soon as the parser is built.
CLI::Option* declared(CLI::App& command, std::string_view id) { return command.get_option(flag(id)); }

// A flag by its names ("-q,--quiet"); it records true when present.
CLI::Option* add_switch(CLI::App& command, const std::string& names, const std::string& help = "") {
  return command.add_flag(names, help);
}

void switch_option(CLI::App& command, std::string_view id, const std::string& help) { add_switch(command, flag(id), help); }

// With `resolve`, symbolic links are followed where the path exists. Without it, "." and ".." are
// removed by text alone, so "env/../py/bin/python" becomes "py/bin/python" under the current
// directory and the links stay.
Result<std::string> absolute(const std::string& value, bool resolve) {
  if (value.empty()) return fail("cannot make an empty path absolute");
  std::error_code ec;
  fs::path made = fs::absolute(fs::path(value), ec);
  if (ec) return fail(Error::system(ec.value()));
  if (resolve) {
    fs::path real = fs::canonical(made, ec);
    // A path that does not exist yet cannot be made canonical; its plain absolute form is kept,
    // which lets an output folder be named before it is created.
    if (!ec) made = real;
  } else {
    made = made.lexically_normal();
  }
  return made.string();
}

}  // namespace

// Reads an option of a parsed command as text. It returns nullopt both for an option that was not
// used and for one the command does not have, so shared readers can ask for any id.
std::optional<std::string> given(const CLI::App& command, std::string_view id) {
  const CLI::Option* option = find(command, id);
  if (!option || option->count() == 0) return std::nullopt;
  // A flag expects a minimum of zero values, which is what tells it from an option that takes one.
  if (option->get_expected_min() == 0) return std::string("true");  // a flag
  const auto& results = option->results();
  // Returns the first value. For an option that may be repeated, the callers need results()
  // itself, as model_selection does.
  return results.empty() ? std::string() : tunewick::text::lossy_utf8(results.front());
}

// The common form of a valued option: one value, and a second use of the same option is a usage
// error. Callers chain checks, relations and help names onto the returned pointer.
CLI::Option* text(CLI::App& command, std::string_view id, const std::string& help) {
  return command.add_option(flag(id), help)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// Gives each command made through it the same --json and --quiet. The parent owns the new command,
// so the reference is good for as long as the parser lives.
CLI::App& client(CLI::App& parent, const std::string& name, const std::string& about) {
  CLI::App& command = *parent.add_subcommand(name, about);
  add_switch(command, "--json", "Print one JSON result");
  add_switch(command, "-q,--quiet", "Suppress progress on stderr");
  return command;
}

// A positional argument, found later by given(command, "song"). Commands that can do without a
// song pass false and see nullopt when it is left out.
CLI::Option* song(CLI::App& command, bool required) {
  CLI::Option* option = command.add_option("song", "Song ID, unique ID prefix or exact title")->expected(1);
  if (required) option->required();
  return option;
}

// The two options do not exclude each other at the parse.
CLI::App& lyrics(CLI::App& command) {
  text(command, "lyrics", "Lyrics text");
  text(command, "lyrics-file", "UTF-8 lyrics file; '-' reads stdin");
  return command;
}

CLI::App& audio(CLI::App& command) {
  text(command, "score-output", "Score file; defaults to the audio filename with a score extension");
  text(command, "score-format", "Score export format; defaults to score extension, otherwise abc")
      ->check(one_of({"abc", "midi", "musicxml"}));
  // Declared by hand because text() makes a long name alone and this option also has a short one.
  // It is still found under the id "output".
  command.add_option("-o,--output", "Audio file; '-' writes binary stdout")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  text(command, "format", "Audio format; defaults to output extension, otherwise flac")
      ->check(one_of({"flac", "mp3", "wav"}));
  return command;
}

// Shared by run and plan. The first argument is positional and optional at the parse, since a
// plan, an example or another input may be given without a description.
CLI::App& song_inputs(CLI::App& command, bool with_abc) {
  command.add_option("description", "Style, instruments, mood, voice and tempo")->expected(1);
  text(command, "example", "Built-in example number or saved prompt ID");
  text(command, "duration", "Seconds, capped at 600 (model decides when omitted)")->check(CLI::Number);
  text(command, "seed", "Sampling seed; replay also depends on backend and concurrency")->check(signed_number());
  // Left out for the plan command, which makes no music; there the option is unknown to the
  // parser.
  if (with_abc) add_switch(command, "--abc", "Write an ABC score before the music");
  text(command, "score", "ABC file to follow");
  CLI::Option* caption = text(command, "plan-caption", "Replace the plan's description");
  // The type name changes the placeholder shown in the help and checks nothing: whether the file
  // exists is not asked here.
  CLI::Option* caption_file = text(command, "plan-caption-file", "UTF-8 file for --plan-caption")->type_name("file");
  CLI::Option* plan = text(command, "plan", "Plan file from `tunewick plan`; fixes its fields")->type_name("file");
  // The group given-plan: at most one of the three.
  caption->excludes(caption_file)->excludes(plan);
  // The third and last pair of the group. Exclusion holds in both directions, so the plan option
  // needs no call of its own.
  caption_file->excludes(plan);
  text(command, "cover", "Library song or audio file to cover");
  return command;
}

CLI::App& model_options(CLI::App& command, bool repeatable_dit) {
  text(command, "model", "Generation model (default brevix)")
      ->check(one_of({"brevix", "orvane-1.5", "yue2", "orvane-1.0"}));
  text(command, "orv-lm", "Orvane 1.5 LM size (default 4B)")->check(one_of({"0.6B", "4B"}));
  text(command, "orv-vae", "Orvane 1.5 VAE (default official)")->check(one_of({"official", "velkvae"}));
  // Commands that fetch models may name several DiTs, and a launch uses one. With TakeAll,
  // "--orv-dit turbo --orv-dit sft" records both values and each is checked against the list; in
  // the other form the second use is an error.
  if (repeatable_dit) {
    command.add_option("--orv-dit", "Orvane 1.5 DiT (default xl-sft). Repeat to install multiple weights")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(one_of({"turbo", "sft", "xl-turbo", "xl-sft"}));
  } else {
    text(command, "orv-dit", "Orvane 1.5 DiT (default xl-sft)")
        ->check(one_of({"turbo", "sft", "xl-turbo", "xl-sft"}));
  }
  return command;
}

CLI::App& model_source(CLI::App& command) {
  model_options(command, true);
  add_switch(command, "--sheetsage2", "Include SheetSage2 and MERT for covers (non-commercial)");
  text(command, "models", "Folder to download into; defaults to the saved models folder");
  // default_str sets the default the help displays and records no value, so given() still returns
  // nullopt when --source is left out and the code that selects the models can tell.
  text(command, "source", "Where to download from; auto takes Hugging Face when it answers, else ModelScope")
      ->check(one_of({"auto", "huggingface", "modelscope"}))
      ->default_str("auto");
  text(command, "precision", "Language model precision instead of the choice for this GPU")
      ->check(one_of({"bf16", "int8", "int4", "fp8", "mxfp8"}));
  return command;
}

// Used by both serve and service start, so the two accept the same launch options. It starts with
// the model options in their single-DiT form, which launch_options reads as one value.
CLI::App& service_options(CLI::App& command) {
  model_options(command, false);
  command.footer(
      "The HTTP service, its queue and the song library are native to this program. "
      "Set TUNEWICK_PYTHON to the existing model environment. "
      "Inference and its hyperparameters remain in Python.");

  // The range is that of 16 bits, 0 to 65535; "70000" and "-1" are refused at the parse, before
  // anything is started.
  text(command, "port", "Listen port; defaults to TUNEWICK_HOST's, else the first free one from 23765")
      ->check(whole_number<std::uint16_t>());
  CLI::Option* audiocpp =
      text(command, "audiocpp", "Run a local audio.cpp recipe (MODELS/audio.cpp/ID.json) instead of the recommended backend");
  // Naming a build without --audiocpp is a usage error.
  text(command, "audiocpp-version", "Installed audio.cpp build ID (default: recommended)")->needs(audiocpp);
  text(command, "backend", "Audio backend; cpp renders audio in C++")->check(one_of({"mlx", "pytorch", "cpp"}));
  text(command, "lm-backend",
       "Language model runtime; vLLM where installed, else the captured-graph runtime on an AMD GPU")
      ->check(one_of({"mlx", "vllm", "transformers", "cpp", "nanovllm"}));
  CLI::Option* lora = text(command, "lora", "Local LoRA .safetensors file or adapter folder");
  // A transform and not a check, since a check would discard the rewritten text. The strength
  // means nothing alone, so --lora is required with it.
  text(command, "lora-scale", "LoRA strength above 0 and up to 2 (default 1)")->transform(lora_strength())->needs(lora);
  // The byte check comes first and refuses "2.5", which a numeric range by itself might let
  // through; the range then leaves 1, 2 and 3.
  text(command, "loop-depth", "Recurrent-block passes per token: 1, 2 (default), or 3")
      ->check(whole_number<std::uint8_t>() & CLI::Range(1, 3));
  text(command, "bits",
       "LM precision. Orvane 1.5 and YuE2 on MLX automatically select 4 or 8 bits. Brevix on MLX, C++ and the "
       "captured-graph runtime default to 4; the captured-graph runtime follows a compressed-tensors checkpoint "
       "instead, when the model directory holds one; vLLM loads the compressed-tensors checkpoint of that width "
       "(--target, or MODELS/lm-int4 / lm-int8)")
      ->check(one_of({"4", "8", "16"}));
  text(command, "draft-text", "Draft proposals per round for text tokens; 0 disables drafting");
  text(command, "draft-music", "Draft proposals per round for music tokens; 0 disables drafting");
  text(command, "precision", "vLLM language model precision; defaults to the choice for this GPU")
      ->check(one_of({"bf16", "int8", "int4", "fp8", "mxfp8"}));
  switch_option(command, "staged", "Unload LM before audio inference; disables streaming overlap");
  switch_option(command, "fixed-window", "Use fixed 768-frame audio workers (already enabled)");
  text(command, "models", "Directory containing lm/, drafter/, dit/ and decoder/");
  text(command, "target", "Language model directory override");
  text(command, "drafter", "Compatible RIduve draft model directory");
  text(command, "dit", "DiT model directory override");
  text(command, "decoder", "Audio decoder directory override");
  text(command, "out", "Audio and song-library directory");
  text(command, "audio-device", "PyTorch device, e.g. cuda, mps or cpu");
  text(command, "lm-device", "Transformers baseline device; defaults to cuda, mps, then cpu");
  text(command, "ar-python", "Python interpreter for the LM worker");
  text(command, "audio-python", "Python interpreter for audio workers");
  // Kept as a pointer for the exclusion with --lora below; serve finds it again by its id.
  CLI::Option* commands = text(command, "commands", "JSON file with custom worker commands");
  text(command, "kv-cache-memory-bytes", "vLLM KV cache budget (default: sized to the GPU)")
      ->check(whole_number<std::uint64_t>());
  text(command, "gpu-memory-utilization", "vLLM startup free-memory share")->check(CLI::Number);

  lora->excludes(commands);
  // An audio.cpp recipe replaces the recommended backend, so the options that choose or tune
  // models, devices and workers are refused beside it. --models, --out, --port and --fixed-window
  // are not in the list and stay available. Each id must already be declared, or the lookup
  // throws.
  for (std::string_view id :
       {"model", "lora", "commands", "orv-lm", "orv-dit", "orv-vae", "backend", "lm-backend", "target", "decoder",
        "drafter", "dit", "bits", "precision", "loop-depth", "staged", "audio-device", "lm-device", "draft-text",
        "draft-music", "ar-python", "audio-python", "kv-cache-memory-bytes", "gpu-memory-utilization"}) {
    audiocpp->excludes(declared(command, id));
  }
  return command;
}

CLI::App& serve(CLI::App& top) {
  // Made without client(), so serve has neither --json nor --quiet.
  CLI::App& command = *top.add_subcommand("serve", "Run the resident service in the foreground");
  service_options(command);
  CLI::Option* upstream =
      text(command, "upstream-port", "Proxy an existing loopback tunnel")->check(whole_number<std::uint16_t>());
  // A proxy loads no model itself, so these model choices are usage errors beside it. The ids
  // belong to the service group, which therefore has to be declared first.
  for (std::string_view id : {"loop-depth", "model", "orv-lm", "orv-dit", "orv-vae", "lora"}) {
    upstream->excludes(declared(command, id));
  }
  // The group service-mode: a worker of custom commands or a proxy, not both.
  upstream->excludes(declared(command, "commands"));
  return command;
}

namespace {

// Throws the parser's own usage error when --plan-caption-prompt is given
// without a member of given-plan.
void plan_caption_prompt_needs_a_plan(const CLI::App& command) {
  // CLI11's needs() demands each option it names, whereas here one of three is enough, so the rule
  // is checked by hand. Using --plan-caption-prompt with --plan passes; using it by itself throws.
  if (!given(command, "plan-caption-prompt")) return;
  for (const char* id : {"plan-caption", "plan-caption-file", "plan"}) {
    if (given(command, id)) return;
  }
  throw CLI::RequiresError("--plan-caption-prompt", "--plan-caption, --plan-caption-file or --plan");
}

// Composes the shared blocks and then adds what run alone has. The order of the three calls
// decides the order of the options in the help.
void run_command(CLI::App& top) {
  CLI::App& run = client(top, "run", "Make a song and save its audio");
  lyrics(run);
  audio(run);
  song_inputs(run, true);
  add_switch(run, "--whole-song", "Render once after all music tokens");
  add_switch(run, "--plan-caption-prompt", "After the plan, use its given description in place of the prompt's");
  text(run, "concurrency", "Allow grouping with other requests; does not create N songs")
      ->check(whole_number<std::uint8_t>() & CLI::Range(1, 4));
  // Runs when this command's own parse is complete, so the option counts are final and a throw
  // surfaces as an ordinary usage error. The captured command is owned by its parent and keeps its
  // address when the parser is returned.
  run.parse_complete_callback([&run] { plan_caption_prompt_needs_a_plan(run); });
}

void plan_command(CLI::App& top) {
  CLI::App& plan = client(top, "plan", "Write only the plan, as a file to edit for run --plan");
  lyrics(plan);
  song_inputs(plan, false);
  CLI::Option* from = text(plan, "from", "Write the plan of this library song instead; makes nothing");
  // --from makes nothing, so every song input is refused with it, while --output, --json and
  // --quiet remain. The positional description has no dashes, so the names are spelled out for
  // get_option, because declared() would put "--" before it. A new song input has to be added to
  // this list too.
  for (const char* name : {"description", "--example", "--lyrics", "--lyrics-file", "--duration", "--seed", "--score",
                           "--plan-caption", "--plan-caption-file", "--plan", "--cover"}) {
    from->excludes(plan.get_option(name));
  }
  plan.add_option("-o,--output", "Plan file; defaults to stdout")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  plan.footer("Fields: bpm, caption, duration, keyscale, language, timesignature. Lines starting with # are ignored.");
}

// One command with three uses: running a benchmark, listing the saved reports and showing one of
// them. The relations at the end keep options of one use out of another. The comma-separated
// values are stored as written; nothing splits them here.
void profile_command(CLI::App& top) {
  CLI::App& profile = client(top, "profile", "Benchmark four fixed songs on the selected backend");
  CLI::Option* yes = add_switch(profile, "--yes", "Start without the interactive Run prompt");
  CLI::Option* samples = text(profile, "samples", "Comma-separated sample IDs, e.g. 01,03,07,10");
  CLI::Option* device = text(profile, "device", "Device ID from the profile options");
  CLI::Option* bits = text(profile, "bits", "Comma-separated LM precisions: 4,8,16");
  CLI::Option* mode = text(profile, "mode", "Comma-separated audio modes: stream,whole");
  CLI::Option* concurrency = text(profile, "concurrency", "Comma-separated AR levels: 1,2,4");
  CLI::Option* full = add_switch(profile, "--full", "Compare precisions, streaming and AR concurrency on that backend");
  CLI::Option* list = add_switch(profile, "--list", "List saved performance reports");
  CLI::Option* show = text(profile, "show", "Read a report by ID, 'latest', or the bundled 'reference'");
  CLI::Option* compare = text(profile, "compare", "Compare the resulting report with a saved report ID");
  CLI::Option* output = profile.add_option("-o,--output", "Write the complete report as Markdown (.md) or JSON")
                            ->expected(1)
                            ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  CLI::Option* save = text(profile, "save", "Also write the complete report as JSON to this file, replaced atomically");
  // There is no prompt to skip when a report is merely listed or shown.
  yes->excludes(list)->excludes(show);
  // These five narrow a benchmark. They make no sense when reading reports, and --full brings its
  // own comparison, so "--full --bits 4" is refused.
  for (CLI::Option* option : {samples, device, bits, mode, concurrency}) option->excludes(list)->excludes(show)->excludes(full);
  full->excludes(show)->excludes(list);
  // A listing yields no single report to write or compare. Showing one does, so --show can be
  // combined with --output, --save and --compare.
  list->excludes(show)->excludes(output)->excludes(save)->excludes(compare);
}

void library_commands(CLI::App& top) {
  CLI::App& examples = client(top, "examples", "List built-in or saved example prompts");
  text(examples, "language", "Language code, or instrumental");
  text(examples, "style", "Match part of a style or family");
  add_switch(examples, "--mine", "List saved prompts");

  CLI::App& prompt = client(top, "prompt", "Save or delete a reusable prompt");
  // `save` can store lyrics with the prompt. The parser does not tie options to the action, so
  // they are also accepted with `rm`.
  lyrics(prompt);
  prompt.add_option("action")->required()->expected(1)->check(one_of({"save", "rm"}));
  prompt.add_option("value", "Description to save or prompt ID to delete")->required()->expected(1);
  text(prompt, "name", "Prompt name");
  text(prompt, "language", "Language label");
  text(prompt, "style", "Style label");

  CLI::App& list = client(top, "list", "List the song library");
  // The 20 is display text for the help. When --limit is left out no value is recorded, and
  // given() returns nullopt.
  text(list, "limit", "Maximum rows; 0 for all")->check(whole_number<std::size_t>())->default_str("20");

  CLI::App& show = client(top, "show", "Show song details, lyrics and score");
  song(show, true);
  // On this command --score and --lyrics are switches that choose what to print, whereas on run
  // the same names take a value; given() reports them as "true".
  CLI::Option* score = add_switch(show, "--score", "Print only the ABC score");
  CLI::Option* lyrics_only = add_switch(show, "--lyrics", "Print only the lyrics");
  CLI::Option* caption = add_switch(show, "--caption", "Print only the description");
  // The group field: at most one of the three.
  score->excludes(lyrics_only)->excludes(caption);
  // Completes the three pairs, so two of these switches cannot be used together.
  lyrics_only->excludes(caption);

  CLI::App& score_command = client(top, "score", "Read, transcribe or export a song's score");
  song(score_command, true);
  score_command.add_option("-o,--output", "Score file; '-' writes the score to stdout")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  text(score_command, "format", "Score format; defaults to output extension, otherwise abc")
      ->check(one_of({"abc", "midi", "musicxml"}));
}

void song_commands(CLI::App& top) {
  client(top, "ps", "Show model and task status without starting models");
  // The song is optional for pause, stop and resume; the parser accepts these commands without one
  // and leaves the choice to whoever runs them.
  song(client(top, "pause", "Pause a generation from another terminal or script; keep models loaded"), false);
  song(client(top, "stop", "Stop a song; keep models loaded (use service stop to exit the service)"), false);
  CLI::App& resume = client(top, "resume", "Resume a paused song");
  song(resume, false);
  audio(resume);
  CLI::App& retake = client(top, "retake", "Keep a prefix and regenerate the rest");
  song(retake, true);
  audio(retake);
  // The one required option among the retake settings: without a length to keep, the parse fails.
  // CLI::Number accepts fractions such as 12.5.
  text(retake, "at", "Seconds to keep")->required()->check(CLI::Number);
  text(retake, "seed", "New sampling seed")->check(signed_number());
  CLI::App& export_command = client(top, "export", "Save a song's audio");
  song(export_command, true);
  audio(export_command);
  CLI::App& upload = client(top, "upload", "Add an audio file to the library");
  upload.add_option("file")->required()->expected(1);
  CLI::App& edit = client(top, "edit", "Change song title or uploaded lyrics/description");
  song(edit, true);
  lyrics(edit);
  text(edit, "title", "Song title");
  // A long option here, unlike the positional description of run and plan. given() reaches either
  // form under the same id.
  text(edit, "description", "Uploaded song description");
  CLI::App& sheetsage2 = client(top, "sheetsage2", "Check or configure SheetSage2");
  sheetsage2.add_option("folder", "Folder containing SheetSage2/, MERT-v2-FullSong/ and .venv/")->expected(1);
}

void service_commands(CLI::App& top) {
  CLI::App& service = *top.add_subcommand("service", "Start or stop the resident model service");
  // `service` by itself is valid and means no subcommand; naming both start and stop in one call
  // is not.
  service.require_subcommand(0, 1);
  CLI::App& start = client(service, "start", "Start in the background and wait for models to be ready");
  service_options(start);
  // Replaces the footer that service_options has just set, so this call must come after it.
  start.footer(
      "Always starts a detached background service; this client waits for model readiness. Ctrl-C only ends the "
      "wait. Use `tunewick serve` for foreground logs and Ctrl-C shutdown. Use `tunewick service stop` to close "
      "either mode. Startup flags apply to this launch, not future defaults.");
  client(service, "stop", "Stop the service and release model memory");
}

}  // namespace

// The caller owns the root, and the root owns all commands and options under it. Pointers and
// references to them are valid while the returned object lives.
std::unique_ptr<CLI::App> parser() {
  auto top = std::make_unique<CLI::App>("Tunewick V1 Brevix: songs on this computer", "tunewick");
  add_switch(*top, "-V,--version");
  // Allows a call without a command, so that --version or a bare start parses; two commands at
  // once are an error.
  top->require_subcommand(0, 1);

  CLI::App& setup = client(*top, "setup", "Prepare the shared Python environment with uv; does not start models");
  model_source(setup);
  add_switch(setup, "--with-drafter", "Enable RIduve for the selected LM; prepare the vLLM music drafter locally");
  // Shares its name with the service option but accepts the single value "vllm", because setup
  // prepares an environment here instead of choosing a runtime.
  text(setup, "lm-backend", "vllm prepares the Orvane 1.5 environment for its vLLM language model")
      ->check(one_of({"vllm"}));
  client(*top, "hardware", "Show this computer's GPU and the launch configuration chosen for it");
  client(*top, "update", "Check whether a newer release of Tunewick is published");
  CLI::App& download = client(*top, "download", "Download the model files this computer's configuration loads");
  model_source(download);
  add_switch(download, "--dry-run", "Show what would be downloaded and stop");
  // Passed the root and not a command, since serve adds its own subcommand. The sequence of these
  // calls is the sequence in the help.
  serve(*top);
  service_commands(*top);
  run_command(*top);
  plan_command(*top);
  profile_command(*top);
  library_commands(*top);
  song_commands(*top);
  // Last: a command takes its parent's after-help when it is made.
  top->footer("TUNEWICK_HOST selects the service. ps only checks status. Built-in examples work offline.");
  return top;
}

// Walks the known launch options instead of the parsed ones, so --port, which serve_line reads
// separately, never slips in. The first path that cannot be made absolute ends the walk with its
// error.
Result<LaunchOptions> launch_options(const CLI::App& command) {
  LaunchOptions options;
  // The options are declared in the order of the list, so the launch
  // options come in the help's order.
  for (LaunchOption option : launch_option_list()) {
    auto value = given(command, option_id(option));
    if (!value) continue;
    if (is_path(option)) {
      auto made = absolute(*value, true);
      if (!made) return fail(made.error());
      value = *made;
    } else if (is_interpreter(option)) {
      // A bare program name is looked up on the PATH by whoever runs it; a
      // path keeps its symbolic links, since an environment's interpreter is
      // usually one and resolving it would leave the environment.
      const fs::path as_given(*value);
      // A bare "python3" is one component and stays a name, while "venv/bin/python" has three and
      // is made absolute against the current directory, so a later change of directory does not
      // affect it.
      if (std::distance(as_given.begin(), as_given.end()) >= 2) {
        auto made = absolute(*value, false);
        if (!made) return fail(made.error());
        value = *made;
      }
    }
    options.set(option, std::move(*value));
  }
  // Waits until the loop is done, when both options are known. The implied strength is written
  // down as "1" to keep the stored launch options complete; a strength the user gave is left
  // alone.
  if (options.given(LaunchOption::lora) && !options.given(LaunchOption::lora_scale)) {
    options.set(LaunchOption::lora_scale, "1");
  }
  return options;
}

// Serves setup and download as well as the service commands. An id that one of them lacks, such as
// "source" on serve, reads as not given and needs no special case.
Result<addons::Addons> model_selection(const CLI::App& command, const json::Value& saved) {
  ModelChoice choice;
  choice.model = given(command, "model");
  choice.orv_lm = given(command, "orv-lm");
  choice.orv_vae = given(command, "orv-vae");
  choice.source = given(command, "source");
  // Reduced to a yes or no: the selection learns that a precision was named, not its value.
  choice.precision = given(command, "precision").has_value();
  if (const CLI::Option* option = find(command, "orv-dit")) {
    // Copies all values in the order given, as setup and download allow several. The service form
    // holds one at most.
    for (const auto& value : option->results()) choice.orv_dits.push_back(value);
  }
  return addons::model_selection(choice, saved);
}

Result<daemon::ServeLine> serve_line(const CLI::App& command) {
  daemon::ServeLine line;
  // Reads the number through the option itself because given() returns text. Text that is not a
  // 16-bit number has already failed in the parse, so the conversion has a valid value to work on.
  auto port = [&](std::string_view id) -> std::optional<std::uint16_t> {
    const CLI::Option* option = find(command, id);
    if (!option || option->count() == 0) return std::nullopt;
    return option->as<std::uint16_t>();
  };
  line.port = port("port");
  line.upstream_port = port("upstream-port");
  // An error here, such as an empty path, drops the whole line, ports included.
  auto options = launch_options(command);
  if (!options) return fail(options.error());
  line.options = std::move(*options);
  return line;
}

}  // namespace tunewick::args
