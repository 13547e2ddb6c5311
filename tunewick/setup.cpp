#include "tunewick/setup.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/catalogue/addons.hpp"
#include "shared/catalogue/models.hpp"
#include "shared/launch_options.hpp"
#include "shared/runtime/environment.hpp"
#include "shared/runtime/prepare.hpp"
#include "shared/settings.hpp"
#include "tunewick/client/args.hpp"
#include "tunewick/download.hpp"
#include "tunewick/standard_output.hpp"
#include "tunewick/terminal/download_view.hpp"
#include "tunewick/terminal/interrupt.hpp"

namespace tunewick {
namespace {

namespace fs = std::filesystem;
using runtime::Profile;
using terminal::DownloadView;

bool flag(const CLI::App& command, std::string_view id) { return args::given(command, id).has_value(); }

// What one run of setup decides and leaves.
struct Run {
  Run(const CLI::App& command, json::Value settings) : command(command), settings(std::move(settings)) {}

  const CLI::App& command;
  json::Value settings;
  addons::Addons selection;   // what the options and the saved choices select
  addons::Addons installing;  // what is fetched and prepared now
  bool named = false;         // a model option came from the command line
  bool quiet = false;
  bool json = false;
  runtime::LineCallback sink;
  json::Value result = json::Value::object();
  std::optional<std::string> note;  // what the set-up could not vouch for

  const json::Value& launch() const { return settings["launch"]; }
  bool installs() const { return (named && selection.has_family()) || installing.sheetsage2; }
};

// The launch choices of a first add-on set-up: the saved ones with the
// family's added, as the settings keep them.
Result<json::Value> first_launch(const Run& run) {
  json::Value launch = run.launch();
  if (launch.is_null()) launch = json::Value::object();
  if (!launch.is_object()) return fail("Invalid saved launch settings");
  launch.set("model", std::string(run.selection.family()));
  if (const auto& orv = run.selection.orv15) {
    launch.set("orv_lm", orv->lm());
    // The DiT that runs is the first one the user named.
    launch.set("orv_dit", args::given(run.command, "orv-dit").value_or(orv->dits().front()));
    launch.set("orv_vae", orv->vae());
  }
  return settings::checked_launch(launch);
}

// Fetches and prepares the add-ons, then records them in the settings.
Status install(Run& run) {
  auto models = model_directory(run.command, run.settings);
  if (!models) return fail(std::move(models.error()));
  DownloadView view(DownloadView::style_for(run.quiet, false, DownloadView::Style::names),
                    component_files(run.installing));
  auto installed =
      run.installing.setup(*models, std::nullopt, INTERRUPTED, [&](const fetch::Progress& p) { view.report(p); },
                           run.sink, addons::components(), {}, run.quiet);
  view.end(installed.has_value());
  if (!installed) return fail(std::move(installed.error()));

  json::Value patch = json::Value::object();
  if (run.installing.sheetsage2) patch.set("sheetsage2", (*models / "sheetsage2").string());
  if (run.named && run.selection.has_family()) {
    if (const auto& orv = run.selection.orv15) {
      run.result.set("orv_lm", orv->lm());
      const std::vector<std::string> dits = orv->dits();
      run.result.set("orv_dit", json::Array(dits.begin(), dits.end()));
      run.result.set("orv_vae", orv->vae());
    }
    run.result.set("model", std::string(run.selection.family()));
    if (run.settings["models"].is_null()) {
      patch.set("models", models->string());
      const models::Inspection found = models::inspect(*models, std::nullopt);
      // The family becomes the launch choice only where the product's own
      // model is not installed: it would otherwise be switched away from.
      if (found.precisions.empty() && found.mlx.empty()) {
        auto launch = first_launch(run);
        if (!launch) return fail(std::move(launch.error()));
        patch.set("launch", std::move(*launch));
      }
    }
  }
  if (!patch.as_object()->empty()) {
    if (auto merged = settings::merge(patch); !merged) return fail(std::move(merged.error()));
  }
  run.result.set("models", models->string());
  run.result.set("yue2", run.installing.yue2);
  run.result.set("sheetsage2", run.installing.sheetsage2);
  run.note = installed->note();
  return {};
}

// The interpreter of the environment the selection runs in, prepared when
// needed; none when a family's environment has no interpreter.
Result<std::optional<fs::path>> environment(const Run& run, bool with_drafter) {
  auto ready = [&](Result<fs::path> prepared) -> Result<std::optional<fs::path>> {
    if (!prepared) return fail(std::move(prepared.error()));
    return std::optional<fs::path>(std::move(*prepared));
  };
  if (run.selection.has_family()) {
    if (!run.named) return ready(runtime::Launch::resolve(LaunchOptions(), run.launch()).profile.prepare(run.quiet, run.sink));
    // The set-up above prepared the family's environment.
    const std::vector<Profile> profiles = run.installing.profiles();
    return profiles.empty() ? std::optional<fs::path>() : profiles.front().python();
  }
  if (run.installing.sheetsage2 && !with_drafter) return ready(Profile(Profile::brevix).prepare(run.quiet, run.sink));
  return ready(runtime::ensure_profile(Profile::brevix, run.quiet, run.sink));
}

}  // namespace

Result<int> setup(const CLI::App& command) {
  Run run(command, settings::read());
  run.json = flag(command, "json");
  run.quiet = flag(command, "quiet");
  auto selection = args::model_selection(command, flag(command, "precision") ? json::Value() : run.launch());
  if (!selection) return fail(std::move(selection.error()));
  run.selection = std::move(*selection);
  for (std::string_view option : {"model", "orv-lm", "orv-dit", "orv-vae"}) run.named = run.named || flag(command, option);
  const bool with_drafter = flag(command, "with-drafter");
  if (with_drafter && run.selection.has_family()) return fail("A drafter requires Brevix");
  const bool vllm = args::given(command, "lm-backend").has_value();
  if (vllm && !(run.named && run.selection.orv15)) {
    return fail("--lm-backend vllm prepares the vLLM environment of Orvane 1.5; name it with --model orvane-1.5");
  }
  // Without model options the saved family decides the environment only:
  // nothing of it is fetched.
  if (run.named) run.installing = run.selection;
  run.installing.sheetsage2 = flag(command, "sheetsage2");
  run.installing.orv15_vllm = vllm;
  run.sink = [quiet = run.quiet](const std::string& line) {
    if (!quiet) std::fprintf(stderr, "%s\n", line.c_str());
  };
  if (run.installs() || with_drafter) {
    if (auto handler = install_ctrl_c(); !handler) return fail(std::move(handler.error()));
  }

  run.result.set("ready", true);
  if (run.installs()) {
    if (auto installed = install(run); !installed) return fail(std::move(installed.error()));
  }
  auto python = environment(run, with_drafter);
  if (!python) return fail(std::move(python.error()));
  if (with_drafter) return download(command, *python);

  if (*python) run.result.set("python", (*python)->string());
  if (run.json) {
    if (auto written = write_stdout(run.result.dump() + "\n"); !written) return fail(std::move(written.error()));
  } else if (run.installs()) {
    if (!run.quiet) std::fputs("Selected components are ready.\n", stderr);
  } else if (*python) {
    if (auto written = write_stdout("Python: " + (*python)->string() + "\n"); !written) {
      return fail(std::move(written.error()));
    }
  }
  // Last, where it stays in view: a known trust boundary is not hidden.
  if (run.note && !run.quiet) std::fprintf(stderr, "%s\n", run.note->c_str());
  return 0;
}

}  // namespace tunewick
