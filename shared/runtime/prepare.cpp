/*
 * Builds a managed Python environment with uv when no usable one exists, and returns its
 * interpreter. Profile::prepare reuses what python() finds and refuses to touch an interpreter the
 * user chose; otherwise ensure_profile checks the machine, takes the setup lock and looks once
 * more for a finished install. Only then does it unpack the worker archive, run uv, verify the
 * result and write the markers. That order matters: `ready` follows verification and `active`
 * follows `ready`, so an interrupted setup is not taken for a finished one. The first failing step
 * ends the run with its error, and the lock goes with the scope.
 */
#include "shared/text.hpp"
#include "shared/runtime/prepare.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "shared/atomic_file.hpp"
#include "shared/file_lock.hpp"
#include "shared/hardware.hpp"
#include "shared/uuid.hpp"

#ifndef TUNEWICK_ROCM_VLLM_INDEX
// Applies only when the build defines no index of its own. It becomes the default in SetupSources,
// which a caller of the longer overloads can replace.
#define TUNEWICK_ROCM_VLLM_INDEX "https://wheels.vllm.ai/rocm"
#endif

namespace tunewick::runtime {
namespace fs = std::filesystem;
namespace {

constexpr const char* kCompilerHint =
    "Install one, then run setup again: `sudo apt install gcc` on Ubuntu and Debian, `sudo dnf install gcc` on Fedora, "
    "`sudo pacman -S gcc` on Arch.";
// Added as context to the errors of uv commands on AMD machines, in install_rocm as well as in
// sync_project.
constexpr const char* kRocmContext =
    "Installing the ROCm environment failed. Run setup again to retry, or prepare the environment by hand as the AMD GPU "
    "section of docs/INSTALL.md shows and point TUNEWICK_PYTHON at its interpreter; the program then uses it and skips "
    "setup";

// Notices go to standard error, which leaves standard output to the program's own results.
void notice(bool quiet, const std::string& line) {
  if (!quiet) std::cerr << line << std::endl;
}

// The exclusive setup lock of a runtime root, released when the lock is
// dropped; says once that it waits while another setup holds it.
Result<FileLock> take_setup_lock(const fs::path& root, bool quiet) {
  const fs::path path = root / "setup.lock";
  // Two layers of result: the outer one fails when the lock cannot be tried at all, and the inner
  // one is empty when another setup holds it. Only the second case prints the notice and goes on
  // to the call that waits.
  auto held = FileLock::try_take(path);
  if (!held) return fail(held.error());
  if (*held) return std::move(**held);
  notice(quiet, "Waiting for the other environment setup to finish…");
  return FileLock::take(path);
}

Command uv_command(const fs::path& uv) {
  Command command;
  command.program = uv.string();
  return command;
}

// Finds `name` in the folders of PATH, in order.
std::optional<fs::path> on_path(const char* name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  for (;;) {
    auto colon = rest.find(':');
    // Without a colon left, find gives npos and substr takes the whole rest. An empty entry is
    // skipped and does not mean the working folder: "/usr/bin::/bin" tries /usr/bin and then /bin.
    std::string folder(rest.substr(0, colon));
    if (!folder.empty()) {
      fs::path candidate = fs::path(folder) / name;
      // The directory test is needed because X_OK also succeeds on a folder that may be entered.
      if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Names the live sub-install: active.tmp is written and flushed, then renamed
// over active, so a reader sees the old name or the new one.
Status switch_active(const fs::path& install_root, const std::string& name) {
  // The fixed temporary name relies on the setup lock, which ensure_profile holds here: two
  // writers at once would overwrite each other's file.
  fs::path tmp = install_root / "active.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::system(errno).context(fmt::format("Cannot write {}", tmp.string())));
  // The name is written without a newline, since ready_at parses the whole content as a UUID.
  // Flushing before the rename keeps a crash from leaving `active` in place with its content lost.
  bool written = ::write(fd, name.data(), name.size()) == static_cast<ssize_t>(name.size()) && ::fsync(fd) == 0;
  // Kept before close(), which may change errno.
  int saved = errno;
  ::close(fd);
  if (!written) return fail(Error::system(saved).context(fmt::format("Cannot write {}", tmp.string())));
  if (::rename(tmp.c_str(), (install_root / "active").c_str()) != 0) {
    return fail(Error::system(errno).context(fmt::format("Cannot replace {}", (install_root / "active").string())));
  }
  // The rename is an entry in the folder, so the folder has to be synced too before the switch is
  // sure to survive a power loss.
  return sync_folder(install_root);
}

}  // namespace

SetupSources::SetupSources() : rocm_vllm_index(TUNEWICK_ROCM_VLLM_INDEX) {}

// Here a value means stop and nullopt means go on, the reverse of how a Status reads. The argument
// is the card's name, which goes into the message.
std::optional<Error> refuse_musa(const std::optional<std::string>& card) {
  if (!card) return std::nullopt;
  return Error(fmt::format(
      "Automatic setup installs the NVIDIA CUDA environment, but this computer's GPU is a Moore Threads card ({}). Its "
      "PyTorch, vLLM and MATE packages come from Moore Threads' own wheel index, which this installer does not use. "
      "Prepare that environment with pip, then point TUNEWICK_PYTHON at its interpreter; the steps are in docs/MUSA.md.",
      *card));
}

std::optional<Error> refuse_cuda_for_amd(std::string_view os, std::string_view vendor) {
  // Both conditions must hold: an AMD card on Linux is not refused and gets the ROCm install
  // instead.
  if (os != "windows" || vendor != "amd") return std::nullopt;
  return Error(
      "Automatic setup installs the NVIDIA CUDA environment, but this computer's GPU is an AMD Radeon. On Windows the "
      "language model runs on the captured-graph runtime (--lm-backend nanovllm) and the DiT and decoder on PyTorch, both "
      "from the ROCm build of PyTorch (torch 2.14.0+rocm10.1.0, CPython 3.14 x64), which the locked Windows resolution "
      "does not carry. Prepare that environment, then point TUNEWICK_PYTHON at its interpreter; see the AMD GPU sections "
      "of docs/INSTALL.md.");
}

// Does not stop at finding a compiler but runs it on a tiny program, since one that is installed
// can still lack the C library headers. The three failures, none found, not startable and not
// compiling, each get their own message.
Status require_c_compiler() {
  std::optional<fs::path> compiler;
  // A non-empty CC wins over the search, even if gcc is on PATH. Its whole value is used as one
  // program name, without splitting off arguments.
  if (const char* cc = std::getenv("CC"); cc && *cc) {
    compiler = fs::path(cc);
  } else if (auto gcc = on_path("gcc")) {
    compiler = gcc;
  } else {
    compiler = on_path("clang");
  }
  if (!compiler) {
    return fail(fmt::format(
        "No C compiler was found. The language model's kernels are built with Triton, which compiles a small C program "
        "with gcc or clang the first time it runs. {}",
        kCompilerHint));
  }
  Command command;
  command.program = compiler->string();
  // Checks the source without writing an output file. The source comes from standard input, which
  // has no file suffix to show the language, so `-x c` names it.
  command.args = {"-fsyntax-only", "-x", "c", "-"};
  host_environment(command);
  CaptureOptions options;
  // The include is the point of the test: with a compiler but no C library headers, this line
  // fails.
  options.input = "#include <stdlib.h>\nint main(void) { return 0; }\n";
  options.keep_stdout = false;
  auto done = capture(command, options);
  if (!done) {
    return fail(fmt::format(
        "{} could not be started ({}). The language model's kernels are built with Triton, which needs a C compiler. {}",
        compiler->string(), done.error().chain_text(), kCompilerHint));
  }
  if (!done->status.success()) {
    return fail(fmt::format(
        "{} cannot compile a C program here: {}. The language model's kernels are built with Triton, which needs a C "
        "compiler and the C library headers. {}",
        compiler->string(), std::string(text::trim(text::lossy_utf8(done->err))), kCompilerHint));
  }
  return {};
}

// For "3.14", amd and {"orv15", "orv10"} the result is sync --python 3.14 --managed-python
// --no-dev --no-editable --inexact --frozen --extra orv15-rocm --extra orv10.
std::vector<std::string> sync_arguments(std::string_view python_version, bool amd,
                                        const std::vector<std::string>& extras) {
  std::vector<std::string> args = {"sync", "--python", std::string(python_version), "--managed-python", "--no-dev",
                                   "--no-editable"};
  // A plain sync removes packages that the lock file does not ask for, and that would take away
  // the ROCm vLLM installed just before. `--inexact` leaves them in place.
  if (amd) args.push_back("--inexact");
  args.push_back("--frozen");
  for (const std::string& extra : extras) {
    std::string name = extra;
    // On AMD an extra passes only if it has a ROCm form or is orv10. The brevix list {"pytorch",
    // "vllm"} is dropped entirely, so its sync carries no `--extra` at all.
    if (amd) {
      if (extra == "yue2") {
        name = "yue2-rocm";
      } else if (extra == "orv15") {
        name = "orv15-rocm";
      } else if (extra != "orv10") {
        continue;  // Torch and vLLM come from the ROCm build installed before
      }
    }
    args.push_back("--extra");
    args.push_back(name);
  }
  return args;
}

std::vector<std::vector<std::string>> rocm_vllm_arguments(const fs::path& python, std::string_view index) {
  // The ROCm index serves that one package and nothing else: it replaces the
  // default index for the first command, which installs no dependencies; the
  // second resolves the dependencies from the default index only.
  return {
      {"pip", "install", "--python", python.string(), "--no-deps", "--index-url", std::string(index),
       std::string(kRocmVllm)},
      {"pip", "install", "--python", python.string(), std::string(kRocmVllm)},
  };
}

Result<fs::path> ensure_profile(Profile profile, bool quiet, const LineCallback& on_line) {
  return ensure_profile(profile, quiet, on_line, worker_archive(), SetupSources());
}

namespace {

// Whether the profile is made as for an AMD card (Python 3.14 and ROCm),
// or the refusal of a machine that automatic setup cannot serve.
Result<bool> amd_machine(Profile profile) {
  // audiocpp is always made like an NVIDIA machine's: Python 3.13, no ROCm.
  if (profile == Profile::audiocpp) return false;
  hardware::Hardware hw = hardware::detect();
  const hardware::Gpu* gpu = hw.gpu();
  const hardware::Gpu* musa = hw.musa();
  // Asked before the test for a missing GPU, so the owner of such a card reads about its own
  // packages even when hw.gpu() returns nothing.
  if (auto refusal = refuse_musa(musa ? std::optional<std::string>(musa->name) : std::nullopt)) return fail(*refusal);
  if (auto refusal = refuse_cuda_for_amd("linux", gpu ? gpu->vendor : "")) return fail(*refusal);
  if (!gpu) {
    return fail(fmt::format(
        "Automatic setup installs the NVIDIA CUDA environment, but no GPU was found: {}. With an AMD GPU the language "
        "model runs on the captured-graph runtime (--lm-backend nanovllm) and the audio models on the ROCm build of "
        "PyTorch: set TUNEWICK_PYTHON to the interpreter that has PyTorch, then pass --lm-backend nanovllm. Other "
        "devices use the C++ backend from a source checkout.",
        "nvidia-smi did not answer and no AMD card is in /sys/class/drm"));
  }
  // Any vendor other than "amd" is set up as for an NVIDIA card.
  return gpu->vendor == "amd";
}

// Where an install goes: the digest's own folder, or a new sub-install
// under it when that folder is in use (ready, or named by "active").
struct InstallPlace {
  // `root` is <base>/<digest>, where `active` lives. `folder` is what gets filled: the same path,
  // or <root>/<uuid> for a sub-install.
  fs::path root;
  fs::path folder;
  bool sub_install = false;
};

Result<InstallPlace> install_place(const fs::path& base, const std::string& digest, bool ready) {
  InstallPlace place{base / digest, base / digest, false};
  std::error_code ec;
  // A ready install is left untouched, so programs using it keep running until `active` is
  // switched. An existing `active` forces a sub-install even when nothing is ready, because
  // ready_at would follow it and never look at the digest folder itself.
  if (ready || fs::exists(place.root / "active", ec)) {
    auto id = uuid::random();
    if (!id) return fail(std::move(id.error()));
    place.folder = place.root / uuid::format(*id);
    place.sub_install = true;
  }
  return place;
}

// What uv needs to make the environment: where it keeps its interpreters.
struct UvRun {
  fs::path uv;
  fs::path top;
  // Held by reference, so the callback must outlive this object. ensure_profile builds it from its
  // own parameter and uses it only within that call.
  const LineCallback& on_line;

  Command command() const { return uv_command(uv); }
  void environment(Command& command) const {
    // Isolation comes first and uv's own settings after it, because the last change to a variable
    // wins.
    isolate(command);
    managed_python(command);
    // Interpreters are kept under the runtime root, not in an install, so the environments of all
    // kinds share one download.
    command.set_env("UV_PYTHON_INSTALL_DIR", (top / "python").string());
    command.set_env("UV_PYTHON_DOWNLOADS", "automatic");
  }
};

// The ROCm build of vLLM in a new Python 3.14 environment, before the sync.
Status install_rocm(const UvRun& uv, const fs::path& install, const fs::path& python, const SetupSources& sources) {
  Command venv = uv.command();
  // `--clear` wipes a venv left by an earlier attempt, so a retry starts from an empty one.
  venv.args = {"venv", "--clear", "--python", "3.14", "--managed-python", (install / "venv").string()};
  uv.environment(venv);
  if (auto made = run(venv, uv.on_line); !made) return fail(std::move(made.error()).context(kRocmContext));
  for (const auto& args : rocm_vllm_arguments(python, sources.rocm_vllm_index)) {
    Command pip = uv.command();
    pip.args = args;
    // Isolation is enough here: `--python` names the venv's existing interpreter, so the settings
    // for downloading interpreters play no part.
    isolate(pip);
    if (auto installed = run(pip, uv.on_line); !installed) return fail(std::move(installed.error()).context(kRocmContext));
  }
  return {};
}

// The project's locked dependencies synced into the install's environment.
Status sync_project(const UvRun& uv, const fs::path& install, const std::string& version, bool amd,
                    const std::vector<std::string>& wanted) {
  Command sync = uv.command();
  // uv reads the project file and its lock from the working folder, so the archive must have been
  // unpacked there already.
  sync.cwd = install / "project";
  sync.args = sync_arguments(version, amd, wanted);
  uv.environment(sync);
  // By default uv puts a project's environment in .venv inside the project. This sends it to the
  // install's venv folder, where ready_at looks and where install_rocm has already put vLLM.
  sync.set_env("UV_PROJECT_ENVIRONMENT", (install / "venv").string());
  if (auto synced = run(sync, uv.on_line); !synced) {
    if (amd) return fail(std::move(synced.error()).context(kRocmContext));
    return fail(std::move(synced.error()));
  }
  return {};
}

// The install verified, marked ready and, as a sub-install, named active.
Status adopt(const InstallPlace& place, const fs::path& python, const std::vector<std::string>& wanted,
             const std::string& digest, bool quiet) {
  // Verification must come before the marker, since later lookups trust `ready` without importing
  // anything.
  if (auto valid = validate_python(python, place.folder, wanted); !valid) return fail(std::move(valid.error()));
  notice(quiet, "Python environment verified.");
  if (auto marked = write_atomic(place.folder / "ready", digest); !marked) return fail(std::move(marked.error()));
  if (place.sub_install) {
    // Done last: if setup stops before this, the old `active` still names the previous install.
    // The folder's last component is the UUID text that ready_at expects.
    if (auto named = switch_active(place.root, place.folder.filename().string()); !named) {
      return fail(std::move(named.error()));
    }
  }
  return {};
}

}  // namespace

Result<fs::path> ensure_profile(Profile profile, bool quiet, const LineCallback& on_line, const WorkerArchive& archive,
                                const SetupSources& sources) {
  const fs::path top = root();
  const fs::path base = profile.base(top);
  auto platform_extras = extras("linux", "x86_64");
  if (!platform_extras) return fail(std::move(platform_extras.error()));
  auto amd = amd_machine(profile);
  if (!amd) return fail(std::move(amd.error()));
  auto wanted = profile.installed_extras();
  if (!wanted) return fail(std::move(wanted.error()));
  // Tested before the lock and the downloads, so a missing compiler is reported at once and not
  // after a long install.
  if (*amd) {
    if (auto compiler = require_c_compiler(); !compiler) return fail(std::move(compiler.error()));
  }

  std::error_code ec;
  fs::create_directories(top, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("Cannot create {}", top.string())));
  auto lock = take_setup_lock(top, quiet);
  if (!lock) return fail(std::move(lock.error()));

  const std::string digest(archive.digest);
  // Looked up under the lock, because the setup this one waited for may have just finished the
  // same environment. A ready install that lacks packages is not repaired in place; it leads to a
  // sub-install beside it.
  auto ready = ready_at(base, digest);
  if (ready && profile.has_packages(*ready, digest)) {
    notice(quiet, "Python environment is ready; reusing installed dependencies.");
    return *ready;
  }
  auto place = install_place(base, digest, ready.has_value());
  if (!place) return fail(std::move(place.error()));
  const fs::path& install = place->folder;
  const fs::path python = interpreter(install / "venv");
  // Covers a digest folder that was fully installed but never marked. A sub-install's folder is
  // new and holds no interpreter, so it cannot enter here. If verification fails, setup goes on
  // and installs into the same folder.
  if (!ready && fs::is_regular_file(python, ec)) {
    if (validate_python(python, install, *wanted)) {
      if (auto marked = write_atomic(install / "ready", digest); !marked) return fail(std::move(marked.error()));
      notice(quiet, "Existing Python environment verified; restored its ready marker without reinstalling.");
      return python;
    }
  }

  auto uv = find_uv(top, quiet, on_line, sources.uv);
  if (!uv) return fail(std::move(uv.error()));
  const fs::path project = install / "project";
  fs::create_directories(project, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("Cannot create {}", project.string())));
  if (auto unpacked = unpack(archive, project); !unpacked) return fail(std::move(unpacked.error()));

  const UvRun uv_run{*uv, top, on_line};
  // install_rocm spells out 3.14 for its venv; the two must agree, or the sync would ask for a
  // different Python than the one that holds vLLM.
  const std::string version = *amd ? "3.14" : "3.13";
  if (*amd) {
    notice(quiet, fmt::format("Preparing Python {} and the ROCm build of vLLM for the AMD GPU…", version));
    // Must precede the sync, which on AMD skips the torch and vLLM extras and counts on finding
    // them in the venv.
    if (auto rocm = install_rocm(uv_run, install, python, sources); !rocm) return fail(std::move(rocm.error()));
  }
  notice(quiet, fmt::format("Preparing Python {} and the inference dependencies…", version));
  if (auto synced = sync_project(uv_run, install, version, *amd, *wanted); !synced) return fail(std::move(synced.error()));
  if (auto adopted = adopt(*place, python, *wanted, digest, quiet); !adopted) return fail(std::move(adopted.error()));
  notice(quiet, "Environment ready. Models will load when the service starts.");
  return python;
}

Result<fs::path> Profile::prepare(bool quiet, const LineCallback& on_line) const {
  return prepare(quiet, on_line, worker_archive(), SetupSources());
}

Result<fs::path> Profile::prepare(bool quiet, const LineCallback& on_line, const WorkerArchive& archive,
                                  const SetupSources& sources) const {
  auto interpreter = python(archive.digest);
  if (interpreter && has_packages(*interpreter, archive.digest)) return *interpreter;
  // Only a managed interpreter that lacks packages, or no interpreter at all, leads to a new
  // install. external_python() is asked as well because a managed install may exist while python()
  // preferred the user's choice; an activated or neighbouring interpreter is caught by the second
  // test.
  if (interpreter && (external_python() || !managed(archive.digest))) {
    return fail(fmt::format(
        "Missing {} dependencies in {}. Install the matching extras in your environment or use the managed runtime.",
        name(), interpreter->string()));
  }
  notice(quiet, fmt::format("Preparing the {} environment…", name()));
  return ensure_profile(*this, quiet, on_line, archive, sources);
}

Status Launch::prepare(const LineCallback& on_line) const {
  // The path is dropped here: Profile::command() looks the interpreter up again when the command
  // is made.
  auto prepared = profile.prepare(false, on_line);
  if (!prepared) return fail(std::move(prepared.error()));
  return {};
}

}  // namespace tunewick::runtime
