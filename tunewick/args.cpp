/*
 * Declares the service options on a CLI11 command and, once that command is parsed, turns them
 * into launch options, a model selection or a serve line. Declaring and reading meet in the option
 * ids alone, since no option writes to a variable. Validators run during the parse, so the ports
 * convert later without a second check. Relations between options come after the declarations,
 * because most are set by looking an id up. An option that was not given stays unset in the
 * result, apart from the LoRA strength.
 */
#include "tunewick/args.hpp"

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

// Takes exactly one value, and giving the option twice is a usage error instead of the last one
// winning. The returned option lets callers chain checks and relations.
CLI::Option* value(CLI::App& command, std::string_view id, const std::string& help) {
  return command.add_option(flag(id), help)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::Validator one_of(std::vector<std::string> words) { return CLI::IsMember(std::move(words)); }

// A LoRA strength above 0 and at most 2, kept as its shortest decimal text.
CLI::Validator lora_strength() {
  // strtod stops at the first character it cannot use, so the end must match the string's size:
  // "1x" fails although it starts with a number. The finite test is what refuses "nan", which
  // would pass both range comparisons.
  return CLI::Validator(
      [](std::string& value) -> std::string {
        const char* begin = value.c_str();
        char* end = nullptr;
        const double number = std::strtod(begin, &end);
        if (value.empty() || end != begin + value.size() || !std::isfinite(number) || number <= 0 || number > 2.0) {
          return "Expected LoRA strength in (0, 2]";
        }
        // Rewrites the argument in place, so "1.50" is kept as "1.5" and "5e-1" as "0.5".
        value = fmt::format("{}", number);
        return {};
      },
      "(0, 2]");
}

// An unsigned integer of T's range; the parser's own check lets "-1" wrap
// around to the largest value.
template <class T>
CLI::Validator whole_number() {
  // std::from_chars takes no plus sign, so one leading '+' is stepped over: "+80" reads as 80,
  // while a lone "+" is left in place and fails. For a 16-bit T, "70000" is reported as out of
  // range, and "80x" fails because reading stops before the end. The text itself is not changed.
  return CLI::Validator(
      [](std::string& value) -> std::string {
        T number{};
        const char* begin = value.data() + (value.size() > 1 && value.front() == '+' ? 1 : 0);
        const char* end = value.data() + value.size();
        auto [at, ec] = std::from_chars(begin, end, number);
        if (begin == end || ec != std::errc() || at != end) return "Value " + value + " is not a whole number in range";
        return {};
      },
      "UINT");
}

// Gives null for an id the command does not declare, so the readers below also work on commands
// that lack some of the options.
const CLI::Option* find(const CLI::App& command, std::string_view id) {
  return command.get_option_no_throw(flag(id));
}

// Throws for an unknown id, so a misspelt name in the exclusion lists fails while the parser is
// being built.
CLI::Option* declared(CLI::App& command, std::string_view id) { return command.get_option(flag(id)); }

void switch_option(CLI::App& command, std::string_view id, const std::string& help) {
  command.add_flag(flag(id), help);
}

// An option that was not used and one the command never declared both give nullopt; a caller
// cannot tell them apart. The result is always text, and conversion is left to the caller.
std::optional<std::string> given(const CLI::App& command, std::string_view id) {
  const CLI::Option* option = find(command, id);
  if (!option || option->count() == 0) return std::nullopt;
  if (option->get_expected_min() == 0) return std::string("true");  // a flag
  const auto& results = option->results();
  return results.empty() ? std::string() : tunewick::text::lossy_utf8(results.front());
}

// The error_code overloads report trouble as a result instead of an exception.
Result<std::string> absolute(const std::string& value, bool resolve) {
  if (value.empty()) return fail("cannot make an empty path absolute");
  std::error_code ec;
  fs::path made = fs::absolute(fs::path(value), ec);
  if (ec) return fail(Error::system(ec.value()));
  if (resolve) {
    // canonical needs the path to exist. When it fails, the plain absolute path stays, so a folder
    // that is yet to be created is still accepted.
    fs::path real = fs::canonical(made, ec);
    if (!ec) made = real;
  } else {
    made = made.lexically_normal();
  }
  return made.string();
}

}  // namespace

// Declaration order is help order. The options that take part in a relation are kept as pointers,
// and the relations follow at the end.
CLI::App& service_options(CLI::App& command) {
  value(command, "model", "Generation model (default brevix)")
      ->check(one_of({"brevix", "orvane-1.5", "yue2", "orvane-1.0"}));
  value(command, "orv-lm", "Orvane 1.5 LM size (default 4B)")->check(one_of({"0.6B", "4B"}));
  value(command, "orv-vae", "Orvane 1.5 VAE (default official)")->check(one_of({"official", "velkvae"}));
  value(command, "orv-dit", "Orvane 1.5 DiT (default xl-sft)")->check(one_of({"turbo", "sft", "xl-turbo", "xl-sft"}));
  command.footer(
      "The HTTP service, its queue and the song library are native to this program. "
      "Set TUNEWICK_PYTHON to the existing model environment. "
      "Inference and its hyperparameters remain in Python.");

  value(command, "port", "Listen port; defaults to TUNEWICK_HOST's, else the first free one from 23765")
      ->check(whole_number<std::uint16_t>());
  CLI::Option* audiocpp =
      value(command, "audiocpp", "Run a local audio.cpp recipe (MODELS/audio.cpp/ID.json) instead of the recommended backend");
  value(command, "audiocpp-version", "Installed audio.cpp build ID (default: recommended)")->needs(audiocpp);
  value(command, "backend", "Audio backend; cpp renders audio in C++")->check(one_of({"mlx", "pytorch", "cpp"}));
  value(command, "lm-backend",
       "Language model runtime; vLLM where installed, else the captured-graph runtime on an AMD GPU")
      ->check(one_of({"mlx", "vllm", "transformers", "cpp", "nanovllm"}));
  CLI::Option* lora = value(command, "lora", "Local LoRA .safetensors file or adapter folder");
  // Attached as a transform because a check works on a copy and would lose the rewritten number.
  // Without --lora the option is a usage error.
  value(command, "lora-scale", "LoRA strength above 0 and up to 2 (default 1)")->transform(lora_strength())->needs(lora);
  // Both validators must pass: the first refuses signs, fractions and words, the second narrows
  // the byte to 1, 2 or 3.
  value(command, "loop-depth", "Recurrent-block passes per token: 1, 2 (default), or 3")
      ->check(whole_number<std::uint8_t>() & CLI::Range(1, 3));
  value(command, "bits",
       "LM precision. Orvane 1.5 and YuE2 on MLX automatically select 4 or 8 bits. Brevix on MLX, C++ and the "
       "captured-graph runtime default to 4; the captured-graph runtime follows a compressed-tensors checkpoint "
       "instead, when the model directory holds one; vLLM loads the compressed-tensors checkpoint of that width "
       "(--target, or MODELS/lm-int4 / lm-int8)")
      ->check(one_of({"4", "8", "16"}));
  value(command, "draft-text", "Draft proposals per round for text tokens; 0 disables drafting");
  value(command, "draft-music", "Draft proposals per round for music tokens; 0 disables drafting");
  value(command, "precision", "vLLM language model precision; defaults to the choice for this GPU")
      ->check(one_of({"bf16", "int8", "int4", "fp8", "mxfp8"}));
  switch_option(command, "staged", "Unload LM before audio inference; disables streaming overlap");
  switch_option(command, "fixed-window", "Use fixed 768-frame audio workers (already enabled)");
  value(command, "models", "Directory containing lm/, drafter/, dit/ and decoder/");
  value(command, "target", "Language model directory override");
  value(command, "drafter", "Compatible RIduve draft model directory");
  value(command, "dit", "DiT model directory override");
  value(command, "decoder", "Audio decoder directory override");
  value(command, "out", "Audio and song-library directory");
  value(command, "audio-device", "PyTorch device, e.g. cuda, mps or cpu");
  value(command, "lm-device", "Transformers baseline device; defaults to cuda, mps, then cpu");
  value(command, "ar-python", "Python interpreter for the LM worker");
  value(command, "audio-python", "Python interpreter for audio workers");
  CLI::Option* commands = value(command, "commands", "JSON file with custom worker commands");
  value(command, "kv-cache-memory-bytes", "vLLM KV cache budget (default: sized to the GPU)")
      ->check(whole_number<std::uint64_t>());
  value(command, "gpu-memory-utilization", "vLLM startup free-memory share")->check(CLI::Number);

  // Exclusion works in both directions in CLI11, so one call per pair is enough.
  lora->excludes(commands);
  // Runs after all the declarations, since declared() throws on a missing option. What is not
  // listed, such as --models, --out and --port, can be combined with --audiocpp; --lora-scale is
  // ruled out indirectly because it needs --lora.
  for (std::string_view id :
       {"model", "lora", "commands", "orv-lm", "orv-dit", "orv-vae", "backend", "lm-backend", "target", "decoder",
        "drafter", "dit", "bits", "precision", "loop-depth", "staged", "audio-device", "lm-device", "draft-text",
        "draft-music", "ar-python", "audio-python", "kv-cache-memory-bytes", "gpu-memory-utilization"}) {
    audiocpp->excludes(declared(command, id));
  }
  return command;
}

CLI::App& serve(CLI::App& top) {
  CLI::App& command = *top.add_subcommand("serve", "Run the resident service in the foreground");
  // Has to come before the exclusions below, which look up options of this group.
  service_options(command);
  CLI::Option* upstream =
      value(command, "upstream-port", "Proxy an existing loopback tunnel")->check(whole_number<std::uint16_t>());
  for (std::string_view id : {"loop-depth", "model", "orv-lm", "orv-dit", "orv-vae", "lora"}) {
    upstream->excludes(declared(command, id));
  }
  // The group service-mode: a worker of custom commands or a proxy, not both.
  upstream->excludes(declared(command, "commands"));
  return command;
}

Result<LaunchOptions> launch_options(const CLI::App& command) {
  LaunchOptions options;
  // The options are declared in the order of the list, so the launch
  // options come in the help's order.
  for (LaunchOption option : launch_option_list()) {
    // An option that was not given is skipped and stays unset, so whoever receives the result can
    // still tell a default from a choice.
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
      // Counts path components: "python3" has one and is kept as written, "./python3" has two and
      // is made absolute.
      if (std::distance(as_given.begin(), as_given.end()) >= 2) {
        auto made = absolute(*value, false);
        if (!made) return fail(made.error());
        value = *made;
      }
    }
    options.set(option, std::move(*value));
  }
  // Follows the loop because it depends on what was set there. A LoRA without a strength is
  // recorded with an explicit 1; without a LoRA no strength is added.
  if (options.given(LaunchOption::lora) && !options.given(LaunchOption::lora_scale)) {
    options.set(LaunchOption::lora_scale, "1");
  }
  return options;
}

Result<addons::Addons> model_selection(const CLI::App& command, const json::Value& saved) {
  ModelChoice choice;
  choice.model = given(command, "model");
  choice.orv_lm = given(command, "orv-lm");
  choice.orv_vae = given(command, "orv-vae");
  // The service group declares no --source, so this stays empty for the serve command.
  choice.source = given(command, "source");
  // Records merely that a precision was asked for, not which one.
  choice.precision = given(command, "precision").has_value();
  if (const CLI::Option* option = find(command, "orv-dit")) {
    // Reads every recorded value instead of the first; the list stays empty when the option was
    // not used.
    for (const auto& value : option->results()) choice.orv_dits.push_back(value);
  }
  return addons::model_selection(choice, saved);
}

Result<daemon::ServeLine> serve_line(const CLI::App& command) {
  daemon::ServeLine line;
  // The conversion cannot meet bad text, because whole_number has already refused anything outside
  // 0 to 65535 during the parse. An undeclared option gives nullopt like an unused one.
  auto port = [&](std::string_view id) -> std::optional<std::uint16_t> {
    const CLI::Option* option = find(command, id);
    if (!option || option->count() == 0) return std::nullopt;
    return option->as<std::uint16_t>();
  };
  line.port = port("port");
  line.upstream_port = port("upstream-port");
  auto options = launch_options(command);
  if (!options) return fail(options.error());
  line.options = std::move(*options);
  return line;
}

}  // namespace tunewick::args
