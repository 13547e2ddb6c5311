// What a selection of add-ons still needs, and making it usable: files,
// family environments and the SheetSage2 environment.
#include <cstdlib>

#include <fmt/format.h>

#include "shared/addons.hpp"
#include "shared/atomic_file.hpp"
#include "shared/file_lock.hpp"
#include "shared/runtime/prepare.hpp"
#include "shared/runtime/uv.hpp"

namespace tunewick::addons {

namespace fs = std::filesystem;

namespace {

// The family environments in the order setup prepares them.
std::vector<runtime::Profile> family_profiles(const Addons& selection) {
  std::vector<runtime::Profile> profiles;
  if (selection.yue2) profiles.push_back(runtime::Profile::yue2);
  if (selection.orv10) profiles.push_back(runtime::Profile::orv10);
  if (selection.orv15) profiles.push_back(runtime::Profile::orv15);
  return profiles;
}

// A missing interpreter counts as not ready, and packages are looked for only once one is found.
bool environment_ready(runtime::Profile profile) {
  auto python = profile.python();
  return python && profile.has_packages(*python);
}

fs::path sheet_python(const fs::path& models) { return models / "sheetsage2" / ".venv" / "bin" / "python"; }

// Really imports the packages, so an install that is present but cannot load fails here. Python's
// -I ignores PYTHON* variables and the user's site folder, which keeps packages from outside the
// environment from making the check pass.
Status import_check(const fs::path& python, const runtime::LineCallback& on_line) {
  runtime::Command check;
  check.program = python.string();
  check.args = {"-I", "-c", "import torch, torchaudio, transformers, mir_eval, pretty_midi, soundfile"};
  runtime::isolate(check);
  return runtime::run(std::move(check), on_line);
}

// Works in the order lock, check, create, install, check again, mark. It can be repeated: a marked
// environment whose imports work returns early, and otherwise the install runs again in the
// existing .venv.
Status setup_sheetsage2(const fs::path& models, const runtime::LineCallback& on_line) {
  const fs::path folder = models / "sheetsage2";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("Cannot create {}", folder.string())));
  // The folder has to exist first because the lock file lives in it. An error from try_take is
  // passed on, while an empty result means the lock is held elsewhere; setup then fails at once
  // instead of waiting.
  auto lock = FileLock::try_take(folder / "setup.lock");
  if (!lock) return fail(std::move(lock.error()));
  if (!*lock) return fail("Another setup is already running");
  const fs::path python = sheet_python(models);
  // A marker over a broken environment is repaired: the check comes first.
  if (fs::is_regular_file(folder / "ready", ec) && fs::exists(python, ec) && import_check(python, on_line)) return {};

  auto uv = runtime::find_uv(runtime::root(), false, on_line);
  if (!uv) return fail(std::move(uv.error()));
  // An existing interpreter is kept, so a repair reinstalls packages without making a new
  // environment.
  if (!fs::exists(python, ec)) {
    runtime::Command venv;
    venv.program = uv->string();
    venv.args = {"venv", "--no-project", "--python", "3.11", (folder / ".venv").string()};
    runtime::isolate(venv);
    if (auto made = runtime::run(std::move(venv), on_line); !made) return made;
  }
  // The requirements file is read from the sheetsage2 folder and not created here, so it must be
  // on disk by now; setup() runs the download first.
  runtime::Command install;
  install.program = uv->string();
  install.args = {"pip", "install", "--python", python.string(), "-r",
                  (folder / "SheetSage2" / "requirements.txt").string(), "soundfile==0.13.1"};
  // A set UV_TORCH_BACKEND, even an empty one, leaves the flag out. Otherwise uv is told to pick
  // the PyTorch build that suits the machine.
  if (!std::getenv("UV_TORCH_BACKEND")) {
    install.args.push_back("--torch-backend");
    install.args.push_back("auto");
  }
  runtime::isolate(install);
  if (auto installed = runtime::run(std::move(install), on_line); !installed) return installed;
  if (auto checked = import_check(python, on_line); !checked) return checked;
  // The marker comes last because sheet_ready relies on it: a first setup that fails earlier
  // leaves none behind.
  return write_atomic(folder / "ready", "ready");
}

}  // namespace

// Adds up the previews of selected entries that share a folder: two entries with 300 and 200 bytes
// give one pair with 500. A folder whose entries add nothing still gets a pair, with 0.
std::vector<std::pair<std::string, std::uint64_t>> Addons::preview_by_directory(const fs::path& models,
                                                                                const Catalogue& catalogue) const {
  std::vector<std::pair<std::string, std::uint64_t>> found;
  for (std::string& directory : directories(catalogue)) {
    std::uint64_t bytes = 0;
    for (const Component& entry : catalogue) {
      if (entry.directory == directory && selects(entry)) {
        bytes += fetch::preview_bytes(models / entry.directory, entry.files);
      }
    }
    // The name is moved out only after the inner loop, which still compares entries against it.
    found.emplace_back(std::move(directory), bytes);
  }
  return found;
}

bool Addons::needs_install(const fs::path& models, const Catalogue& catalogue) const {
  if (!files_present(models, catalogue)) return true;
  if (sheetsage2 && !sheet_ready(models, catalogue)) return true;
  for (runtime::Profile profile : family_profiles(*this)) {
    if (!environment_ready(profile)) return true;
  }
  return false;
}

// Downloads, then prepares the family environments, then SheetSage2; the first failure ends the
// run. The download receives stop itself, but the later steps do not, so a cancel during one of
// them takes effect when that step returns.
Status Addons::setup(const fs::path& models, const std::optional<std::string>& token, const std::atomic<bool>& stop,
                     const fetch::ProgressCallback& progress, const runtime::LineCallback& on_line,
                     const Catalogue& catalogue, const fetch::Timing& timing) const {
  if (auto downloaded = download(models, token, stop, progress, catalogue, timing); !downloaded) return downloaded;
  for (runtime::Profile profile : family_profiles(*this)) {
    if (stop) return fail(fetch::cancelled());
    if (auto prepared = profile.prepare(false, on_line); !prepared) return fail(std::move(prepared.error()));
  }
  if (sheetsage2 && !stop) {
    if (auto ready = setup_sheetsage2(models, on_line); !ready) return ready;
  }
  // Reports a cancel that skipped SheetSage2 or arrived during the last step, even if that step
  // succeeded.
  if (stop) return fail(fetch::cancelled());
  return {};
}

}  // namespace tunewick::addons
