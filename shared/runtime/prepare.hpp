// Making a managed Python environment ready.
//
// One setup at a time per runtime root, across every process of both programs:
// `setup.lock` at the root is held for the whole procedure, and a process that
// finds it taken polls every 200 ms (saying so once), then checks again what
// the other one built. A ready install is reused; a complete leftover one is
// validated and adopted; otherwise the worker archive is unpacked, uv builds
// the virtual environment with the kind's extras, the result is validated and
// its ready marker written. A ready install that lacks its kind's packages is
// never repaired in place: a new sub-install is made and `active` switched to
// it by a rename.
//
// Notices are whole lines on standard error, none when `quiet`; uv's own output
// lines go to the caller's line callback.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/command.hpp"
#include "shared/error.hpp"
#include "shared/runtime/archive.hpp"
#include "shared/runtime/environment.hpp"
#include "shared/runtime/uv.hpp"

namespace tunewick::runtime {

// The pinned ROCm build of vLLM for AMD GPUs.
inline constexpr std::string_view kRocmVllm = "vllm==0.34.0rc1.dev1108+gf8b29fab4.rocm100";

// Outside addresses the setup uses; the programs' settings may replace the
// defaults.
struct SetupSources {
  SetupSources();
  UvInstaller uv;
  std::string rocm_vllm_index;  // the vLLM project's wheel index of the ROCm build
};

// The interpreter of a ready environment of `profile`, preparing it when
// needed (see the file comment).
Result<std::filesystem::path> ensure_profile(Profile profile, bool quiet, const LineCallback& on_line);
// The same for another archive and other sources.
Result<std::filesystem::path> ensure_profile(Profile profile, bool quiet, const LineCallback& on_line,
                                             const WorkerArchive& archive, const SetupSources& sources = {});

// A C compiler that can compile a small C program (Triton needs one at run
// time on AMD GPUs).
Status require_c_compiler();

// The refusal for a Moore Threads card, or none without one.
std::optional<Error> refuse_musa(const std::optional<std::string>& card);
// The refusal of the CUDA setup for an AMD card on Windows; none on Linux.
std::optional<Error> refuse_cuda_for_amd(std::string_view os, std::string_view vendor);

// The arguments of `uv sync` for an install: Python version, AMD flag and the
// kind's extras (on AMD mapped to their ROCm forms, Torch and vLLM left out).
std::vector<std::string> sync_arguments(std::string_view python_version, bool amd,
                                        const std::vector<std::string>& extras);

// The `uv pip install` commands (arguments after the uv program) that put the
// ROCm build of vLLM into a venv: first the pinned package alone from the ROCm
// index, then its dependencies from the default index only.
std::vector<std::vector<std::string>> rocm_vllm_arguments(const std::filesystem::path& python,
                                                          std::string_view index);

}  // namespace tunewick::runtime
