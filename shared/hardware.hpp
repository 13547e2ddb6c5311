// One snapshot of the machine: total memory and the graphics cards.
//
// Detection never fails: a source that cannot be read contributes nothing.
// Nothing is cached; every call looks again. The launch decision, the
// environment setup and the `hardware` command all start from this snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json.hpp"

namespace tunewick::hardware {

enum class Family { blackwell, ada, ampere, turing, unknown };

std::string_view family_name(Family family);

struct Gpu {
  std::uint32_t index = 0;  // NVIDIA: as nvidia-smi printed it; others: list position
  std::string vendor;       // "nvidia", "amd", "musa" ("apple" on other builds)
  std::string name;
  Family family = Family::unknown;
  std::uint64_t total_bytes = 0;  // 0 when unknown
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::string> driver;
  // NVIDIA only: "GPU-" and the card's UUID, lower-case hyphenated. Used to
  // order the list; never serialised.
  std::optional<std::string> uuid;

  json::Value to_json() const;
};

struct Hardware {
  std::string os = "linux";
  std::string arch = "x86_64";
  std::optional<std::uint64_t> ram_bytes;
  bool unified_memory = false;
  std::vector<Gpu> gpus;  // the preferred card first
  bool simulated = false;  // TUNEWICK_SIMULATE_VRAM_GIB replaced the primary card's memory

  // Position of the first card of a known vendor; 0 when the list holds only
  // others; none without cards.
  std::optional<std::size_t> primary() const;
  const Gpu* gpu() const;
  const Gpu* musa() const;

  json::Value to_json() const;
};

// Where a snapshot is read from. The defaults are the machine's own; tests
// point them at fixture trees and a stand-in nvidia-smi.
struct Sources {
  std::filesystem::path root = "/";  // holds proc/meminfo and sys/class/drm
  std::string nvidia_smi = "nvidia-smi";
  // An nvidia-smi still running after this long counts as a failed run.
  std::chrono::milliseconds nvidia_smi_limit{10'000};
};

Hardware detect();
Hardware detect(const Sources& sources);

// The architecture family named by a card's marketing name.
Family family(std::string_view name);

// Standard output of one nvidia-smi run, or none when it cannot start, runs
// past the limit or does not exit with 0.
std::optional<std::string> run(const std::vector<std::string>& arguments);
std::optional<std::string> run(const std::vector<std::string>& arguments, const Sources& sources);

// The cards of one PCI vendor ("0x1002" AMD, "0x1ed5" Moore Threads) listed
// under a DRM class folder such as /sys/class/drm.
std::vector<Gpu> drm_gpus_in(const std::filesystem::path& folder, std::string_view vendor_id);

}  // namespace tunewick::hardware
