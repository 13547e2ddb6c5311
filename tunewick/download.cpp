/*
 * Fetches model files into the models folder, either the catalogue components the arguments or
 * saved launch settings select, or the product's own language model and drafter. download() picks
 * the path; both resolve the folder with model_directory(), show progress in a DownloadView and
 * end with a report or JSON document. The product path works in stages that depend on each other:
 * precision, installed folder, hub listing, folders to fetch, sizes, transfer. Given an
 * interpreter, it prepares the drafter instead, and every such route that succeeds ends in
 * finish_setup(). Settings are merged after the files are in place, so a failed transfer leaves
 * them alone.
 */
#include "tunewick/download.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "shared/catalogue/addons.hpp"
#include "shared/catalogue/models.hpp"
#include "shared/command.hpp"
#include "shared/fetch.hpp"
#include "shared/file_lock.hpp"
#include "shared/hardware.hpp"
#include "shared/settings.hpp"
#include "tunewick/client/args.hpp"
#include "tunewick/standard_output.hpp"
#include "tunewick/terminal/download_view.hpp"
#include "tunewick/terminal/interrupt.hpp"

namespace tunewick {
namespace {

namespace fs = std::filesystem;
using terminal::DownloadView;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
// Caps both the list of missing files and the list of files without a checksum.
constexpr std::size_t kMissingShown = 6;

double gib(std::uint64_t bytes) { return static_cast<double>(bytes) / kGiB; }

// Tells whether the option was given; its value is not looked at.
bool flag(const CLI::App& command, std::string_view id) { return args::given(command, id).has_value(); }

// A notice on standard error, unless the command is quiet.
void say(bool quiet, std::string_view text) {
  if (!quiet) std::fwrite(text.data(), 1, text.size(), stderr);
}

// A folder a model loads from: config.json and model.safetensors are files.
bool ready_folder(const fs::path& folder) {
  // The error_code overloads make a path that cannot be examined count as not ready instead of
  // throwing.
  std::error_code ec;
  return fs::is_regular_file(folder / "config.json", ec) && fs::is_regular_file(folder / "model.safetensors", ec);
}

// The files listed without a checksum, as the report and the summary name
// them: nothing but their size vouches for them, and the user is to know.
std::string unverified_note(const std::vector<std::string>& paths) {
  // An empty list gives an empty string, so callers append the note without a test. Eight paths
  // give six names and "and 2 other files".
  if (paths.empty()) return {};
  std::vector<std::string> shown(paths.begin(), paths.begin() + std::min(paths.size(), kMissingShown));
  std::string more = paths.size() > kMissingShown ? fmt::format(" and {} other files", paths.size() - kMissingShown) : "";
  return fmt::format("The hub lists no checksum for {}{}: taken on size alone\n", fmt::join(shown, ", "), more);
}

std::vector<DownloadView::File> view_files(const std::vector<fetch::RemoteFile>& files) {
  std::vector<DownloadView::File> rows;
  for (const fetch::RemoteFile& file : files) rows.push_back({file.path, file.size});
  return rows;
}

// A failed download as the user is to read it: a full disk says what to do
// about it; a stop is the Ctrl-C it came from when `interrupts`.
Error download_failure(Error error, const fs::path& models, bool interrupts) {
  // The product's download passes true and turns a cancelled fetch into interrupted(); the
  // component download passes false and returns the cancellation as it came.
  if (interrupts && error.find<fetch::Cancelled>()) return interrupted();
  if (error.kind() == ErrorKind::no_space) {
    error.context(fmt::format("The disk of {} is full; free some space and repeat the download, which continues "
                              "from what arrived",
                              models.string()));
  }
  return error;
}

// --- the catalogue's components ---------------------------------------------

Result<int> download_components(const CLI::App& command, addons::Addons selection, bool quiet, bool json) {
  auto models = model_directory(command, settings::read());
  if (!models) return fail(std::move(models.error()));
  // Set from this command's own option, replacing whatever the parsed selection held.
  selection.sheetsage2 = flag(command, "sheetsage2");
  const bool dry_run = flag(command, "dry-run");
  std::vector<std::string> folders;
  std::uint64_t total = 0;
  std::uint64_t remaining = 0;
  // A dry run asks offer() what is still to fetch. A real run takes the full size and leaves
  // remaining at 0, which is what its JSON reports, since that document is written after the
  // download succeeded.
  if (dry_run) {
    std::tie(total, remaining) = selection.offer(*models, folders);
  } else {
    folders = selection.directories();
    total = selection.bytes();
  }
  say(quiet, fmt::format("{} · {:.2f} GiB\n", fmt::join(folders, ", "), gib(total)));
  if (dry_run) say(quiet, fmt::format("{:.2f} GiB remaining\n", gib(remaining)));

  if (!dry_run) {
    DownloadView view(DownloadView::style_for(quiet, json, DownloadView::Style::names), component_files(selection));
    auto done = selection.download(*models, std::nullopt, INTERRUPTED,
                                   [&](const fetch::Progress& progress) { view.report(progress); });
    // The view is ended before the error is returned, so the display is closed on failure as well
    // as on success.
    view.end(done.has_value());
    if (!done) return fail(download_failure(std::move(done.error()), *models, false));
  }
  // From here on standard output carries the JSON document alone; the notices above went to
  // standard error.
  if (!json) return 0;
  json::Value result = json::Value::object();
  result.set("models", models->string());
  result.set("source", "huggingface");
  result.set("model", std::string(selection.family()));
  result.set("folders", json::Array(folders.begin(), folders.end()));
  result.set("bytes", static_cast<unsigned long long>(total));
  result.set("remaining_bytes", static_cast<unsigned long long>(remaining));
  result.set("downloaded", !dry_run);
  if (selection.orv15) {
    result.set("orv_lm", selection.orv15->lm());
    const std::vector<std::string> dits = selection.orv15->dits();
    result.set("orv_dit", json::Array(dits.begin(), dits.end()));
    result.set("orv_vae", selection.orv15->vae());
  }
  if (auto written = write_stdout(result.dump() + "\n"); !written) return fail(std::move(written.error()));
  return 0;
}

// --- the product's own model -------------------------------------------------

// The language-model precision to fetch.
plan::Precision precision_for(const CLI::App& command, const json::Value& settings, plan::Runtime runtime,
                              const std::optional<plan::Plan>& plan, const fs::path& models) {
  // The fallback for every branch below that finds no usable choice: the hardware plan's
  // precision, or bf16 when there is no plan.
  const plan::Precision planned = plan ? plan->precision : plan::Precision(plan::Precision::bf16);
  // An explicit option wins over everything else. Text that does not parse is passed over here and
  // the choice goes on to the saved settings and the plan.
  if (auto asked = args::given(command, "precision")) {
    if (auto parsed = plan::Precision::parse(*asked)) return *parsed;
  }
  const json::Value& launch = settings["launch"];
  if (runtime == plan::Runtime::mlx) {
    // On Apple silicon the width decides; a saved manual precision does not.
    switch (models::brevix_mlx_width(models, models::saved_mlx_width(settings), false).value_or(0)) {
      case 4:
        return plan::Precision::int4;
      case 8:
        return plan::Precision::int8;
      case 16:
        return plan::Precision::bf16;
      default:
        return planned;
    }
  }
  const char* automatic = std::getenv("TUNEWICK_AUTO_CONFIG");
  // The saved precision counts when the launch mode is "manual" and the variable is not exactly
  // "0"; an unset variable or another value leaves it in force.
  const bool auto_config = !json::text_is(launch, "mode", "off") && !(automatic && std::string_view(automatic) == "0");
  if (auto_config && json::text_is(launch, "mode", "manual")) {
    if (const std::string* saved = launch["precision"].as_string()) {
      if (auto parsed = plan::Precision::parse(*saved)) return *parsed;
    }
  }
  return planned;
}

// The language-model folder that loads for the precision, when it is ready.
std::optional<fs::path> ready_target(plan::Runtime runtime, const fs::path& models, plan::Precision precision) {
  fs::path target;
  if (runtime == plan::Runtime::mlx) {
    target = fetch::mlx_target(models, precision);
  } else {
    // A target that cannot be resolved is no error here: it means nothing usable is installed, and
    // run() goes on to the hub.
    auto resolved = plan::resolve_target(models, precision);
    if (!resolved) return std::nullopt;
    target = resolved->path;
  }
  // A folder that lacks either file, such as one left by a broken-off download, is treated as not
  // installed.
  if (!ready_folder(target)) return std::nullopt;
  return target;
}

std::string folder_name(const fs::path& folder, std::string_view fallback) {
  // A path ending in a slash has an empty filename(), so "/models/lm/" yields the fallback.
  const std::string name = folder.filename().string();
  return name.empty() ? std::string(fallback) : name;
}

// One download of the product's model, from the choice of its files to the
// settings it leaves.
class ProductDownload {
 public:
  // Both arguments are kept as references and must outlive the object; download() meets this by
  // running a temporary within one expression.
  ProductDownload(const CLI::App& command, const std::optional<fs::path>& interpreter)
      : command_(command), interpreter_(interpreter) {}

  // Fills the members in order, and the helpers below read them, so none of them may be called
  // before the stage of run() that sets what it uses.
  Result<int> run();

 private:
  // An interpreter means the command was asked to prepare the drafter, not merely to download; it
  // changes which folders are fetched and how the run ends.
  bool setup_role() const { return interpreter_.has_value(); }
  // The listing failed: the drafter may still be prepared from what is
  // installed, else the failure with what to do about a refusal.
  Result<int> unlisted(const Error& error);
  // The folders to fetch and the language-model and drafter folders.
  void choose_folders(const std::vector<fetch::RemoteFile>& listing);
  void report(const std::vector<fetch::MissingFile>& missing) const;
  Status fetch(const std::vector<fetch::RemoteFile>& files);
  json::Value result(const std::vector<fetch::MissingFile>& missing, bool downloaded) const;

  const CLI::App& command_;
  const std::optional<fs::path>& interpreter_;
  bool json_ = false;
  bool quiet_ = false;
  plan::Runtime runtime_ = plan::Runtime::vllm;
  plan::Precision precision_ = plan::Precision::bf16;
  fs::path models_;
  // The installed language-model folder that can be used as it is; choose_folders() empties it
  // when the folder has to come from the hub.
  std::optional<fs::path> target_;
  fetch::Hub hub_;
  std::vector<std::string> folders_;  // to fetch, the add-on's appended
  // Where the language model is, or will be after the fetch; finish_setup() pairs the drafter with
  // this folder.
  fs::path lm_;
  std::string drafter_ = "drafter";
  addons::Addons sheet_;  // SheetSage2 alone, when asked for
  std::uint64_t total_ = 0;
  std::uint64_t remaining_ = 0;
  std::uint64_t sheet_remaining_ = 0;
  std::vector<std::string> unverified_;  // selected files listed without a checksum
};

Result<int> ProductDownload::run() {
  json_ = flag(command_, "json");
  // JSON implies quiet.
  quiet_ = json_ || flag(command_, "quiet");
  const std::optional<plan::Plan> plan = plan::recommend(hardware::detect());
  runtime_ = plan ? plan->runtime : plan::Runtime::vllm;
  const json::Value settings = settings::read();
  auto models = model_directory(command_, settings);
  if (!models) return fail(std::move(models.error()));
  models_ = std::move(*models);
  precision_ = precision_for(command_, settings, runtime_, plan, models_);

  // Declared outside the branch so that the lock lives until run() returns, covering the download
  // and finish_setup() as well as the checks.
  std::optional<FileLock> setup_lock;
  if (setup_role()) {
    // Two drafter setups on one models folder take turns.
    std::error_code ec;
    // The lock file lies inside the models folder, so the folder must exist before the lock can be
    // taken.
    fs::create_directories(models_, ec);
    if (ec) return fail(Error(ec.message()).context(fmt::format("Cannot create {}", models_.string())));
    auto lock = FileLock::take(models_ / ".tunewick-setup.lock");
    if (!lock) return fail(std::move(lock.error()));
    setup_lock.emplace(std::move(*lock));
  }
  target_ = ready_target(runtime_, models_, precision_);
  if (setup_role() && target_) {
    const std::string drafter =
        fetch::drafter_folder(runtime_ == plan::Runtime::mlx, folder_name(*target_, "lm"), [](std::string_view) { return true; });
    if (ready_folder(models_ / drafter)) {
      return finish_setup(*interpreter_, runtime_, models_, *target_, models_ / drafter, quiet_, json_);
    }
  }

  hub_ = fetch::Hub::choose(args::given(command_, "source").value_or("auto"), std::nullopt, &INTERRUPTED);
  // Choosing a hub may itself be interrupted, so the flag is tested before the listing is
  // requested.
  if (was_interrupted()) return fail(interrupted());
  auto listing = hub_.list(&INTERRUPTED);
  // A Ctrl-C while the hub was asked ends the command before any report.
  if (was_interrupted()) return fail(interrupted());
  if (!listing) return unlisted(listing.error());
  choose_folders(*listing);

  // The order matters: select() works on the hub's folders, and offer() below then adds the
  // add-on's folders to the same list, for the report and the JSON.
  const std::vector<fetch::RemoteFile> files = fetch::select(*listing, folders_);
  unverified_ = fetch::unverified(files);
  sheet_.sheetsage2 = !setup_role() && flag(command_, "sheetsage2");
  const auto [sheet_total, sheet_remaining] = sheet_.offer(models_, folders_);
  sheet_remaining_ = sheet_remaining;
  // The totals cover the product and the add-on together. With 10 GiB of product files, 4 of them
  // missing, and a 1 GiB add-on not yet there, total_ is 11 GiB and remaining_ is 5.
  total_ = sheet_total;
  for (const fetch::RemoteFile& file : files) total_ += file.size;
  const std::vector<fetch::MissingFile> missing = fetch::missing_files(models_, files);
  remaining_ = sheet_remaining;
  for (const fetch::MissingFile& file : missing) remaining_ += file.bytes;
  report(missing);

  // A setup run goes past this test even with the dry-run option and fetches its files.
  if (!setup_role() && flag(command_, "dry-run")) {
    if (json_) {
      if (auto written = write_stdout(result(missing, false).dump() + "\n"); !written) return fail(written.error());
    }
    return 0;
  }
  if (auto fetched = fetch(files); !fetched) return fail(std::move(fetched.error()));
  if (setup_role()) return finish_setup(*interpreter_, runtime_, models_, lm_, models_ / drafter_, quiet_, json_);

  json::Value patch = json::Value::object();
  // Saved once the download has succeeded, so that later commands find the models in this folder
  // without being told.
  patch.set("models", models_.string());
  if (auto merged = settings::merge(patch); !merged) return fail(std::move(merged.error()));
  // missing and remaining_ were taken before the transfer, so the JSON tells what this run had to
  // fetch, not what is absent now.
  const std::string out = json_ ? result(missing, true).dump() + "\n"
                                : fmt::format("Models are in {}\n{}", models_.string(), unverified_note(unverified_));
  if (auto written = write_stdout(out); !written) return fail(std::move(written.error()));
  return 0;
}

Result<int> ProductDownload::unlisted(const Error& error) {
  // Without a listing nothing can be fetched, so setup goes on only when both the language model
  // and the plain "drafter" folder are already complete on disk.
  if (setup_role() && target_ && ready_folder(models_ / "drafter")) {
    say(quiet_, fmt::format("{}\nPreparing the drafter from the BF16 one already installed.\n", error.chain_text()));
    return finish_setup(*interpreter_, runtime_, models_, *target_, models_ / "drafter", quiet_, json_);
  }
  // A refusal is the one failure the user can mend with a token, and the variable to set depends
  // on which hub was chosen.
  if (error.find<fetch::Refused>()) {
    const char* variable = hub_.source == fetch::Source::modelscope ? "MODELSCOPE_API_TOKEN" : "HF_TOKEN";
    return fail(fmt::format("{}\nSet {} to a token that can read the repository, or choose the other hub with --source.",
                            error.chain_text(), variable));
  }
  return fail(error);
}

void ProductDownload::choose_folders(const std::vector<fetch::RemoteFile>& listing) {
  // ROCm fetches what vLLM does.
  const plan::Runtime listed = runtime_ == plan::Runtime::rocm ? plan::Runtime::vllm : runtime_;
  // The first entry is the language-model folder; the code below relies on the list not being
  // empty.
  folders_ = fetch::folders(listed, precision_, listing);
  const bool automatic_mlx = runtime_ == plan::Runtime::mlx && !flag(command_, "precision");
  // An installed folder is kept for a setup, or on MLX when no precision was asked for. In other
  // cases target_ is cleared and the planned folder is fetched or completed.
  if (target_ && (setup_role() || automatic_mlx)) {
    lm_ = *target_;
    if (automatic_mlx) {
      // Names the hub's counterpart of the installed folder, so that the run completes that folder
      // instead of adding one of another precision. Without a counterpart the planned name stays.
      if (auto published = fetch::published_mlx_target(*target_, listing)) folders_.front() = *published;
    }
  } else {
    target_.reset();
    lm_ = models_ / folders_.front();
  }
  // Tests the real runtime, not the one used for the listing, so ROCm keeps the plain drafter
  // although it fetches vLLM's folders.
  if (runtime_ == plan::Runtime::vllm) {
    const std::string lm_name = lm_.filename().string();
    if (lm_name == "lm-mxfp8") drafter_ = "drafter-mxfp8";
    if (lm_name == "lm-fp8") drafter_ = "drafter-fp8";
  }
  // A special drafter that the hub does not list falls back to the plain one, before the name goes
  // into the folder list.
  if (!fetch::published(listing, drafter_)) drafter_ = "drafter";

  if (setup_role()) {
    // Setup needs just the pair: with "lm-fp8" installed it fetches "drafter-fp8" alone if that is
    // published, and otherwise the language model too.
    folders_ = target_ ? std::vector<std::string>{drafter_} : std::vector<std::string>{folders_.front(), drafter_};
  } else if (!automatic_mlx) {
    fetch::include_installed(folders_, listing, models_);
  }
}

void ProductDownload::report(const std::vector<fetch::MissingFile>& missing) const {
  if (quiet_) return;
  std::string out = fmt::format("Source   {} ({})\n", hub_.endpoint, hub_.repository);
  out += fmt::format("Folder   {}\n", models_.string());
  out += fmt::format("Models   {} · {:.1f} GiB, {:.1f} GiB still to download\n", fmt::join(folders_, ", "), gib(total_),
                     gib(remaining_));
  // Ten missing files print six lines and then "and 4 other files".
  for (std::size_t i = 0; i < missing.size() && i < kMissingShown; ++i) {
    out += fmt::format("  {}: {} ({} bytes)\n", missing[i].path, missing[i].reason, missing[i].bytes);
  }
  if (missing.size() > kMissingShown) out += fmt::format("  … and {} other files\n", missing.size() - kMissingShown);
  if (sheet_remaining_ > 0) out += fmt::format("  SheetSage2: {} bytes still to download\n", sheet_remaining_);
  out += unverified_note(unverified_);
  say(false, out);
}

Status ProductDownload::fetch(const std::vector<fetch::RemoteFile>& files) {
  // One view shows both downloads, so its rows must hold the product's files and the add-on's
  // before the first progress report arrives.
  std::vector<DownloadView::File> rows = view_files(files);
  for (DownloadView::File& row : component_files(sheet_)) rows.push_back(std::move(row));
  DownloadView view(DownloadView::style_for(quiet_, json_, DownloadView::Style::totals), std::move(rows));
  auto progress = [&](const fetch::Progress& report) { view.report(report); };
  Status done;
  if (auto fetched = fetch::download(hub_, files, models_, INTERRUPTED, progress); !fetched) {
    done = fail(std::move(fetched.error()));
  } else {
    // The add-on is tried after the product's files arrived; if those fail, their error is the one
    // reported.
    done = sheet_.download(models_, std::nullopt, INTERRUPTED, progress);
  }
  view.end(done.has_value());
  if (!done) return fail(download_failure(std::move(done.error()), models_, true));
  return {};
}

json::Value ProductDownload::result(const std::vector<fetch::MissingFile>& missing, bool downloaded) const {
  json::Value doc = json::Value::object();
  doc.set("models", models_.string());
  doc.set("source", hub_.source == fetch::Source::modelscope ? "modelscope" : "huggingface");
  doc.set("repository", hub_.repository);
  doc.set("folders", json::Array(folders_.begin(), folders_.end()));
  doc.set("bytes", static_cast<unsigned long long>(total_));
  doc.set("remaining_bytes", static_cast<unsigned long long>(remaining_));
  doc.set("downloaded", downloaded);
  doc.set("precision", std::string(precision_.name()));
  json::Value files = json::Value::array();
  for (const fetch::MissingFile& file : missing) files.push_back(file.to_json());
  doc.set("missing", std::move(files));
  // This amount is already part of remaining_bytes, so the two must not be added together.
  doc.set("optional_remaining_bytes", static_cast<unsigned long long>(sheet_remaining_));
  doc.set("unverified", json::Array(unverified_.begin(), unverified_.end()));
  return doc;
}

}  // namespace

std::vector<DownloadView::File> component_files(const addons::Addons& selection) {
  std::vector<DownloadView::File> rows;
  for (const addons::Component& entry : addons::components()) {
    if (!selection.selects(entry)) continue;
    // The component's directory is put before each path, since files of different components can
    // share a name such as config.json.
    for (const fetch::RemoteFile& file : entry.files) rows.push_back({entry.directory + "/" + file.path, file.size});
  }
  return rows;
}

Result<fs::path> model_directory(const CLI::App& command, const json::Value& settings) {
  fs::path folder;
  // The command's option comes first, then the saved setting, then the default folder.
  if (auto given = args::given(command, "models")) {
    folder = *given;
  } else if (const std::string* saved = settings["models"].as_string()) {
    folder = *saved;
  } else {
    folder = fetch::default_directory();
  }
  // The path is made absolute because it is saved in the settings, where a relative one would
  // change its meaning with the working folder. From /home/u, "m" becomes /home/u/m; a ".." in it
  // is kept as written.
  if (folder.is_absolute()) return folder;
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (ec) return fail(Error::system(ec.value()).context("Cannot read the working folder"));
  return here / folder;
}

Result<int> download(const CLI::App& command, const std::optional<fs::path>& interpreter) {
  const json::Value settings = settings::read();
  // An explicit precision hides the saved launch choice from model_selection(), so a saved family
  // cannot turn the request into a component download.
  const json::Value saved = flag(command, "precision") ? json::Value() : settings["launch"];
  auto selection = args::model_selection(command, saved);
  if (!selection) return fail(std::move(selection.error()));
  // A selected family takes the component path, which does not use the interpreter; everything
  // else is the product's own download.
  if (selection->has_family()) {
    const bool json = flag(command, "json");
    return download_components(command, std::move(*selection), json || flag(command, "quiet"), json);
  }
  return ProductDownload(command, interpreter).run();
}

Result<int> finish_setup(const fs::path& interpreter, plan::Runtime runtime, const fs::path& models,
                         const fs::path& lm, const fs::path& drafter, bool quiet, bool json) {
  // Both folders are checked before anything is run or saved, the drafter first, and the first
  // absent file is named in the error.
  for (const fs::path& folder : {drafter, lm}) {
    for (const char* name : {"config.json", "model.safetensors"}) {
      std::error_code ec;
      if (!fs::is_regular_file(folder / name, ec)) return fail(fmt::format("Missing {}", (folder / name).string()));
    }
  }
  const bool vllm = runtime == plan::Runtime::vllm;
  if (vllm) {
    runtime::Command reduce;
    reduce.program = interpreter.string();
    // The module receives the drafter folder first and the language model second. -I keeps the
    // user's Python environment variables and site folder out, and -u leaves output unbuffered, so
    // its lines can be shown as they come.
    reduce.args = {"-I", "-u", "-m", "tunewick.backend.pytorch.vllm_runtime.lm_reduce_drafter", drafter.string(),
                   lm.string()};
    runtime::isolate(reduce);
    auto reduced = runtime::run(std::move(reduce), [quiet](const std::string& line) { say(quiet, line + "\n"); });
    if (!reduced) return fail(std::move(reduced.error()));
  }
  json::Value patch = json::Value::object();
  patch.set("models", models.string());
  // The target is recorded for vLLM, whose drafter was just reduced against this language model;
  // other runtimes merge a null instead. A failed reduction returns above, before the settings are
  // touched.
  patch.set("music_drafter_target", vllm ? json::Value(lm.string()) : json::Value());
  if (auto merged = settings::merge(patch); !merged) return fail(std::move(merged.error()));
  std::string out;
  if (json) {
    json::Value doc = json::Value::object();
    doc.set("python", interpreter.string());
    doc.set("models", models.string());
    doc.set("ready", true);
    out = doc.dump() + "\n";
  } else {
    out = fmt::format("Drafter ready for {}\n", lm.string());
  }
  if (auto written = write_stdout(out); !written) return fail(std::move(written.error()));
  return 0;
}

}  // namespace tunewick
