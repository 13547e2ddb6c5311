/*
 * Works out which kind of Python environment a launch needs and which interpreter serves it.
 * Launch::resolve turns options and saved settings into a Profile, the Profile gives a folder and
 * a list of extras, and python() tries candidate interpreters from the user's own choice down to
 * one beside the program. Candidates are judged by file checks, by the `ready` marker and by short
 * Python child processes whose exit status is the answer. The archive digest runs through the
 * managed lookups, so an install counts only for the archive it was made from.
 */
#include "shared/files.hpp"
#include "shared/runtime/environment.hpp"
#include "shared/text.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "shared/hardware.hpp"
#include "shared/uuid.hpp"

namespace tunewick::runtime {
namespace fs = std::filesystem;
namespace {

// 24 * 2^30 = 25769803776 bytes. The ull suffix matters: the same shift on a 32-bit int would
// overflow.
constexpr std::uint64_t k24GiB = 24ull << 30;

// The error_code overload makes a missing or unreadable path plain false instead of an exception.
// Symbolic links are followed, so a venv's linked `python` counts as a file.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Keeps an unset variable (nullopt) apart from one that is set but empty (an empty string). The
// value is copied because a later change to the environment may invalidate the pointer from
// getenv.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

using json::text_is;

// Runs `python` with `arguments`; true when it starts and exits with 0.
bool passes(Command command) {
  auto done = capture(command);
  return done && done->status.success();
}

// The isolation of a managed interpreter's check runs, without PYTHONSAFEPATH
// (which only the worker itself gets).
void isolate_check(Command& command) {
  isolate(command);
  // Python takes its own options only before `-c`; whatever follows the code string becomes
  // sys.argv. The flag therefore has to go to the front of arguments that are already filled in.
  command.args.insert(command.args.begin(), "-I");
}

}  // namespace

// base() uses these names as folder names, so changing one makes existing installs of that kind
// unfindable.
std::string_view Profile::name() const {
  switch (code_) {
    case mlx:
      return "mlx";
    case brevix:
      return "brevix";
    case audiocpp:
      return "audiocpp";
    case yue2:
      return "yue2";
    case orv10:
      return "orv10";
    case orv15:
      return "orv15";
    case orv15_vllm:
      return "orv15-vllm";
  }
  return "brevix";
}

// For mlx and brevix the path needs no platform(), hence no hardware detection. For yue2 on an
// NVIDIA machine it is <root>/profiles/linux-x86_64-cuda-py3.13/yue2.
fs::path Profile::base(const fs::path& root) const {
  if (code_ == mlx || code_ == brevix) return root;
  return root / "profiles" / platform() / std::string(name());
}

// orv10 lists orv15 too, so its check covers torch and diffusers as well as pypinyin.
std::vector<std::string> Profile::tested_extras() const {
  switch (code_) {
    case mlx:
      return {"mlx"};
    case brevix:
      return {};
    case audiocpp:
      return {"audiocpp"};
    case yue2:
      return {"yue2"};
    case orv10:
      return {"orv15", "orv10"};
    case orv15:
      return {"orv15"};
    case orv15_vllm:
      return {"orv15", "vllm"};
  }
  return {};
}

Result<std::vector<std::string>> Profile::installed_extras() const {
  if (code_ == brevix) return extras("linux", "x86_64");
  return tested_extras();
}

std::optional<fs::path> Profile::managed() const { return managed(worker_archive().digest); }

std::optional<fs::path> Profile::managed(std::string_view digest) const {
  fs::path top = root();
  if (auto python = ready_at(base(top), digest)) return python;
  // The kind's own install has been tried first. The fallback must carry the same digest, and
  // has_packages and command() then treat it as managed, because they ask managed() as well.
  if (code_ == orv15) return ready_at(Profile(orv15_vllm).base(top), digest);
  return std::nullopt;
}

std::optional<fs::path> Profile::python() const { return python(worker_archive().digest); }

// An external or activated interpreter is returned without a look at its packages, so callers that
// need them must also ask has_packages. prepare() relies on this to tell an incomplete interpreter
// from none at all.
std::optional<fs::path> Profile::python(std::string_view digest) const {
  if (auto external = external_python()) return external;
  if (auto python = managed(digest)) return python;
  if (auto activated = activated_checkout_python()) return activated;

  std::error_code ec;
  // Resolving links finds the folder of the real executable, even when the program was started
  // through a link elsewhere.
  fs::path program = fs::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto beside = environment_python(program.parent_path());
  if (!beside) return std::nullopt;
  Command check;
  check.program = beside->string();
  // With `-c`, sys.argv[0] is "-c" and the version is sys.argv[1]. A missing tunewick package
  // raises an exception, which also exits non-zero, so each kind of mismatch reads as a failed
  // check.
  check.args = {"-I", "-c",
                "from importlib.util import find_spec\nfrom importlib.metadata import version\nimport sys\n"
                "sys.exit(0 if find_spec('tunewick.engine') is not None and version('tunewick') == sys.argv[1] else 1)",
                std::string(kWorkerVersion)};
  isolate(check);
  if (passes(check) && has_packages(*beside, digest)) return beside;
  return std::nullopt;
}

bool Profile::has_packages(const fs::path& python) const { return has_packages(python, worker_archive().digest); }

bool Profile::has_packages(const fs::path& python, std::string_view digest) const {
  if (code_ == brevix) return true;
  Command command;
  command.program = python.string();
  command.args = {"-c", backend_check(tested_extras())};
  auto own = managed(digest);
  // The check runs the interpreter in the manner command() will start it: isolated when it is the
  // managed one, otherwise with only the host environment applied. Were the two to differ, modules
  // found here could be absent in the real run.
  if (own && *own == python) {
    isolate_check(command);
  } else {
    host_environment(command);
  }
  return passes(command);
}

bool Profile::available() const {
  auto interpreter = python();
  return interpreter && has_packages(*interpreter);
}

Command Profile::command() const {
  Command command;
  auto interpreter = python();
  command.program = interpreter ? interpreter->string() : "python3";
  host_environment(command);
  auto own = managed();
  if (interpreter && own && *own == *interpreter) {
    isolate(command);
    // Set after isolate(), since the later change to a name wins. `-I` makes this interpreter
    // ignore PYTHON variables, so the setting acts on Python processes that inherit its
    // environment.
    command.set_env("PYTHONSAFEPATH", "1");
    command.arg("-I");
  }
  return command;
}

fs::path root() {
  if (auto dir = env("TUNEWICK_RUNTIME_DIR")) {
    if (dir->empty()) return fs::path(*dir);
    std::error_code ec;
    // A relative folder is fixed to the present working folder, because child commands such as the
    // uv sync run in another one and would resolve it differently.
    fs::path absolute = fs::absolute(*dir, ec);
    return ec ? fs::path(*dir) : absolute;
  }
  fs::path data;
  if (auto xdg = env("XDG_DATA_HOME")) {
    data = *xdg;
  } else {
    auto home = env("HOME");
    if (!home) home = env("USERPROFILE");
    data = fs::path(home ? *home : std::string(".")) / ".local" / "share";
  }
  return data / "tunewick" / "runtime";
}

fs::path interpreter(const fs::path& venv) { return venv / "bin" / "python"; }

// Takes an environment's top folder or its bin folder: for /opt/x/bin the first test looks at
// /opt/x/bin/bin/python and fails, and the second finds /opt/x/bin/python.
std::optional<fs::path> environment_python(const fs::path& folder) {
  if (is_file(folder / "bin" / "python")) return folder / "bin" / "python";
  if (is_file(folder / "python")) return folder / "python";
  return std::nullopt;
}

std::optional<fs::path> ready_at(const fs::path& base) { return ready_at(base, worker_archive().digest); }

std::optional<fs::path> ready_at(const fs::path& base, std::string_view digest) {
  fs::path install = base / std::string(digest);
  if (auto active = read_file_if_readable(install / "active")) {
    auto id = uuid::parse(*active);  // the whole content: a trailing newline is not a UUID
    // A malformed `active` means no ready install, not a return to the digest folder. The
    // sub-folder name is rebuilt from the parsed UUID, never taken from the raw text.
    if (!id) return std::nullopt;
    install /= uuid::format(*id);
  }
  fs::path python = interpreter(install / "venv");
  if (!is_file(python)) return std::nullopt;
  auto marker = read_file_if_readable(install / "ready");
  // The marker is written after verification, so a setup that stopped halfway has an interpreter
  // but is not taken as ready.
  if (!marker || *marker != digest) return std::nullopt;
  return python;
}

std::optional<fs::path> checkout_root() {
  std::error_code ec;
  fs::path folder = fs::current_path(ec);
  if (ec) return std::nullopt;
  for (;;) {
    if (is_file(folder / "tunewick" / "engine.py") && is_file(folder / "pyproject.toml")) return folder;
    fs::path parent = folder.parent_path();
    // The parent of "/" is "/" itself, which ends the climb.
    if (parent == folder || parent.empty()) return std::nullopt;
    folder = parent;
  }
}

std::optional<fs::path> checkout_venv_python() {
  auto checkout = checkout_root();
  if (!checkout) return std::nullopt;
  return environment_python(*checkout / ".venv");
}

std::optional<fs::path> activated_checkout_python() {
  if (!checkout_root()) return std::nullopt;
  if (auto venv = env("VIRTUAL_ENV")) {
    // A VIRTUAL_ENV without an interpreter in it does not end the search; CONDA_PREFIX is still
    // tried.
    if (auto python = environment_python(*venv)) return python;
  }
  if (auto conda = env("CONDA_PREFIX")) {
    if (auto python = environment_python(*conda)) return python;
  }
  return std::nullopt;
}

std::optional<fs::path> external_python() {
  if (auto named = env("TUNEWICK_PYTHON")) return fs::path(*named);
  return checkout_venv_python();
}

// Unlike Profile::python(), this ignores TUNEWICK_PYTHON and the folder beside the program.
std::optional<fs::path> preferred_python() {
  if (auto venv = checkout_venv_python()) return venv;
  if (auto managed = Profile(Profile::brevix).managed()) return managed;
  return activated_checkout_python();
}

// Only the folder is made canonical and the file name is kept. A venv's `python` is often a link
// to a shared base interpreter, so resolving it too would make two different venvs compare equal.
bool same_interpreter(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  auto rewrite = [](const fs::path& p) -> std::optional<fs::path> {
    std::error_code ec;
    fs::path folder = fs::canonical(p.parent_path(), ec);
    if (ec) return std::nullopt;
    return folder / p.filename();
  };
  auto ra = rewrite(a);
  auto rb = rewrite(b);
  return ra && rb && *ra == *rb;
}

std::string backend_check(const std::vector<std::string>& extras) {
  auto any = [&extras](std::initializer_list<std::string_view> names) {
    for (const std::string& e : extras) {
      for (std::string_view n : names) {
        if (e == n) return true;
      }
    }
    return false;
  };
  // For {"orv15", "vllm"} this gives torch, vllm, torch, diffusers; the repeat only repeats a name
  // in the message. For {"audiocpp"} it stays empty and the program finds nothing missing.
  std::vector<std::string_view> modules;
  if (any({"mlx"})) modules.insert(modules.end(), {"mlx", "mlx_lm", "mlx_riduve", "pypinyin", "tiktoken"});
  if (any({"pytorch", "vllm"})) modules.push_back("torch");
  if (any({"vllm"})) modules.push_back("vllm");
  if (any({"orv15"})) modules.insert(modules.end(), {"torch", "diffusers"});
  if (any({"orv10"})) modules.push_back("pypinyin");
  if (any({"yue2"})) modules.insert(modules.end(), {"torch", "tiktoken"});

  std::string list = "[";
  for (std::size_t i = 0; i < modules.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("\"{}\"", modules[i]);
  }
  list += "]";
  std::string version_check =
      any({"orv15"}) ? "if version('diffusers') != '0.43.0': raise SystemExit('Incompatible Diffusers')" : "";
  // The version test comes after the missing-module test, so an absent diffusers is reported by
  // name before version() could raise. SystemExit with a string prints it to standard error and
  // exits with 1, which is the text validate_python passes on.
  return fmt::format(
      "from importlib.util import find_spec\nfrom importlib.metadata import version\nmissing = [name for name in {} if "
      "find_spec(name) is None]\nif missing: raise SystemExit('missing backend packages: ' + ', '.join(missing))\n{}",
      list, version_check);
}

Status validate_python(const fs::path& python, const fs::path& folder, const std::vector<std::string>& extras) {
  Command command;
  command.program = python.string();
  command.cwd = folder;
  // Really imports the worker's modules, where has_packages only locates them, so a library that
  // is present but fails to load is caught. `-I` keeps the working folder off sys.path: tunewick
  // must be installed in the environment.
  command.args = {"-I", "-c", "import tunewick.engine, numpy, scipy, soundfile, transformers\n" + backend_check(extras)};
  isolate(command);
  auto done = capture(command);
  if (!done) return fail(std::move(done.error()));
  if (!done->status.success()) {
    const std::string err = text::lossy_utf8(done->err);
    return fail(fmt::format("Python environment verification failed: {}", text::trim(err)));
  }
  return {};
}

void managed_python(Command& command) { command.remove_env("UV_PYTHON_PREFERENCE"); }

const std::string& platform() {
  // Built on the first call and then fixed, so the folders derived from it cannot change while the
  // program runs. Without a detected GPU the result is the cuda form.
  static const std::string text = [] {
    hardware::Hardware hw = hardware::detect();
    const hardware::Gpu* gpu = hw.gpu();
    bool rocm = gpu && gpu->vendor == "amd";
    return fmt::format("linux-x86_64-{}-py{}", rocm ? "rocm" : "cuda", rocm ? "3.14" : "3.13");
  }();
  return text;
}

Result<std::vector<std::string>> extras(std::string_view os, std::string_view arch) {
  if (os == "linux" && arch == "x86_64") return std::vector<std::string>{"pytorch", "vllm"};
  if (os == "windows" && arch == "x86_64") return std::vector<std::string>{"vllm"};
  if (os == "macos" && arch == "aarch64") return std::vector<std::string>{"mlx"};
  return fail(
      "Automatic setup supports Apple silicon and Windows/Linux x64 with NVIDIA GPUs. For another backend, prepare its "
      "environment and set TUNEWICK_PYTHON.");
}

bool uses_audiocpp(const LaunchOptions& options, const json::Value& saved_launch) {
  if (options.given(LaunchOption::audiocpp)) return true;
  // A saved choice holds only while the command line is silent on the matter: with "audiocpp"
  // saved, passing just a language model back-end makes this false.
  if (!text_is(saved_launch, "model", "audiocpp")) return false;
  for (LaunchOption option : {LaunchOption::model, LaunchOption::commands, LaunchOption::orv_lm, LaunchOption::orv_dit,
                              LaunchOption::orv_vae, LaunchOption::backend, LaunchOption::lm_backend}) {
    if (options.given(option)) return false;
  }
  return true;
}

Launch Launch::resolve(const LaunchOptions& options, const json::Value& saved_launch) {
  if (uses_audiocpp(options, saved_launch)) return {Profile::audiocpp};

  const std::string model = model_name(ModelChoice::of(options), saved_launch);
  if (model == "yue2") return {Profile::yue2};
  if (model == "orvane-1.0") return {Profile::orv10};
  // Any other model name, known or not, gets the default environment.
  if (model != "orvane-1.5") return {Profile::brevix};

  if (options.is(LaunchOption::lm_backend, "vllm")) return {Profile::orv15_vllm};
  // A large card with vLLM already installed runs the 1.5 generation there,
  // unless the command line fixed how or where the models run.
  const bool fixed = (options.given(LaunchOption::backend) && !options.is(LaunchOption::backend, "mlx")) ||
                     options.given(LaunchOption::audio_device) || options.given(LaunchOption::lm_device) ||
                     options.given(LaunchOption::lm_backend) || options.given(LaunchOption::staged);
  // The cheap tests come first, because automatic_vllm() detects hardware and may start Python. An
  // unset TUNEWICK_AUTO_CONFIG differs from "0", so switching is on by default.
  const bool switch_to_vllm = !fixed && !text_is(saved_launch, "mode", "off") &&
                              env("TUNEWICK_AUTO_CONFIG") != std::optional<std::string>("0") && automatic_vllm();
  return {switch_to_vllm ? Profile::orv15_vllm : Profile::orv15};
}

bool Launch::automatic_vllm() {
  hardware::Hardware hw = hardware::detect();
  const hardware::Gpu* gpu = hw.gpu();
  if (!gpu || gpu->vendor != "nvidia") return false;
  // Free memory decides when it is known: a 24 GiB card with 2 GiB in use counts as 22 and is
  // turned down.
  std::uint64_t memory = gpu->free_bytes ? *gpu->free_bytes : gpu->total_bytes;
  if (memory < k24GiB) return false;
  Profile vllm = Profile::orv15_vllm;
  auto python = vllm.python();
  return python && vllm.has_packages(*python);
}

}  // namespace tunewick::runtime
