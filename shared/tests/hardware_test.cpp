/*
 * Runs hardware detection against made-up machines: a temporary root with proc and sys files, and
 * a script standing in for nvidia-smi that is steered by environment variables. A machine is built
 * first, then adjusted with more files or variables, and then read by detect(). The tests pin the
 * order of the cards, which CUDA_VISIBLE_DEVICES can change, the readings that count as unknown,
 * and the simulated memory size. The family table at the end needs no machine, since it works on
 * names alone.
 */
#include "shared/hardware.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "shared/tests/runtime_support.hpp"

namespace tunewick::hardware {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t GiB = 1ull << 30;
const std::string kFakeSmi = std::string(FIXTURES_DIR) + "/fake_nvidia_smi.sh";

const char* kUuid0 = "GPU-5B8A7D4E-0C33-4C1A-9F2B-1D2E3F405060";  // as a driver might print it
const char* kUuid1 = "GPU-a1b2c3d4-e5f6-4711-8899-aabbccddeeff";

// A machine: fixture files under a root and what the fake nvidia-smi prints.
class Machine {
 public:
  explicit Machine(std::string smi_output = "") {
    write_file(dir_ / "proc/meminfo", "MemTotal:       16314560 kB\nMemFree:         1000 kB\n");
    if (!smi_output.empty()) {
      write_file(dir_ / "smi.txt", smi_output);
      env_.set("FAKE_NVIDIA_SMI_OUTPUT", (dir_ / "smi.txt").string());
    } else {
      env_.set("FAKE_NVIDIA_SMI_OUTPUT", std::nullopt);
    }
    env_.set("FAKE_NVIDIA_SMI_NO_UUID", std::nullopt);
    env_.set("FAKE_NVIDIA_SMI_SLEEP", std::nullopt);
    env_.set("FAKE_NVIDIA_SMI_LOG", (dir_ / "smi.log").string());
    // Cleared so that the settings of whoever runs the tests cannot change the result. Unset is
    // not the same as empty: with the two test cards, unset gives the order 1, 0 while an empty
    // value leaves no card.
    env_.set("CUDA_VISIBLE_DEVICES", std::nullopt);
    env_.set("TUNEWICK_SIMULATE_VRAM_GIB", std::nullopt);
  }
  // The entry name is used as given, so a test can also write a directory that must not count as a
  // card. Without a name no product_name is written, and detection falls back to "AMD GPU". Free
  // memory has no file of its own; it is total minus used.
  void amd_card(const std::string& entry, std::optional<std::string> name, std::uint64_t total, std::uint64_t used) {
    auto d = dir_ / "sys/class/drm" / entry / "device";
    write_file(d / "vendor", "0x1002\n");
    if (name) write_file(d / "product_name", *name + "\n");
    write_file(d / "mem_info_vram_total", std::to_string(total) + "\n");
    write_file(d / "mem_info_vram_used", std::to_string(used) + "\n");
    write_file(d / "driver/module/version", "6.7.0\n");
  }
  ScopedEnv& env() { return env_; }
  const fs::path& root() const { return dir_.path(); }
  std::string smi_log() const { return testing::read_file(dir_ / "smi.log"); }
  Hardware detect() const {
    Sources sources;
    sources.root = dir_.path();
    sources.nvidia_smi = kFakeSmi;
    sources.nvidia_smi_limit = std::chrono::milliseconds(2000);
    return hardware::detect(sources);
  }

 private:
  // Declared before env_, so env_ is destroyed first, while the files its variables point to still
  // exist.
  TempDir dir_;
  ScopedEnv env_;
};

// The smaller card is printed first, so keeping the printed order and sorting by size give
// different results. Memory is in MiB, total before free.
std::string two_cards() {
  return std::string("0, NVIDIA GeForce RTX 4060, 8188, 7900, 550.54, ") + kUuid0 + "\n" +
         "1, NVIDIA GeForce RTX 4090, 24564, 24000, 550.54, " + kUuid1 + "\n";
}

std::vector<std::uint32_t> indices(const Hardware& hw) {
  std::vector<std::uint32_t> out;
  for (const Gpu& g : hw.gpus) out.push_back(g.index);
  return out;
}

TEST(Detect, TheLargestCardComesFirstAndKeepsItsIndex) {
  Machine m(two_cards());
  Hardware hw = m.detect();
  ASSERT_EQ(hw.gpus.size(), 2u);
  EXPECT_EQ(hw.gpus[0].name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(hw.gpus[0].index, 1u);
  EXPECT_EQ(hw.gpus[0].total_bytes, 24564ull << 20);
  EXPECT_EQ(hw.gpus[0].free_bytes, std::optional<std::uint64_t>(24000ull << 20));
  EXPECT_EQ(hw.gpus[0].family, Family::ada);
  EXPECT_EQ(hw.gpus[1].index, 0u);
  // kUuid0 is printed with upper-case digits but reported in lower case after the GPU- prefix.
  // Entries of CUDA_VISIBLE_DEVICES are matched against this form.
  EXPECT_EQ(hw.gpus[1].uuid, std::optional<std::string>("GPU-5b8a7d4e-0c33-4c1a-9f2b-1d2e3f405060"));
  EXPECT_EQ(hw.ram_bytes, std::optional<std::uint64_t>(16314560ull * 1024));
  // The exact text fixes the key order and shows that the UUID stays out of the JSON. 24564 MiB
  // comes out as 24564 * 1048576 = 25757220864 bytes.
  EXPECT_EQ(hw.to_json().dump(),
            R"({"os":"linux","arch":"x86_64","ram_bytes":16706109440,"unified_memory":false,"gpus":[)"
            R"({"index":1,"vendor":"nvidia","name":"NVIDIA GeForce RTX 4090","family":"ada","total_bytes":25757220864,"free_bytes":25165824000,"driver":"550.54"},)"
            R"({"index":0,"vendor":"nvidia","name":"NVIDIA GeForce RTX 4060","family":"ada","total_bytes":8585740288,"free_bytes":8283750400,"driver":"550.54"}],)"
            R"("simulated":false})");
}

// The same two cards when nvidia-smi only answers the query without UUIDs.
TEST(Detect, WithoutTheUuidColumnNvidiaSmisOrderStays) {
  Machine m("0, NVIDIA GeForce RTX 4060, 8188, 7900, 550.54\n1, NVIDIA GeForce RTX 4090, 24564, 24000, 550.54\n");
  m.env().set("FAKE_NVIDIA_SMI_NO_UUID", "1");
  Hardware hw = m.detect();
  // Card 1 has three times the memory of card 0 and still comes second: the size order is not
  // applied when the UUIDs are unknown.
  EXPECT_EQ(indices(hw), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_FALSE(hw.gpus[0].uuid);
  // The query with UUIDs is tried first and repeated just once without them.
  EXPECT_EQ(m.smi_log(),
            "--query-gpu=index,name,memory.total,memory.free,driver_version,uuid --format=csv,noheader,nounits\n"
            "--query-gpu=index,name,memory.total,memory.free,driver_version --format=csv,noheader,nounits\n");
}

struct VisibleCase {
  std::string name;
  std::optional<std::string> visible;
  std::vector<std::uint32_t> order;
};

void PrintTo(const VisibleCase& c, std::ostream* os) { *os << c.name; }

class VisibleDevices : public ::testing::TestWithParam<VisibleCase> {};

TEST_P(VisibleDevices, ChooseTheFirstCard) {
  Machine m(two_cards());
  // In the rows that expect no card, this one shows that hiding the NVIDIA cards does not bring
  // the AMD card in.
  m.amd_card("card0", "Radeon RX 7900 XTX", 24 * GiB, 0);  // never looked at once NVIDIA cards were read
  m.env().set("CUDA_VISIBLE_DEVICES", GetParam().visible);
  EXPECT_EQ(indices(m.detect()), GetParam().order);
}

// The first entry picks the card that moves to the front, and the other card stays listed even if
// it is not named: " 0 " gives 0, 1. An index or UUID entry that picks no card empties the list.
// The upper-case prefix fails because it is compared with the lower-case UUID, and "GPU-" alone
// would fit both cards. A MIG entry neither sorts nor hides.
INSTANTIATE_TEST_SUITE_P(
    Entries, VisibleDevices,
    ::testing::Values(VisibleCase{"Unset", std::nullopt, {1, 0}},
                      VisibleCase{"IndexList", "1,0", {1, 0}},
                      VisibleCase{"IndexZeroBeatsSize", " 0 ", {0, 1}},
                      VisibleCase{"UnknownIndexLeavesNoCard", "7", {}},
                      VisibleCase{"EmptyEntryLeavesNoCard", "", {}},
                      VisibleCase{"NegativeLeavesNoCard", "-1", {}},
                      VisibleCase{"UuidPrefix", "GPU-5b8a7d4e", {0, 1}},
                      VisibleCase{"UpperCaseUuidPrefixMatchesNothing", "GPU-5B8A7D4E", {}},
                      VisibleCase{"TooShortUuidPrefix", "GPU-", {}},
                      VisibleCase{"MigKeepsNvidiaSmisOrder", "MIG-1234", {0, 1}}),
    [](const auto& info) { return info.param.name; });

TEST(Detect, AUuidEntryWithoutUuidsKeepsTheOrder) {
  Machine m("0, NVIDIA GeForce RTX 4060, 8188, 7900, 550.54\n1, NVIDIA GeForce RTX 4090, 24564, 24000, 550.54\n");
  m.env().set("FAKE_NVIDIA_SMI_NO_UUID", "1");
  m.env().set("CUDA_VISIBLE_DEVICES", "GPU-a1b2c3d4");
  // The prefix belongs to card 1, but there is no UUID to compare it with. The list then stays as
  // printed, unlike a prefix that is compared and matches nothing, which empties it.
  EXPECT_EQ(indices(m.detect()), (std::vector<std::uint32_t>{0, 1}));
}

TEST(Detect, NvidiaSmiLinesThatDoNotReadAreSkipped) {
  Machine m(std::string("0, Card A, [N/A], 100, 1.0, ") + kUuid0 +
            "\n"                                  // no total memory
            "x, Card B, 100, 100, 1.0\n"          // no index
            "2, Card C, 100\n"                    // too few columns
            "+3, Card D, 2048, [N/A], \n");       // kept: unknown free memory, no driver
  Hardware hw = m.detect();
  ASSERT_EQ(hw.gpus.size(), 1u);
  // The one line that is kept reports the index it printed, not its place in the list.
  EXPECT_EQ(hw.gpus[0].index, 3u);
  EXPECT_EQ(hw.gpus[0].total_bytes, 2048ull << 20);
  EXPECT_FALSE(hw.gpus[0].free_bytes);
  EXPECT_FALSE(hw.gpus[0].driver);
}

TEST(Detect, AHangingNvidiaSmiCountsAsNone) {
  Machine m(two_cards());
  m.env().set("FAKE_NVIDIA_SMI_SLEEP", "20");
  // Filled in by hand because Machine::detect() fixes the limit at 2000 ms.
  Sources sources;
  sources.root = m.root();
  sources.nvidia_smi = kFakeSmi;
  sources.nvidia_smi_limit = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  Hardware hw = detect(sources);
  EXPECT_TRUE(hw.gpus.empty());
  // The bound is far above the 300 ms limit, so a busy computer does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

struct SimulationCase {
  std::string name;
  std::string value;
  bool applied;
};

void PrintTo(const SimulationCase& c, std::ostream* os) { *os << c.name; }

class Simulation : public ::testing::TestWithParam<SimulationCase> {};

TEST_P(Simulation, ReplacesThePrimaryCardsMemory) {
  Machine m("0, NVIDIA GeForce RTX 4090, 24564, 24000, 550.54\n");
  m.env().set("TUNEWICK_SIMULATE_VRAM_GIB", GetParam().value);
  Hardware hw = m.detect();
  ASSERT_EQ(hw.gpus.size(), 1u);
  EXPECT_EQ(hw.simulated, GetParam().applied);
  if (GetParam().applied) {
    // 6 * 2^30 = 6442450944 bytes. Free memory becomes unknown, since the measured 24000 MiB would
    // exceed the simulated total.
    EXPECT_EQ(hw.gpus[0].total_bytes, 6442450944ull);
    EXPECT_FALSE(hw.gpus[0].free_bytes);
  } else {
    EXPECT_EQ(hw.gpus[0].total_bytes, 24564ull << 20);
    EXPECT_TRUE(hw.gpus[0].free_bytes);
  }
}

// A value counts only if it is a positive, finite decimal number. strtod would also read "inf",
// "nan" and "0x6", so plain parsing is not enough to turn these rows down.
INSTANTIATE_TEST_SUITE_P(Values, Simulation,
                         ::testing::Values(SimulationCase{"Six", "6", true}, SimulationCase{"SixPointZero", "6.0", true},
                                           SimulationCase{"Zero", "0", false}, SimulationCase{"Negative", "-6", false},
                                           SimulationCase{"Infinity", "inf", false}, SimulationCase{"NotANumber", "nan", false},
                                           SimulationCase{"Word", "six", false}, SimulationCase{"Hexadecimal", "0x6", false}),
                         [](const auto& info) { return info.param.name; });

TEST(Detect, SimulationWithoutCardsChangesNothing) {
  Machine m;
  m.env().set("TUNEWICK_SIMULATE_VRAM_GIB", "6");
  Hardware hw = m.detect();
  EXPECT_TRUE(hw.gpus.empty());
  EXPECT_FALSE(hw.simulated);
  EXPECT_FALSE(hw.primary());
}

TEST(Detect, WithoutNvidiaTheDrmCardsAreRead) {
  Machine m;
  m.amd_card("card2", "Radeon RX 7600", 8 * GiB, 9 * GiB);   // used beyond total
  m.amd_card("card10", std::nullopt, 16 * GiB, 4 * GiB);     // sorts before card2
  m.amd_card("card0-HDMI-A-1", "not a card", 1, 0);
  write_file(m.root() / "sys/class/drm/card1/device/vendor", "0x10de\n");  // another vendor
  auto mt = m.root() / "sys/class/drm/card3/device";
  write_file(mt / "vendor", "0x1ED5\n");
  // Both 0x prefixes have to be passed over before C00000000 is read as hexadecimal, which is 48
  // GiB.
  write_file(mt / "gpu-info", "Name: MTT\nVRAM: 0x0xC00000000 \n");
  write_file(mt / "device", "0x0400\n");
  Hardware hw = m.detect();
  // The cards follow their entry names sorted as text: card10, card2, card3. Size plays no part
  // here, as the 48 GiB card comes last, and the indices are places in this list, not the numbers
  // in the entry names.
  ASSERT_EQ(hw.gpus.size(), 3u);
  EXPECT_EQ(hw.gpus[0].name, "AMD GPU");
  EXPECT_EQ(hw.gpus[0].vendor, "amd");
  EXPECT_EQ(hw.gpus[0].family, Family::unknown);
  EXPECT_EQ(hw.gpus[0].free_bytes, std::optional<std::uint64_t>(12 * GiB));
  EXPECT_EQ(hw.gpus[0].driver, std::optional<std::string>("6.7.0"));
  EXPECT_EQ(hw.gpus[1].name, "Radeon RX 7600");
  // 8 GiB total less 9 GiB used is held at 0, where unsigned subtraction would wrap to a huge
  // number.
  EXPECT_EQ(hw.gpus[1].free_bytes, std::optional<std::uint64_t>(0));
  EXPECT_EQ(hw.gpus[2].vendor, "musa");
  EXPECT_EQ(hw.gpus[2].name, "MTT S5000");
  EXPECT_EQ(hw.gpus[2].total_bytes, 0xC00000000ull);
  EXPECT_FALSE(hw.gpus[2].free_bytes);
  EXPECT_EQ(indices(hw), (std::vector<std::uint32_t>{0, 1, 2}));
  ASSERT_TRUE(hw.musa());
  EXPECT_EQ(hw.musa()->name, "MTT S5000");
}

TEST(Detect, MooreThreadsMemoryFallsBackToTheDecimalFile) {
  Machine m;
  auto mt = m.root() / "sys/class/drm/card0/device";
  write_file(mt / "vendor", "0x1ed5");
  write_file(mt / "gpu-info", "VRAM: 0xZZ\n");
  write_file(mt / "mem_info_vram_total", "4096\n");
  Hardware hw = m.detect();
  ASSERT_EQ(hw.gpus.size(), 1u);
  // "0xZZ" is not a number, so the other file decides. Its value is already in bytes and is taken
  // unscaled.
  EXPECT_EQ(hw.gpus[0].total_bytes, 4096u);
  EXPECT_EQ(hw.gpus[0].name, "Moore Threads GPU");
}

TEST(Detect, MemoryThatDoesNotReadIsUnknown) {
  Machine m;
  write_file(m.root() / "proc/meminfo", "MemFree: 1 kB\nMemTotal:  lots kB\n");
  EXPECT_FALSE(m.detect().ram_bytes);
  // The same machine is read again after each change, so detect() must not keep an earlier answer.
  // 2048 kB becomes 2097152 bytes.
  write_file(m.root() / "proc/meminfo", "MemTotal: +2048 kB\n");
  EXPECT_EQ(m.detect().ram_bytes, std::optional<std::uint64_t>(2048 * 1024));
  std::filesystem::remove(m.root() / "proc/meminfo");
  EXPECT_FALSE(m.detect().ram_bytes);
}

struct FamilyCase {
  std::string name;
  Family family;
};

void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }

class Families : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(Families, FromTheMarketingName) { EXPECT_EQ(family(GetParam().name), GetParam().family); }

// Case does not matter, and the number may follow RTX without a space. The letter in "A6000" keeps
// it from counting as a number. Once RTX has a number, that number decides: "RTX 6000 with GTX
// 1650 inside" stays unknown, while "RTX PRO GTX 1650" has none after RTX and so goes by the GTX
// part. Tests are named by position because GoogleTest names cannot contain spaces.
INSTANTIATE_TEST_SUITE_P(Names, Families,
                         ::testing::Values(FamilyCase{"NVIDIA GeForce RTX 4090", Family::ada},
                                           FamilyCase{"NVIDIA GeForce RTX 5090", Family::blackwell},
                                           FamilyCase{"nvidia geforce rtx3060 laptop", Family::ampere},
                                           FamilyCase{"Quadro RTX 2000", Family::turing},
                                           FamilyCase{"NVIDIA GeForce GTX 1660 SUPER", Family::turing},
                                           FamilyCase{"NVIDIA GeForce GTX 1080", Family::unknown},
                                           FamilyCase{"NVIDIA RTX A6000", Family::unknown},
                                           FamilyCase{"RTX 6000 with GTX 1650 inside", Family::unknown},
                                           FamilyCase{"RTX PRO GTX 1650", Family::turing},
                                           FamilyCase{"Tesla V100", Family::unknown}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
}  // namespace tunewick::hardware
