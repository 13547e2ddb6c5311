// Program entry of tunewick: parse the command line, route the command, and
// turn its outcome into the exit code.
//
//   0    success (`update --json` may give 1 when its document holds an error)
//   1    an error, printed once as "Error: " and its chain; or, silently, a
//        failure the command already reported
//   2    a command line that does not parse (the parser's message)
//   130  Ctrl-C ended a client command (no message)
//
// `serve` handles its own signals; the client commands get the Ctrl-C
// handler, which only sets a flag that their loops read.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "shared/command.hpp"
#include "shared/error.hpp"
#include "shared/hardware.hpp"
#include "shared/plan.hpp"
#include "shared/update.hpp"
#include "tunewick/client/args.hpp"
#include "tunewick/client/client.hpp"
#include "tunewick/daemon/serve.hpp"
#include "tunewick/daemon/version.hpp"
#include "tunewick/download.hpp"
#include "tunewick/setup.hpp"
#include "tunewick/standard_output.hpp"
#include "tunewick/terminal/interrupt.hpp"
#include "tunewick/terminal/terminal.hpp"

namespace tunewick {
namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Tests only whether the option was given on this command; its value is not read.
bool json_flag(const CLI::App& command) { return args::given(command, "json").has_value(); }

// --- hardware ----------------------------------------------------------------

std::string on_off(bool on) { return on ? "on" : "off"; }

// Names the lookups that came back empty, which differ between Linux and Windows; with another
// hw.os only nvidia-smi is mentioned.
std::string no_gpu_reason(const hardware::Hardware& hw) {
  if (hw.os == "linux") return "nvidia-smi did not answer, no AMD card is in /sys/class/drm";
  if (hw.os == "windows") return "nvidia-smi did not answer, no AMD adapter is listed";
  return "nvidia-smi did not answer";
}

// Builds the text piece by piece and leaves out what was not detected: without ram_bytes there is
// no Memory line, and with no GPU a single line gives the reason instead. 16,900,000,000 bytes is
// about 15.74 GiB, so it prints as "16 GiB" on the Memory line but as "15.7 GiB" on a GPU line.
std::string machine_lines(const hardware::Hardware& hw) {
  std::string out = fmt::format("System    {} {}\n", hw.os, hw.arch);
  if (hw.ram_bytes) out += fmt::format("Memory    {:.0f} GiB\n", static_cast<double>(*hw.ram_bytes) / kGiB);
  if (hw.gpus.empty()) out += fmt::format("GPU       none found ({})\n", no_gpu_reason(hw));
  const auto primary = hw.primary();
  // The printed number is gpu.index, while the "(simulated)" mark compares primary with the
  // position i in hw.gpus; the two numbers need not agree, so they must not be swapped.
  for (std::size_t i = 0; i < hw.gpus.size(); ++i) {
    const hardware::Gpu& gpu = hw.gpus[i];
    out += fmt::format("GPU {}     {} · {:.1f} GiB {}{}{}\n", gpu.index, gpu.name,
                       static_cast<double>(gpu.total_bytes) / kGiB, hw.unified_memory ? "unified memory" : "VRAM",
                       gpu.free_bytes ? fmt::format(", {:.1f} GiB free", static_cast<double>(*gpu.free_bytes) / kGiB)
                                      : std::string(),
                       hw.simulated && primary == i ? " (simulated)" : "");
  }
  return out;
}

// Starts with a line break because hardware_report appends it directly to machine_lines. Which
// rows appear depends on the runtime, so a new plan::Runtime value needs its own case here and a
// decision on the rows below the switch.
std::string plan_lines(const plan::Plan& plan) {
  std::string out = fmt::format("\nRecommended ({} class{})\n", plan.tier, plan.supported ? "" : ", below the supported sizes");
  switch (plan.runtime) {
    case plan::Runtime::vllm:
      out += fmt::format("  Language model   {}\n", plan.precision.name());
      break;
    case plan::Runtime::mlx:
      // The MLX row is fixed text and does not read plan.precision, unlike the rows of the other
      // two runtimes.
      out += "  Language model   4-bit unless --bits or the page asks for another\n";
      break;
    case plan::Runtime::rocm:
      out += fmt::format("  Language model   {} on {} (--lm-backend {})\n", plan.precision.name(), "vllm", "vllm");
      out += "  Audio models     PyTorch DiT and audio decoder (--backend pytorch)\n";
      break;
  }
  out += fmt::format("  Generation       {}\n",
                     plan.staged ? "staged: the language model finishes before audio starts" : "streamed");
  if (plan.runtime != plan::Runtime::mlx) out += fmt::format("  Low-VRAM mode    {}\n", on_off(plan.low_vram));
  if (plan.runtime == plan::Runtime::vllm) {
    out += fmt::format("  Vocabulary split {}\n", on_off(plan.split_vocab));
    out += fmt::format("  float16 decoder  {}\n", on_off(plan.decoder_half));
    // Whatever is neither yes nor untested falls through to the "off" wording, so another Drafter
    // value would be shown as off until it gets a branch of its own.
    const char* drafter = plan.drafter == plan::Drafter::yes        ? "recommended"
                          : plan.drafter == plan::Drafter::untested ? "not measured for this size"
                                                                    : "off: slower here";
    out += fmt::format("  Draft model      {}\n", drafter);
  }
  for (const std::string& note : plan.notes) out += fmt::format("  Note: {}\n", note);
  out +=
      "\nThe service applies this by itself. Flags of `tunewick service start` (--staged, and --precision with an "
      "NVIDIA GPU, ...) override it for one launch.\n";
  return out;
}

// Detects once and derives the plan from that same result, so the machine and the recommendation
// shown always belong together. Having no plan is a normal outcome: the exit code stays 0 and only
// a failed write returns an error.
Result<int> hardware_report(const CLI::App& command) {
  const hardware::Hardware hw = hardware::detect();
  const std::optional<plan::Plan> plan = plan::recommend(hw);
  if (json_flag(command)) {
    json::Value doc = json::Value::object();
    doc.set("hardware", hw.to_json());
    // The key is set even without a plan, with a default json::Value, so a reader of the document
    // can rely on "recommended" being present.
    doc.set("recommended", plan ? plan->to_json() : json::Value());
    if (auto written = write_stdout(doc.dump() + "\n"); !written) return fail(written.error());
    return 0;
  }
  std::string out = machine_lines(hw);
  if (!plan) {
    // Looked at only when there is no plan; a null pointer means no such card and leads to the
    // general message below.
    if (const hardware::Gpu* musa = hw.musa()) {
      out += fmt::format(
          "No plan is measured for {}: its MUSA PyTorch and vLLM builds are prepared by hand. The service still "
          "starts vLLM and PyTorch and uses the released drafter when drafter/ is installed. Steps and supported "
          "precisions: docs/MUSA.md.\n",
          musa->name);
    } else {
      out += "\nNo configuration is chosen automatically for this computer; the service uses its defaults.\n";
    }
  } else {
    out += plan_lines(*plan);
  }
  if (auto written = write_stdout(out); !written) return fail(written.error());
  return 0;
}

// --- update ------------------------------------------------------------------

Result<int> update_report(const CLI::App& command) {
  // With --json a failed check is not turned into an Error: the document is written first,
  // whatever it holds, and the exit code is then read from it. In text mode the failure of
  // latest() is returned instead and ends up as an "Error: " message.
  if (json_flag(command)) {
    const json::Value doc = update::check();
    if (auto written = write_stdout(doc.dump() + "\n"); !written) return fail(written.error());
    // The check's own answer sits under "checked".
    const json::Value* error = doc.find("error");
    // The nested object is consulted only when the top level has no "error" key.
    if (!error) error = doc["checked"].find("error");
    // A null "error" counts as success: {"error": null} gives 0, {"error": "timeout"} gives 1.
    return error && !error->is_null() ? 1 : 0;
  }
  auto found = update::latest();
  if (!found) return fail(found.error());
  std::string out;
  // The release found goes first and the running version second; swapped, the test would announce
  // an update in the wrong direction.
  if (update::newer(found->version, kVersion)) {
    // The release page lists the signed packages; a download piped into a
    // shell would run unchecked code.
    out = fmt::format(
        "tunewick {} is available (this is {}).\n{}\n"
        "Download the signed package for this computer from that page and check its signature before installing.\n"
        "The desktop client updates itself from its menu: Check for Updates.\n",
        found->version, kVersion, update::release_page(found->version));
  } else {
    out = fmt::format("tunewick {} is the latest release.\n", kVersion);
  }
  if (auto written = write_stdout(out); !written) return fail(written.error());
  return 0;
}

// --- routing -----------------------------------------------------------------

Result<int> client_command(const CLI::App& command, const std::string& name) {
  // Nothing is looked up for a command this build does not run.
  if (!client::available(name)) return fail(client::unavailable(name));
  // Installed before the client is made, so that a Ctrl-C during its construction already sets the
  // flag instead of ending the process.
  if (auto installed = install_ctrl_c(); !installed) return fail(installed.error());
  auto client = client::Client::make(command);
  if (!client) return fail(client.error());
  if (auto done = client->execute(name); !done) return fail(done.error());
  return 0;
}

// CLI11 puts the prefix in front of the command's own name in the usage line, so a nested command
// needs its parent's name passed in: "tunewick" makes the help of service read "tunewick service".
Status print_help(const CLI::App& command, const std::string& prefix = "") {
  return write_stdout(command.help(prefix) + "\n");
}

// Picks the handler for the parsed command line. A given version flag wins over any subcommand,
// and an empty command line prints the help with exit code 0. Names without a branch here fall
// through to client_command, so a new command that runs locally must be added above that last
// line.
Result<int> route(CLI::App& top) {
  if (args::given(top, "version")) {
    if (auto written = write_stdout(std::string(kVersionLine) + "\n"); !written) return fail(written.error());
    return 0;
  }
  // Called without arguments, CLI11 returns the subcommands that were actually parsed, not all
  // those defined.
  const auto chosen = top.get_subcommands();
  if (chosen.empty()) {
    if (auto written = print_help(top); !written) return fail(written.error());
    return 0;
  }
  CLI::App& command = *chosen.front();
  const std::string name = command.get_name();
  if (name == "serve") {
    // The line is checked before the daemon starts; an error in it returns here and serve is not
    // entered.
    auto line = args::serve_line(command);
    if (!line) return fail(line.error());
    return daemon::serve(std::move(*line));
  }
  if (name == "service") {
    const auto nested = command.get_subcommands();
    if (nested.empty()) {
      if (auto written = print_help(command, "tunewick"); !written) return fail(written.error());
      return 0;
    }
    // The nested command is passed on, not "service" itself, because the options typed after it
    // belong to it. Its name gets a prefix: `tunewick service start` is looked up and executed as
    // "service-start".
    return client_command(*nested.front(), "service-" + nested.front()->get_name());
  }
  if (name == "hardware") return hardware_report(command);
  if (name == "update") return update_report(command);
  if (name == "setup") return setup(command);
  if (name == "download") {
    // Must come before download, whose loops stop on the flag this handler sets.
    if (auto installed = install_ctrl_c(); !installed) return fail(installed.error());
    return download(command, std::nullopt);
  }
  return client_command(command, name);
}

// Turns an outcome into the process exit code and is the one place here that prints an error. The
// two silent kinds are looked for first, so neither reaches the message.
int exit_code(const Result<int>& outcome) {
  if (outcome) return *outcome;
  const Error& error = outcome.error();
  if (error.find<Interrupted>()) return 130;
  if (error.find<ReportedFailure>()) return 1;
  // Standard output is buffered when redirected; flushing it first keeps text already written
  // ahead of the error when both streams go to the same place.
  std::fflush(stdout);
  // Messages carry the service's texts and what the user typed.
  std::fprintf(stderr, "Error: %s\n", terminal::clean_lines(error.chain_text()).c_str());
  return 1;
}

}  // namespace

// Owns the parser for the whole command: route and the handlers receive references into it, so it
// must stay alive until route returns. Only parsing sits inside the try block; errors from the
// commands come back as Result values.
Result<int> run(int argc, char** argv) {
  // A closed standard output must fail the write, not end the program.
  runtime::ignore_sigpipe();
  std::unique_ptr<CLI::App> top = args::parser();
  try {
    // CLI11 also reports a request for help by throwing a ParseError, so the handler below serves
    // both help and real mistakes.
    top->parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help goes to standard output with 0; every other parse error is a usage error.
    const int code = top->exit(e);
    // The parser prints help through std::cout, so a failed write shows only in the stream state
    // after a flush. Without this check, help sent to a full disk would still end with 0.
    std::cout.flush();
    if (code == 0 && !std::cout) return fail("Cannot write to standard output");
    // CLI11 has its own code for each kind of mistake, such as 109 for unexpected arguments; they
    // are all reduced to 2.
    return code == 0 ? 0 : 2;
  }
  return route(*top);
}

}  // namespace tunewick

int main(int argc, char** argv) { return tunewick::exit_code(tunewick::run(argc, argv)); }
