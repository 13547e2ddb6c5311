/*
 * Builds a snapshot of memory and graphics cards from /proc, nvidia-smi and sysfs. detect() asks
 * nvidia-smi first, parses its table and moves the card CUDA would number 0 to the front; only
 * when no NVIDIA card was parsed does it scan the DRM folders for AMD and then Moore Threads
 * cards. A simulated memory size is applied last, to the card that primary() picks from the
 * finished list. Sources that cannot be read leave values empty or zero, so callers get a snapshot
 * instead of an error.
 */
#include "shared/files.hpp"
#include "shared/hardware.hpp"
#include "shared/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>

#include "shared/command.hpp"
#include "shared/uuid.hpp"

namespace tunewick::hardware {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

using text::trim;

// An unsigned number in `radix` with one optional leading "+", nothing else;
// none on an empty text, a stray character or overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view s, int radix = 10) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (radix == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (radix == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    // Tests before multiplying, so the value never wraps. For 32 bits, after 429496729 a digit 5
    // passes, giving 4294967295, while a 6 is refused because (4294967295 - 6) / 10 is only
    // 429496728.
    if (value > (std::numeric_limits<T>::max() - static_cast<T>(digit)) / static_cast<T>(radix)) return std::nullopt;
    value = value * static_cast<T>(radix) + static_cast<T>(digit);
  }
  return value;
}

std::optional<std::uint64_t> times(std::uint64_t value, std::uint64_t factor) {
  // Dividing avoids the overflow being tested for, and the zero check avoids dividing by zero.
  // With a factor of 1048576, values from 2^44 upward give none.
  if (value != 0 && factor > std::numeric_limits<std::uint64_t>::max() / value) return std::nullopt;
  return value * factor;
}

std::optional<std::string> read_trimmed(const fs::path& path) {
  auto text = read_file_if_readable(path);
  if (!text) return std::nullopt;
  return std::string(trim(*text));
}

std::optional<std::uint64_t> read_number(const fs::path& path) {
  auto text = read_trimmed(path);
  if (!text) return std::nullopt;
  return parse_unsigned<std::uint64_t>(*text);
}


std::optional<std::uint64_t> memory_total(const fs::path& meminfo) {
  auto text = read_file_if_readable(meminfo);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // The value is in KiB: "MemTotal: 16384 kB" gives 16384 * 1024 = 16777216 bytes. The unit word
    // is not read.
    if (line.rfind("MemTotal:", 0) != 0) continue;
    std::istringstream words(line);
    std::string label, value;
    words >> label >> value;
    auto kib = parse_unsigned<std::uint64_t>(value);
    if (!kib) return std::nullopt;
    return times(*kib, 1024);
  }
  return std::nullopt;
}

// Fields are taken by position, so they must follow the column order of the queries in detect(). A
// row without a readable index or total is dropped, while a missing free size, driver or UUID only
// leaves that field empty.
std::vector<Gpu> parse_nvidia(const std::string& output) {
  std::vector<Gpu> gpus;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    for (;;) {
      auto comma = rest.find(',');
      fields.push_back(trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // Six fields come from the query with a UUID column, five from the retry without it.
    if (fields.size() != 6 && fields.size() != 5) continue;
    Gpu gpu;
    if (fields.size() == 6) {
      std::string_view id = fields[5];
      if (id.size() > 3 && id.substr(0, 4) == "GPU-") {
        // Parsing and formatting again gives one spelling, which order_nvidia() compares as text.
        // A UUID that does not parse stays empty and makes that function treat the whole list as
        // lacking UUIDs.
        if (auto bytes = uuid::parse(id.substr(4))) gpu.uuid = "GPU-" + uuid::format(*bytes);
      }
    }
    auto index = parse_unsigned<std::uint32_t>(fields[0]);
    if (!index) continue;
    gpu.index = *index;
    gpu.name = std::string(fields[1]);
    gpu.family = family(gpu.name);
    auto total = parse_unsigned<std::uint64_t>(fields[2]);
    if (!total) continue;
    // nvidia-smi prints MiB here: 24564 becomes 24564 * 1048576 = 25757220864 bytes.
    auto total_bytes = times(*total, kMiB);
    if (!total_bytes) continue;
    gpu.total_bytes = *total_bytes;
    if (auto free = parse_unsigned<std::uint64_t>(fields[3])) gpu.free_bytes = times(*free, kMiB);
    if (!fields[4].empty()) gpu.driver = std::string(fields[4]);
    gpu.vendor = "nvidia";
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

// Puts the card that CUDA will number 0 first. An entry that names no card, or
// more than one, leaves no card: CUDA would see none either.
void order_nvidia(std::vector<Gpu>& gpus) {
  const char* visible = std::getenv("CUDA_VISIBLE_DEVICES");
  bool all_uuids = std::all_of(gpus.begin(), gpus.end(), [](const Gpu& g) { return g.uuid.has_value(); });
  if (visible && text::valid_utf8(visible)) {
    std::string_view entry = visible;
    // Only the first entry matters, since it names CUDA's device 0: "1,0" looks for the card with
    // index 1.
    entry = trim(entry.substr(0, entry.find(',')));
    // A MIG entry names a slice of a card, which this list cannot match, so the order is left
    // alone.
    if (entry.substr(0, 4) == "MIG-") return;
    bool by_uuid = entry.substr(0, 4) == "GPU-";
    // When a card lacks a UUID, a UUID entry cannot be matched reliably, so the list keeps its
    // order instead of being emptied.
    if (by_uuid && !all_uuids) return;
    auto number = parse_unsigned<std::uint32_t>(entry);
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < gpus.size(); ++i) {
      // A number is compared with the index nvidia-smi printed, not with the list position,
      // because skipped rows can make them differ. A UUID may be shortened to a prefix, but needs
      // at least one character after "GPU-".
      bool match = (number && *number == gpus[i].index) ||
                   (by_uuid && entry.size() >= 5 && gpus[i].uuid && gpus[i].uuid->compare(0, entry.size(), entry) == 0 &&
                    gpus[i].uuid->size() >= entry.size());
      if (match) matches.push_back(i);
    }
    if (matches.size() != 1) {
      gpus.clear();
      return;
    }
    // Rotating moves the match to the front and keeps the others in order: a match at position 2
    // turns 0, 1, 2 into 2, 0, 1.
    std::rotate(gpus.begin(), gpus.begin() + static_cast<std::ptrdiff_t>(matches[0]),
                gpus.begin() + static_cast<std::ptrdiff_t>(matches[0]) + 1);
    return;
  }
  // Without a usable variable, the card with the most memory goes first. The strict comparison
  // below keeps the earlier card on a tie.
  if (!all_uuids || gpus.size() < 2) return;
  std::size_t largest = 0;
  for (std::size_t i = 1; i < gpus.size(); ++i) {
    if (gpus[i].total_bytes > gpus[largest].total_bytes) largest = i;
  }
  std::rotate(gpus.begin(), gpus.begin() + static_cast<std::ptrdiff_t>(largest),
              gpus.begin() + static_cast<std::ptrdiff_t>(largest) + 1);
}

// A positive finite decimal number of GiB, or none.
std::optional<double> simulated_gib() {
  const char* text = std::getenv("TUNEWICK_SIMULATE_VRAM_GIB");
  // strtod() skips leading white space by itself, so it has to be refused here.
  if (!text || !*text || is_space(*text)) return std::nullopt;
  std::string_view view = text;
  if (view.find_first_of("xX") != std::string_view::npos) return std::nullopt;  // no hexadecimal floats
  char* end = nullptr;
  double value = std::strtod(text, &end);
  // The whole text must be consumed, so "24GB" gives none instead of 24.
  if (end != text + view.size()) return std::nullopt;
  // strtod() also accepts "inf" and "nan", which are refused here.
  if (!std::isfinite(value) || !(value > 0)) return std::nullopt;
  return value;
}

}  // namespace

std::string_view family_name(Family family) {
  switch (family) {
    case Family::blackwell:
      return "blackwell";
    case Family::ada:
      return "ada";
    case Family::ampere:
      return "ampere";
    case Family::turing:
      return "turing";
    case Family::unknown:
      break;
  }
  return "unknown";
}

json::Value Gpu::to_json() const {
  json::Value v = json::Value::object();
  v.set("index", index);
  v.set("vendor", vendor);
  v.set("name", name);
  v.set("family", family_name(family));
  v.set("total_bytes", static_cast<unsigned long long>(total_bytes));
  // The key is written even when the size is unknown, with a default Value; the driver is handled
  // the same way.
  v.set("free_bytes", free_bytes ? json::Value(static_cast<unsigned long long>(*free_bytes)) : json::Value());
  v.set("driver", driver ? json::Value(*driver) : json::Value());
  return v;
}

std::optional<std::size_t> Hardware::primary() const {
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    const std::string& v = gpus[i].vendor;
    if (v == "amd" || v == "musa" || v == "nvidia" || v == "apple") return i;
  }
  if (!gpus.empty()) return 0;
  return std::nullopt;
}

const Gpu* Hardware::gpu() const {
  auto i = primary();
  // The pointer refers into the gpus vector, so it is valid only while that vector is neither
  // changed nor destroyed.
  return i ? &gpus[*i] : nullptr;
}

const Gpu* Hardware::musa() const {
  for (const Gpu& g : gpus) {
    if (g.vendor == "musa") return &g;
  }
  return nullptr;
}

json::Value Hardware::to_json() const {
  json::Value v = json::Value::object();
  v.set("os", os);
  v.set("arch", arch);
  v.set("ram_bytes", ram_bytes ? json::Value(static_cast<unsigned long long>(*ram_bytes)) : json::Value());
  v.set("unified_memory", unified_memory);
  json::Value list = json::Value::array();
  for (const Gpu& g : gpus) list.push_back(g.to_json());
  v.set("gpus", std::move(list));
  v.set("simulated", simulated);
  return v;
}

Family family(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Reads the digits after the first occurrence of the marker, skipping white space between. "RTX
  // A6000" has no digit there and gives none, as does a name without the marker.
  auto number_after = [&upper](std::string_view marker) -> std::optional<std::uint32_t> {
    auto at = upper.find(marker);
    if (at == std::string::npos) return std::nullopt;
    std::size_t i = at + marker.size();
    while (i < upper.size() && is_space(upper[i])) ++i;
    std::size_t start = i;
    while (i < upper.size() && upper[i] >= '0' && upper[i] <= '9') ++i;
    return parse_unsigned<std::uint32_t>(std::string_view(upper).substr(start, i - start));
  };
  // The number's thousands decide: "GeForce RTX 4090" gives 4090 and so ada. An RTX number outside
  // the ranges, such as 6000, ends as unknown without trying GTX.
  if (auto n = number_after("RTX")) {
    if (*n >= 5000 && *n <= 5999) return Family::blackwell;
    if (*n >= 4000 && *n <= 4999) return Family::ada;
    if (*n >= 3000 && *n <= 3999) return Family::ampere;
    if (*n >= 2000 && *n <= 2999) return Family::turing;
    return Family::unknown;
  }
  if (auto n = number_after("GTX")) {
    // Only the 1600s are recognised: "GTX 1660" is turing, "GTX 1080" falls through to unknown.
    if (*n >= 1600 && *n <= 1699) return Family::turing;
  }
  return Family::unknown;
}

std::optional<std::string> run(const std::vector<std::string>& arguments) { return run(arguments, Sources{}); }

std::optional<std::string> run(const std::vector<std::string>& arguments, const Sources& sources) {
  runtime::Command command;
  command.program = sources.nvidia_smi;
  command.args = arguments;
  runtime::host_environment(command);
  runtime::CaptureOptions options;
  options.keep_stderr = false;
  options.limit = sources.nvidia_smi_limit;
  auto done = runtime::capture(command, options);
  // Output from a run that failed is discarded, even if some of it was captured, so detect() never
  // parses a partial table.
  if (!done || !done->status.success()) return std::nullopt;
  return text::lossy_utf8(done->out);
}

// Reads sysfs only, so it needs no vendor tool. A folder that cannot be opened gives an empty
// list, and a failure while listing keeps the entries found so far.
std::vector<Gpu> drm_gpus_in(const fs::path& folder, std::string_view vendor_id) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return {};
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // Directory order is unspecified, so sorting makes indexes repeatable. The comparison is by
  // character: "card10" comes before "card2".
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });

  auto same_ignoring_case = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  };
  const bool amd = vendor_id == "0x1002";

  std::vector<Gpu> gpus;
  for (const fs::path& entry : entries) {
    std::string name = entry.filename().string();
    if (name.size() <= 4 || name.compare(0, 4, "card") != 0) continue;
    // Requiring only digits after "card" skips connector entries such as "card0-HDMI-A-1", which
    // would otherwise count a card again.
    if (!std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    fs::path device = entry / "device";
    auto vendor = read_trimmed(device / "vendor");
    if (!vendor || vendor->size() != 6 || !same_ignoring_case(*vendor, vendor_id)) continue;

    Gpu gpu;
    if (amd) {
      gpu.total_bytes = read_number(device / "mem_info_vram_total").value_or(0);
      auto used = read_number(device / "mem_info_vram_used");
      // Use above the total gives 0 free instead of wrapping around to a huge number. With an
      // unknown total, free stays empty.
      if (used && gpu.total_bytes != 0) gpu.free_bytes = *used > gpu.total_bytes ? 0 : gpu.total_bytes - *used;
    } else {
      std::optional<std::uint64_t> total;
      if (auto info = read_file_if_readable(device / "gpu-info")) {
        // The size is taken as the hexadecimal number after the last colon in the text, with or
        // without "0x". If that does not parse, the common memory file is tried.
        auto colon = info->rfind(':');
        if (colon != std::string::npos) {
          std::string_view rest = trim(std::string_view(*info).substr(colon + 1));
          while (rest.substr(0, 2) == "0x") rest.remove_prefix(2);
          total = parse_unsigned<std::uint64_t>(rest, 16);
        }
      }
      gpu.total_bytes = total ? *total : read_number(device / "mem_info_vram_total").value_or(0);
    }
    auto product = read_trimmed(device / "product_name");
    if (product && !product->empty()) {
      gpu.name = *product;
    } else if (amd) {
      gpu.name = "AMD GPU";
    } else {
      auto device_id = read_trimmed(device / "device");
      gpu.name = device_id && *device_id == "0x0400" ? "MTT S5000" : "Moore Threads GPU";
    }
    auto driver = read_trimmed(device / "driver" / "module" / "version");
    if (driver && !driver->empty()) gpu.driver = *driver;
    gpu.vendor = amd ? "amd" : "musa";
    gpu.family = Family::unknown;
    // Counts only this vendor's matches, so detect() numbers the cards again after joining two
    // lists.
    gpu.index = static_cast<std::uint32_t>(gpus.size());
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

Hardware detect() { return detect(Sources{}); }

Hardware detect(const Sources& sources) {
  Hardware hw;
  hw.ram_bytes = memory_total(sources.root / "proc" / "meminfo");

  auto output = run({"--query-gpu=index,name,memory.total,memory.free,driver_version,uuid", "--format=csv,noheader,nounits"},
                    sources);
  // An nvidia-smi that refuses the uuid column fails the whole query, so it is asked again without
  // it. The retry also runs when the first attempt failed for another reason, such as a missing
  // program.
  if (!output) {
    output = run({"--query-gpu=index,name,memory.total,memory.free,driver_version", "--format=csv,noheader,nounits"},
                 sources);
  }
  if (output) hw.gpus = parse_nvidia(*output);

  // The test is made before ordering. If order_nvidia() then empties the list because the variable
  // selects no single card, the DRM folders are not scanned in its place.
  if (!hw.gpus.empty()) {
    order_nvidia(hw.gpus);
  } else {
    fs::path drm = sources.root / "sys" / "class" / "drm";
    hw.gpus = drm_gpus_in(drm, "0x1002");
    auto musa = drm_gpus_in(drm, "0x1ed5");
    hw.gpus.insert(hw.gpus.end(), musa.begin(), musa.end());
    // Both lists start at 0, so the joined one is renumbered to make each index equal its
    // position.
    for (std::size_t i = 0; i < hw.gpus.size(); ++i) hw.gpus[i].index = static_cast<std::uint32_t>(i);
  }

  // Simulation only changes a detected card and never adds one. Name, family and driver remain
  // those of the real card.
  if (auto gib = simulated_gib(); gib && !hw.gpus.empty()) {
    Gpu& card = hw.gpus[*hw.primary()];
    // 1.5 GiB becomes 1.5 * 1073741824 = 1610612736 bytes, with any fraction of a byte dropped.
    double bytes = std::trunc(*gib * 1073741824.0);
    // As a double, the limit rounds to 2^64. Converting a value that large to 64 bits is
    // undefined, so it is capped first.
    card.total_bytes = bytes >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(bytes);
    // The measured free size belongs to the real memory and could exceed the simulated total, so
    // it is cleared.
    card.free_bytes = std::nullopt;
    hw.simulated = true;
  }
  return hw;
}

}  // namespace tunewick::hardware
