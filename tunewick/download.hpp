// `tunewick download`: the model files this computer's configuration loads,
// fetched into the models folder and verified, or with --dry-run only
// reported; and the drafter step of `setup --with-drafter`.
//
// Two kinds of selection: the product's own model, whose folders come from
// the product repository on a model hub (Hugging Face, or ModelScope), and
// the components of the other model families, which the catalogue names and
// which always come from Hugging Face. SheetSage2 may ride along with
// either. A hub's token (HF_TOKEN, MODELSCOPE_API_TOKEN, taken from the
// environment by the hub of its own kind) goes to that hub only and is never
// printed.
//
// Output: the report and the progress on standard error (nothing with
// --quiet or --json), the result on standard output: one compact JSON
// document with --json, else a line of text (and a line naming the files the
// hub lists without a checksum, which only their size vouches for; the JSON
// document's "unverified"). A Ctrl-C during the product
// model's download ends the command with `Interrupted`; one during the
// catalogue's components ends it with the downloader's own cancellation
// error, under the "Preparing <repository>" of the component.
//
// One thread; the Ctrl-C flag is read by the downloaders between reads and
// by every wait on the hub (its probe, its listing, an answer's head), so a
// hub that stalls or trickles never holds a Ctrl-C up.
#pragma once

#include <filesystem>
#include <optional>

#include <CLI/CLI.hpp>

#include "shared/catalogue/addons.hpp"
#include "shared/error.hpp"
#include "shared/json.hpp"
#include "shared/plan.hpp"
#include "tunewick/terminal/download_view.hpp"

namespace tunewick {

// The models folder of a command: --models, else the settings' "models"
// when it is a text, else fetch::default_directory(); a relative folder is
// taken inside the working folder.
Result<std::filesystem::path> model_directory(const CLI::App& command, const json::Value& settings);

// Runs the download. Without an interpreter it is `tunewick download`; with
// the interpreter of the prepared environment it is the drafter step of
// `setup --with-drafter`: only the language model and its drafter are
// fetched, under the models folder's ".tunewick-setup.lock" (waited for),
// and the drafter is then made ready with finish_setup. The exit code (0).
Result<int> download(const CLI::App& command, const std::optional<std::filesystem::path>& interpreter);

// The drafter's finishing step: both folders must hold config.json and
// model.safetensors ("Missing <file>"); on vLLM the worker reduces the
// drafter for the language model (its output shown unless quiet); then the
// settings record the models folder and, on vLLM, the language-model folder
// as "music_drafter_target". The exit code (0).
Result<int> finish_setup(const std::filesystem::path& interpreter, plan::Runtime runtime,
                         const std::filesystem::path& models, const std::filesystem::path& lm,
                         const std::filesystem::path& drafter, bool quiet, bool json);

// The built-in catalogue's files of a selection, named as its downloader
// reports them ("<directory>/<path>"), for a download's progress view.
std::vector<terminal::DownloadView::File> component_files(const addons::Addons& selection);

}  // namespace tunewick
