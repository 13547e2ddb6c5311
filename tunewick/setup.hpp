// `tunewick setup`: what a model needs on this computer, prepared without
// starting any model.
//
// Always the managed Python environment the model worker runs in. When the
// model options name another model family, or --sheetsage2 is given, first
// that family's or add-on's files and environment (Addons::setup); the first
// such set-up of a models folder also records the folder and, while the
// folder holds none of the product's language models, the family as the
// launch choice, so that the service and the desktop start with them. The
// settings are written once, after the set-up succeeded. With
// --with-drafter the command goes on into the drafter step of the download
// (download.hpp). `--lm-backend vllm` prepares the Orvane 1.5 family's
// vLLM environment instead of its plain one.
//
// Output: tool output and progress on standard error unless --quiet; the
// result on standard output: with --json one compact document, else
// "Python: <interpreter>" when nothing else was installed. Packages a
// downloaded requirements file leaves unpinned are named in a closing note
// on standard error (unless --quiet), since the index chose their code.
//
// One thread. The Ctrl-C handler is installed only when something is
// downloaded; otherwise Ctrl-C ends the process as it normally does.
#pragma once

#include <CLI/CLI.hpp>

#include "shared/error.hpp"

namespace tunewick {

// Runs `setup` on its parsed command; the exit code (0).
Result<int> setup(const CLI::App& command);

}  // namespace tunewick
