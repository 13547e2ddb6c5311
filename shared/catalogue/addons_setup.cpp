// What a selection of add-ons still needs, and making it usable: files,
// family environments and the SheetSage2 environment.
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "shared/atomic_file.hpp"
#include "shared/catalogue/addons.hpp"
#include "shared/file_lock.hpp"
#include "shared/runtime/prepare.hpp"
#include "shared/runtime/uv.hpp"
#include "shared/text.hpp"

namespace tunewick::addons {

namespace fs = std::filesystem;

namespace {

bool environment_ready(runtime::Profile profile) {
  auto python = profile.python();
  return python && profile.has_packages(*python);
}

fs::path sheet_python(const fs::path& models) { return models / "sheetsage2" / ".venv" / "bin" / "python"; }

// Imports the packages for real, because files on disk do not prove that native libraries load. It
// fails when the interpreter cannot start or when one import raises. Python's -I option ignores
// PYTHON* variables, the user's site packages and the current folder, so a module found there
// cannot stand in for a missing one.
Status import_check(const fs::path& python, const runtime::LineCallback& on_line) {
  runtime::Command check;
  check.program = python.string();
  check.args = {"-I", "-c", "import torch, torchaudio, transformers, mir_eval, pretty_midi, soundfile"};
  runtime::isolate(check);
  return runtime::run(std::move(check), on_line);
}

// One requirement line, its comment and any options after it removed.
std::string_view requirement_part(std::string_view line) {
  // The first marker after a space or tab ends the requirement: "a==1 --hash=x" gives "a==1 ",
  // while the dashes in "a--b" stay. A line that begins with "--" is returned whole, and
  // unpinned_requirements then drops it by its leading dash.
  for (std::size_t i = 0; i < line.size(); ++i) {
    const bool after_space = i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t';
    if (line[i] == '#' && after_space) return line.substr(0, i);
    if (line[i] == '-' && i > 0 && after_space && line.substr(i, 2) == "--") return line.substr(0, i);
  }
  return line;
}

// Whether the specifier of a requirement fixes one exact version: a single
// "==" (or "===") clause without a wildcard, and no direct address.
bool pins_one_version(std::string_view requirement) {
  // The marker goes first, because its own comparison would look like a pin: in "a>=1;
  // python_version == '3.11'" the only "==" belongs to the marker.
  if (const auto marker = requirement.find(';'); marker != std::string_view::npos) {
    requirement = requirement.substr(0, marker);
  }
  if (requirement.find('@') != std::string_view::npos || requirement.find(',') != std::string_view::npos) return false;
  const auto equals = requirement.find("==");
  if (equals == std::string_view::npos || requirement.find('*') != std::string_view::npos) return false;
  std::string_view version = text::trim(requirement.substr(equals + 2));
  // The search stops at the first two signs of "===", so "a===1.2" leaves "=1.2" here and the
  // third sign is dropped. With nothing after the signs, as in "a==", there is no pin.
  if (!version.empty() && version.front() == '=') version.remove_prefix(1);
  return !text::trim(version).empty();
}

// Reuses what an earlier run left: a marked environment that passes the import check returns at
// once, and an existing interpreter skips only the creation step. The downloaded requirements file
// must already be in place. The marker is written last, so a run that fails on the way does not
// write one.
Status setup_sheetsage2(const fs::path& models, bool quiet, const runtime::LineCallback& on_line) {
  const fs::path folder = models / "sheetsage2";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("Cannot create {}", folder.string())));
  // The lock file lives in the folder created above. An error means that the lock could not be
  // tried, an empty value that another setup holds it.
  auto lock = FileLock::try_take(folder / "setup.lock");
  if (!lock) return fail(std::move(lock.error()));
  if (!*lock) return fail("Another setup is already running");
  const fs::path python = sheet_python(models);
  // A marker over a broken environment is repaired: the check comes first.
  if (fs::is_regular_file(folder / "ready", ec) && fs::exists(python, ec) && import_check(python, on_line)) return {};

  auto uv = runtime::find_uv(runtime::root(), quiet, on_line);
  if (!uv) return fail(std::move(uv.error()));
  if (!fs::exists(python, ec)) {
    runtime::Command venv;
    venv.program = uv->string();
    venv.args = {"venv", "--no-project", "--python", "3.11", (folder / ".venv").string()};
    runtime::isolate(venv);
    if (auto made = runtime::run(std::move(venv), on_line); !made) return made;
  }
  runtime::Command install;
  install.program = uv->string();
  install.args = {"pip", "install", "--python", python.string(), "-r",
                  (folder / "SheetSage2" / "requirements.txt").string(), "soundfile==0.13.1"};
  // An option on the command line would win over the variable, so "auto" is passed only when the
  // variable is not set. One set to an empty string counts as set.
  if (!std::getenv("UV_TORCH_BACKEND")) {
    install.args.push_back("--torch-backend");
    install.args.push_back("auto");
  }
  runtime::isolate(install);
  if (auto installed = runtime::run(std::move(install), on_line); !installed) return installed;
  if (auto checked = import_check(python, on_line); !checked) return checked;
  return write_atomic(folder / "ready", "ready");
}

// The unpinned requirements of the downloaded requirements file; none when
// it cannot be read (uv, given the same file, then says why).
std::vector<std::string> sheet_unpinned(const fs::path& models) {
  std::ifstream in(models / "sheetsage2" / "SheetSage2" / "requirements.txt", std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return unpinned_requirements(text);
}

}  // namespace

// Physical lines are collected in `line` until one does not end in a backslash, and `take` then
// judges the whole. For the lines "torch>=2", "numpy==1.26" and "-r more.txt" the result is just
// "torch"; the file named by -r is not opened. A name listed unpinned twice appears twice.
std::vector<std::string> unpinned_requirements(std::string_view text) {
  std::vector<std::string> names;
  std::string line;
  auto take = [&] {
    // Copied before `line` is cleared, since requirement_part returns a view into it.
    const std::string requirement(text::trim(requirement_part(line)));
    line.clear();
    if (requirement.empty() || requirement.front() == '-') return;
    std::size_t end = 0;
    // The name ends at the first other character, so "foo[bar]>=1" gives "foo". The cast is needed
    // because std::isalnum is undefined for negative char values.
    while (end < requirement.size() && (std::isalnum(static_cast<unsigned char>(requirement[end])) ||
                                        requirement[end] == '.' || requirement[end] == '_' || requirement[end] == '-')) {
      ++end;
    }
    if (end > 0 && !pins_one_version(requirement)) names.push_back(requirement.substr(0, end));
  };
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t stop = text.find('\n', start);
    if (stop == std::string_view::npos) stop = text.size();
    std::string_view piece = text.substr(start, stop - start);
    // Removed before the backslash test, or a continued line with a CRLF ending would not be
    // joined to the next.
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    // A backslash at the end joins the next line to this one.
    if (!piece.empty() && piece.back() == '\\') {
      line += piece.substr(0, piece.size() - 1);
    } else {
      line += piece;
      take();
    }
    start = stop + 1;
  }
  if (!line.empty()) take();
  return names;
}

std::optional<std::string> Installed::note() const {
  if (unpinned.empty()) return std::nullopt;
  return fmt::format(
      "SheetSage2's requirements leave {} unpinned: uv installed the versions the package index offered, so that code "
      "is trusted as the index serves it.",
      fmt::join(unpinned, ", "));
}

std::vector<runtime::Profile> Addons::profiles() const {
  std::vector<runtime::Profile> found;
  if (yue2) found.push_back(runtime::Profile::yue2);
  if (orv10) found.push_back(runtime::Profile::orv10);
  if (orv15) found.push_back(orv15_vllm ? runtime::Profile::orv15_vllm : runtime::Profile::orv15);
  return found;
}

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
    // The name is moved out only here, since the loop above still compares against it.
    found.emplace_back(std::move(directory), bytes);
  }
  return found;
}

bool Addons::needs_install(const fs::path& models, const Catalogue& catalogue) const {
  if (!files_present(models, catalogue)) return true;
  if (sheetsage2 && !sheet_ready(models, catalogue)) return true;
  for (runtime::Profile profile : profiles()) {
    if (!environment_ready(profile)) return true;
  }
  return false;
}

// The download comes first because the SheetSage2 step reads its requirements file from the
// downloaded files. The first error ends the call, and nothing done before it is undone here.
Result<Installed> Addons::setup(const fs::path& models, const std::optional<std::string>& token,
                                const std::atomic<bool>& stop, const fetch::ProgressCallback& progress,
                                const runtime::LineCallback& on_line, const Catalogue& catalogue,
                                const fetch::Timing& timing, bool quiet) const {
  // Callers that show no tool output pass no sink.
  const runtime::LineCallback sink = on_line ? on_line : [](const std::string&) {};
  if (auto downloaded = download(models, token, stop, progress, catalogue, timing); !downloaded) {
    return fail(std::move(downloaded.error()));
  }
  for (runtime::Profile profile : profiles()) {
    // Neither prepare nor setup_sheetsage2 is given the stop flag, so a cancel takes effect
    // between these steps, not inside one.
    if (stop) return fail(fetch::cancelled());
    if (auto prepared = profile.prepare(quiet, sink); !prepared) return fail(std::move(prepared.error()));
  }
  Installed installed;
  if (sheetsage2 && !stop) {
    if (auto ready = setup_sheetsage2(models, quiet, sink); !ready) return fail(std::move(ready.error()));
    installed.unpinned = sheet_unpinned(models);
  }
  // Also catches a stop raised during the SheetSage2 step, so the call can report a cancel
  // although that environment is ready.
  if (stop) return fail(fetch::cancelled());
  return installed;
}

}  // namespace tunewick::addons
