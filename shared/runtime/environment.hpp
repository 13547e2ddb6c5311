// Managed Python environments: the runtime root and its tree, the environment
// kinds, which kind a launch needs, which interpreter serves a kind, and the
// checks that an interpreter has what its kind needs.
//
// The tree under the runtime root:
//   setup.lock                         one environment setup at a time
//   python/                            Python builds that uv downloads
//   tools/uv                           uv, when this program installed it
//   <digest>/                          install root of brevix (and mlx)
//   profiles/<platform>/<kind>/<digest>/   install root of every other kind
// and inside an install root R: project/ (the unpacked worker archive), venv/,
// ready (exactly the archive digest), and optionally active, naming a
// <uuid>/ sub-install with its own project/, venv/ and ready.
//
// Preparing an environment (Profile::prepare, ensure_profile, Launch::prepare)
// lives in prepare.hpp. Nothing here keeps state between calls except the
// platform string, computed once per process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/command.hpp"
#include "shared/json.hpp"
#include "shared/launch_options.hpp"
#include "shared/runtime/archive.hpp"

namespace tunewick::runtime {

struct SetupSources;  // prepare.hpp

// The worker package's version, which an interpreter beside the program must
// report for its tunewick package.
inline constexpr std::string_view kWorkerVersion = "0.3.2";

// The kind of managed environment a launch needs.
class Profile {
 public:
  enum Code { mlx, brevix, audiocpp, yue2, orv10, orv15, orv15_vllm };

  constexpr Profile(Code code) : code_(code) {}
  constexpr Code code() const { return code_; }
  friend constexpr bool operator==(Profile a, Profile b) { return a.code_ == b.code_; }

  // "mlx", "brevix", "audiocpp", "yue2", "orv10", "orv15", "orv15-vllm".
  std::string_view name() const;

  // The folder that holds this kind's install roots.
  std::filesystem::path base(const std::filesystem::path& root) const;

  // The extras whose modules has_packages looks for (none for brevix).
  std::vector<std::string> tested_extras() const;
  // The extras an install of this kind gets (brevix: the platform's).
  Result<std::vector<std::string>> installed_extras() const;

  // The interpreter of this kind's ready managed install; orv15 falls back to
  // a ready orv15-vllm install, which holds everything orv15 needs.
  std::optional<std::filesystem::path> managed() const;
  std::optional<std::filesystem::path> managed(std::string_view digest) const;

  // The interpreter for this kind, first that applies: TUNEWICK_PYTHON (used
  // unchanged) or the checkout's .venv; the managed one; inside a checkout the
  // activated environment's; an environment beside this program that holds
  // this worker version and the kind's packages.
  std::optional<std::filesystem::path> python() const;
  std::optional<std::filesystem::path> python(std::string_view digest) const;

  // Whether `python` can import this kind's extra modules (brevix: always).
  bool has_packages(const std::filesystem::path& python) const;
  bool has_packages(const std::filesystem::path& python, std::string_view digest) const;

  // python() finds an interpreter and it has the packages.
  bool available() const;

  // A command for this kind's interpreter ("python3" when none is found), its
  // environment cleaned; the managed interpreter also runs isolated ("-I" and
  // the Python variables of the shell removed). The caller adds the module
  // and its arguments.
  Command command() const;

  // The interpreter when it already has this kind's packages; an interpreter
  // the user chose that lacks them is an error; otherwise the managed
  // environment is prepared (prepare.hpp). Defined in prepare.cpp.
  Result<std::filesystem::path> prepare(bool quiet, const LineCallback& on_line) const;
  Result<std::filesystem::path> prepare(bool quiet, const LineCallback& on_line, const WorkerArchive& archive,
                                        const SetupSources& sources) const;

 private:
  Code code_;
};

// TUNEWICK_RUNTIME_DIR made absolute, else <data folder>/tunewick/runtime.
std::filesystem::path root();

// <venv>/bin/python.
std::filesystem::path interpreter(const std::filesystem::path& venv);

// <folder>/bin/python, else <folder>/python, when that is a file.
std::optional<std::filesystem::path> environment_python(const std::filesystem::path& folder);

// The interpreter of the ready install under `base` for the built-in archive
// (or the given digest): <base>/<digest>, or the sub-install its `active` file
// names, with venv/bin/python a file and `ready` holding exactly the digest.
std::optional<std::filesystem::path> ready_at(const std::filesystem::path& base);
std::optional<std::filesystem::path> ready_at(const std::filesystem::path& base, std::string_view digest);

// The working folder or its nearest ancestor holding tunewick/engine.py and
// pyproject.toml.
std::optional<std::filesystem::path> checkout_root();
std::optional<std::filesystem::path> checkout_venv_python();
// Only inside a checkout: the interpreter of VIRTUAL_ENV, else CONDA_PREFIX.
std::optional<std::filesystem::path> activated_checkout_python();
// TUNEWICK_PYTHON when set (unchanged), else the checkout's .venv interpreter.
std::optional<std::filesystem::path> external_python();

// The interpreter this program would use itself: the checkout's .venv
// interpreter, else the ready default environment's, else the checkout's
// activated one; none when there is none of them.
std::optional<std::filesystem::path> preferred_python();

// Equal path components, or equal after each folder is made canonical.
bool same_interpreter(const std::filesystem::path& a, const std::filesystem::path& b);

// The Python program that fails, naming them, when the modules of `extras`
// are missing.
std::string backend_check(const std::vector<std::string>& extras);

// Runs the environment's own import check in `folder`; "Python environment
// verification failed: <its standard error>" when it fails.
Status validate_python(const std::filesystem::path& python, const std::filesystem::path& folder,
                       const std::vector<std::string>& extras);

// Removes UV_PYTHON_PREFERENCE from a uv command's environment, so that uv
// uses the Python builds it manages.
void managed_python(Command& command);

// "<os>-<arch>-<cuda|rocm>-py<3.13|3.14>", computed once per process.
const std::string& platform();

// The extras of the default environment for a build's os and arch.
Result<std::vector<std::string>> extras(std::string_view os, std::string_view arch);

// Whether a launch runs the audio.cpp engine: --audiocpp, or a saved
// "audiocpp" model that no model or back-end option overrides.
// `saved_launch` is the settings' launch object, or null.
bool uses_audiocpp(const LaunchOptions& options, const json::Value& saved_launch);

// The resolved launch of one engine start.
struct Launch {
  Profile profile = Profile::brevix;

  static Launch resolve(const LaunchOptions& options, const json::Value& saved_launch);

  // A large NVIDIA card and a usable vLLM environment already installed.
  static bool automatic_vllm();

  // Prepares this launch's environment, always printing its notices.
  // Defined in prepare.cpp.
  Status prepare(const LineCallback& on_line) const;
};

}  // namespace tunewick::runtime
