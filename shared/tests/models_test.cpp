// Inspection of small model trees on disk, with stand-in interpreters for
// the add-on environments.
#include "shared/catalogue/models.hpp"

#include <gtest/gtest.h>

#include "shared/tests/runtime_support.hpp"

namespace tunewick::models {
namespace {

using plan::Precision;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// One small file per entry, laid out as the real catalogue lays its folders.
constexpr const char* kCatalogue = R"([
  {"id": "yue2", "repository": "o/yue2", "revision": "r", "directory": "yue2",
   "files": [{"path": "model.safetensors", "size": 3, "git_oid": "g"}]},
  {"id": "yue2", "repository": "o/yue2-vae", "revision": "r", "directory": "yue2/vae",
   "files": [{"path": "config.json", "size": 2, "git_oid": "g"}]},
  {"id": "sheetsage2", "repository": "o/ss", "revision": "r", "directory": "sheetsage2/SheetSage2",
   "files": [{"path": "infer.py", "size": 4, "git_oid": "g"}]},
  {"id": "sheetsage2", "repository": "o/mert", "revision": "r", "directory": "sheetsage2/MERT-v2-FullSong",
   "files": [{"path": "model.safetensors", "size": 3, "git_oid": "g"}]},
  {"id": "4B", "repository": "o/lm4", "revision": "r", "directory": "orv15/orvane-5Hz-lm-4B",
   "files": [{"path": "config.json", "size": 2, "git_oid": "g"}]},
  {"id": "0.6B", "repository": "o/lm06", "revision": "r", "directory": "orv15/orvane-5Hz-lm-0.6B",
   "files": [{"path": "config.json", "size": 2, "git_oid": "g"}]},
  {"id": "shared", "repository": "o/main", "revision": "r", "directory": "orv15",
   "files": [{"path": "Qwen3-Embedding-0.6B/config.json", "size": 2, "git_oid": "g"}]},
  {"id": "velkvae", "repository": "o/velk", "revision": "r", "directory": "orv15/velkvae",
   "files": [{"path": "config.json", "size": 2, "git_oid": "g"}]},
  {"id": "official-vae", "repository": "o/main", "revision": "r", "directory": "orv15",
   "files": [{"path": "vae/config.json", "size": 2, "git_oid": "g"}]},
  {"id": "turbo", "repository": "o/main", "revision": "r", "directory": "orv15",
   "files": [{"path": "orvane-v15-turbo/config.json", "size": 2, "git_oid": "g"}]},
  {"id": "sft", "repository": "o/sft", "revision": "r", "directory": "orv15/orvane-v15-sft",
   "files": [{"path": "config.json", "size": 2, "git_oid": "g"}]},
  {"id": "xl-turbo", "repository": "o/xlt", "revision": "r", "directory": "orv15/orvane-v15-xl-turbo",
   "files": [{"path": "config.json", "size": 2, "git_oid": "g"}]},
  {"id": "xl-sft", "repository": "o/xls", "revision": "r", "directory": "orv15/orvane-v15-xl-sft-diffusers",
   "files": [{"path": "model_index.json", "size": 2, "git_oid": "g"}]},
  {"id": "orv10", "repository": "o/orv10", "revision": "r", "directory": "orv10",
   "files": [{"path": "orvane_transformer/config.json", "size": 2, "git_oid": "g"}]}
])";

// Parsed on the first call and kept in a static, so the tests share one list and the reference
// stays valid while they run.
const std::vector<addons::Component>& catalogue() {
  static const auto parsed = addons::parse_catalogue(kCatalogue);
  return parsed.value();
}

// What TUNEWICK_PYTHON points at: no file at all, a script that exits with 1 whatever it is asked,
// or one that exits with 0.
enum class Environments { absent, lacking, ready };

// One models folder and the inspection it must give. The defaults stand for an existing folder, an
// interpreter without the packages and no saved width, so a case names only what differs.
struct TreeCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // path under the models folder, content
  // With no precision asked "loads" stays null even where one is installed, as NothingAsked shows
  // with its lm-int8 folder.
  std::optional<Precision> asked;
  std::string changes;  // the inspection's keys that differ from an empty folder's
  // The files alone decide "weights"; the add-on keys at the top level also need the packages.
  // Orv15Ready and Orv15WithoutItsPackages hold the same files, and just the first fills the
  // top-level "orv15".
  Environments environments = Environments::lacking;
  std::string settings = "{}";
  // Set to false only in a case without files, since writing one would make the folder after all.
  bool create_folder = true;
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

class Trees : public ::testing::TestWithParam<TreeCase> {};

// Compares the whole inspection as one JSON text. The expected text starts as that of an empty
// folder and takes the case's changes on top, so a key that changes without being named in the
// case fails too.
TEST_P(Trees, Inspect) {
  const TreeCase& c = GetParam();
  TempDir dir;
  // The interpreter and the settings lie beside this folder, not in it, so it holds nothing but
  // the case's files.
  const auto models = dir / "models";
  if (c.create_folder) std::filesystem::create_directories(models);
  for (const auto& [path, content] : c.files) {
    // A trailing slash makes a directory: "lm/config.json/" puts one where the config file would
    // be. Paths must not be empty, as back() reads the last character.
    if (path.back() == '/') {
      std::filesystem::create_directories(models / path);
    } else {
      write_file(models / path, content);
    }
  }
  // An interpreter for every add-on kind: one that has the packages, one that
  // lacks them, or none at all.
  const auto python = dir / "python";
  if (c.environments != Environments::absent) {
    write_file(python, c.environments == Environments::ready ? "#!/bin/sh\nexit 0\n" : "#!/bin/sh\nexit 1\n", true);
  }
  // Lies where XDG_CONFIG_HOME below leads, so the settings of whoever runs the tests play no
  // part.
  write_file(dir / "config/tunewick/settings.json", c.settings);
  ScopedEnv env{{"TUNEWICK_PYTHON", python.string()}, {"XDG_CONFIG_HOME", (dir / "config").string()}};

  // The keys stand in the order to_json() writes them, because texts are compared; set() on a key
  // already here keeps its place.
  auto expected = json::parse(R"({"path": "", "weights": {"orv10": false, "yue2": false, "sheetsage2": false, "orv15": []},
    "exists": true, "precisions": [], "mlx": [], "mlx_bits": null, "orv10": false, "yue2": false, "sheetsage2": false,
    "orv15": [], "dit": false, "decoder": false, "drafter": false, "complete": false, "loads": null, "note": null})");
  ASSERT_TRUE(expected);
  expected->set("path", models.string());
  auto changes = json::parse(c.changes);
  ASSERT_TRUE(changes) << c.changes;
  // A change replaces the whole value of a top-level key and is not merged into it, so a case that
  // touches "weights" has to spell out all four of its members.
  for (const auto& [key, value] : *changes->as_object()) expected->set(key, value);

  EXPECT_EQ(inspect(models, c.asked, catalogue()).to_json().dump(), expected->dump());
}

using Files = std::vector<std::pair<std::string, std::string>>;

// Each "{}" is 2 bytes, the size the catalogue gives for these files. They cover the 4B language
// model, the shared embedding model, the official VAE and two DiTs, but nothing of velkvae or
// 0.6B.
const Files kOrv15Turbo = {{"orv15/orvane-5Hz-lm-4B/config.json", "{}"},
                           {"orv15/Qwen3-Embedding-0.6B/config.json", "{}"},
                           {"orv15/vae/config.json", "{}"},
                           {"orv15/orvane-v15-turbo/config.json", "{}"},
                           {"orv15/orvane-v15-sft/config.json", "{}"}};

// Each entry is a language model, a DiT and a VAE. One model, two DiTs and one VAE give 1 x 2 x 1
// = 2 entries, and their order counts because texts are compared.
const std::string kTwoCombinations = R"([["4B", "turbo", "official"], ["4B", "sft", "official"]])";

// Int4Only asks for bf16 but has only lm-int4, so "loads" is int4 and a note says why; in the next
// case the asked fp8 is there and no note appears. Orv15FileOfTheWrongSize writes "{ }", 3 bytes
// where the catalogue says 2, so the official VAE does not count and just the velkvae combination
// is left. HalfOfYue2 has one of the two yue2 entries, which is not enough. A saved width of 16
// wins over the 4-bit folder, but "16" as text is ignored.
INSTANTIATE_TEST_SUITE_P(
    Folders, Trees,
    ::testing::Values(
        TreeCase{"Empty", {}, Precision::bf16, "{}"},
        TreeCase{"Missing", {}, Precision::bf16, R"({"exists": false})", Environments::lacking, "{}", false},
        TreeCase{"Int4Only",
                 {{"lm-int4/config.json", "{}"}, {"dit/config.json", "{}"}, {"decoder/config.json", "{}"}},
                 Precision::bf16,
                 R"({"precisions": ["int4"], "dit": true, "decoder": true, "complete": true, "loads": "int4",
                     "note": "bf16 is not installed (lm is missing); loading int4 instead."})"},
        TreeCase{"OwnPrecisionHasNoNote",
                 {{"lm/config.json", "{}"}, {"lm-fp8/config.json", "{}"}, {"lm-mxfp8/config.json", "{}"}},
                 Precision::fp8,
                 R"({"precisions": ["bf16", "fp8", "mxfp8"], "mlx_bits": 4, "loads": "fp8"})"},
        TreeCase{"NothingAsked", {{"lm-int8/config.json", "{}"}}, std::nullopt, R"({"precisions": ["int8"]})"},
        TreeCase{"MlxInt8Only",
                 {{"lm-mlx-8bit/config.json", "{}"}, {"dit/config.json", "{}"}, {"decoder/config.json", "{}"},
                  {"drafter/config.json", "{}"}},
                 Precision::int8,
                 R"({"mlx": ["int8"], "mlx_bits": 8, "dit": true, "decoder": true, "drafter": true, "complete": true})"},
        TreeCase{"SavedWidthComesFirst",
                 {{"lm/config.json", "{}"}, {"lm-mlx-4bit/config.json", "{}"}},
                 std::nullopt,
                 R"({"precisions": ["bf16"], "mlx": ["int4"], "mlx_bits": 16})",
                 Environments::lacking,
                 R"({"mlx_bits": 16})"},
        TreeCase{"UnusableSavedWidthIsIgnored",
                 {{"lm-mlx-8bit/config.json", "{}"}},
                 std::nullopt,
                 R"({"mlx": ["int8"], "mlx_bits": 8})",
                 Environments::lacking,
                 R"({"mlx_bits": "16"})"},
        TreeCase{"ConfigDirectoryDoesNotCount",
                 {{"lm/config.json/", ""}, {"dit/config.json/", ""}, {"decoder/config.json", "{}"}},
                 Precision::bf16,
                 R"({"decoder": true})"},
        TreeCase{"Orv15WithoutItsPackages", kOrv15Turbo, std::nullopt, R"({"weights": {"orv10": false, "yue2": false,
                   "sheetsage2": false, "orv15": )" + kTwoCombinations + "}}"},
        TreeCase{"Orv15Ready", kOrv15Turbo, std::nullopt,
                 R"({"weights": {"orv10": false, "yue2": false, "sheetsage2": false, "orv15": )" + kTwoCombinations +
                     R"(}, "orv15": )" + kTwoCombinations + "}",
                 Environments::ready},
        TreeCase{"Orv15WithoutAnInterpreter", kOrv15Turbo, std::nullopt, R"({"weights": {"orv10": false, "yue2": false,
                   "sheetsage2": false, "orv15": )" + kTwoCombinations + "}}",
                 Environments::absent},
        TreeCase{"Orv15FileOfTheWrongSize",
                 {{"orv15/orvane-5Hz-lm-0.6B/config.json", "{}"},
                  {"orv15/Qwen3-Embedding-0.6B/config.json", "{}"},
                  {"orv15/velkvae/config.json", "{}"},
                  {"orv15/vae/config.json", "{ }"},
                  {"orv15/orvane-v15-xl-sft-diffusers/model_index.json", "{}"}},
                 std::nullopt,
                 R"({"weights": {"orv10": false, "yue2": false, "sheetsage2": false,
                     "orv15": [["0.6B", "xl-sft", "velkvae"]]}, "orv15": [["0.6B", "xl-sft", "velkvae"]]})",
                 Environments::ready},
        TreeCase{"AddOnFamilies",
                 {{"yue2/model.safetensors", "abc"},
                  {"yue2/vae/config.json", "{}"},
                  {"orv10/orvane_transformer/config.json", "{}"},
                  {"sheetsage2/SheetSage2/infer.py", "pass"},
                  {"sheetsage2/MERT-v2-FullSong/model.safetensors", "abc"},
                  {"sheetsage2/ready", ""},
                  {"sheetsage2/.venv/bin/python", ""}},
                 std::nullopt,
                 R"({"weights": {"orv10": true, "yue2": true, "sheetsage2": true, "orv15": []}, "orv10": true,
                     "yue2": true, "sheetsage2": true})",
                 Environments::ready},
        TreeCase{"AddOnFilesWithoutEnvironments",
                 {{"yue2/model.safetensors", "abc"},
                  {"yue2/vae/config.json", "{}"},
                  {"orv10/orvane_transformer/config.json", "{}"},
                  {"sheetsage2/SheetSage2/infer.py", "pass"},
                  {"sheetsage2/MERT-v2-FullSong/model.safetensors", "abc"}},
                 std::nullopt,
                 R"({"weights": {"orv10": true, "yue2": true, "sheetsage2": true, "orv15": []}})"},
        TreeCase{"HalfOfYue2",
                 {{"yue2/model.safetensors", "abc"}},
                 std::nullopt,
                 "{}",
                 Environments::ready}),
    [](const auto& info) { return info.param.name; });

// The folder is never created; its path is shown all the same. FF cannot occur in UTF-8, so it is
// shown as the replacement character, bytes EF BF BD.
TEST(Inspection, NonUtf8PathIsShownReplaced) {
  TempDir dir;
  ScopedEnv env{{"XDG_CONFIG_HOME", (dir / "config").string()}, {"TUNEWICK_PYTHON", (dir / "none").string()}};
  // The literal is split because a hex escape takes in the hex digits that follow it, and the e of
  // "els" is one.
  auto shown = inspect(dir / "mod\xFF" "els", std::nullopt, catalogue()).to_json();
  EXPECT_EQ(*shown["path"].as_string(), (dir / "mod\xEF\xBF\xBD" "els").string());
}

// The files add up from step to step, so the order matters. With just the 8-bit folder 16 falls
// back to 8; once the 4-bit folder is there, no asked width gives 4; only when lm is added does 16
// give 16.
TEST(MlxWidth, TriesTheAskedWidthThenFourThenEight) {
  TempDir dir;
  EXPECT_EQ(mlx_width(dir.path(), 16), std::nullopt);
  write_file(dir / "lm-mlx-8bit/config.json", "{}");
  EXPECT_EQ(mlx_width(dir.path(), 16), 8u);
  write_file(dir / "lm-mlx-4bit/config.json", "{}");
  EXPECT_EQ(mlx_width(dir.path(), std::nullopt), 4u);
  EXPECT_EQ(mlx_width(dir.path(), 8), 8u);
  write_file(dir / "lm/config.json", "{}");
  EXPECT_EQ(mlx_width(dir.path(), 16), 16u);
}

// The width each function reports for one models folder; "-" is none.
struct WidthCase {
  std::string name;
  std::vector<std::string> present;  // language-model folders holding config.json
  std::string widths;                // mlx_width of 16, 8, 4, 12, none
  std::string launched;              // brevix_mlx_width of 16, 8, 4, 12, none (not named)
};

void PrintTo(const WidthCase& c, std::ostream* os) { *os << c.name; }

class Widths : public ::testing::TestWithParam<WidthCase> {};

std::string shown(std::optional<unsigned> width) { return width ? std::to_string(*width) : "-"; }

TEST_P(Widths, FollowTheFoldersOnDisk) {
  const WidthCase& c = GetParam();
  TempDir dir;
  for (const std::string& folder : c.present) write_file(dir / folder / "config.json", "{}");
  std::string widths, launched;
  // The strings in WidthCase list their answers in this order, so the two have to change together.
  for (std::optional<unsigned> asked : {std::optional<unsigned>(16), std::optional<unsigned>(8),
                                        std::optional<unsigned>(4), std::optional<unsigned>(12),
                                        std::optional<unsigned>()}) {
    widths += (widths.empty() ? "" : " ") + shown(mlx_width(dir.path(), asked));
    launched += (launched.empty() ? "" : " ") + shown(brevix_mlx_width(dir.path(), asked, false));
  }
  EXPECT_EQ(widths, c.widths);
  EXPECT_EQ(launched, c.launched);
}

// With lm alone each of 16, 8 and 4 is served, and 12, which is no width, ends at 4 just as no
// width does. With both other folders 16 gives 4, since lm is missing and 4 is tried before 8. In
// an empty folder mlx_width finds nothing, while brevix_mlx_width hands back 16, 8 or 4 as asked
// and nothing for 12. In the last case config.json lies one folder too deep to count.
INSTANTIATE_TEST_SUITE_P(
    Folders, Widths,
    ::testing::Values(WidthCase{"OnlyLm", {"lm"}, "16 8 4 4 4", "16 8 4 4 4"},
                      WidthCase{"OnlyEightBit", {"lm-mlx-8bit"}, "8 8 8 8 8", "8 8 8 8 8"},
                      WidthCase{"OnlyFourBit", {"lm-mlx-4bit"}, "4 4 4 4 4", "4 4 4 4 4"},
                      WidthCase{"FourAndEight", {"lm-mlx-4bit", "lm-mlx-8bit"}, "4 8 4 4 4", "4 8 4 4 4"},
                      WidthCase{"Empty", {}, "- - - - -", "16 8 4 - -"},
                      WidthCase{"FourBitFolderWithoutItsConfig", {"lm-mlx-4bit/sub"}, "- - - - -", "16 8 4 - -"}),
    [](const auto& info) { return info.param.name; });

TEST(Widths, ANamedFolderIsNotLookedAt) {
  TempDir dir;
  write_file(dir / "lm-mlx-8bit/config.json", "{}");
  // Only 8 bits are on disk, yet 16 comes back, because true says that the folder was named. With
  // false the same tree gives 8, as in OnlyEightBit. Even for a named folder 12 is not taken as a
  // width.
  EXPECT_EQ(brevix_mlx_width(dir.path(), 16, true), 16u);
  EXPECT_EQ(brevix_mlx_width(dir.path(), 12, true), std::nullopt);
  EXPECT_EQ(brevix_mlx_width(dir.path(), std::nullopt, true), std::nullopt);
}

struct SavedCase {
  std::string name;
  std::string settings;
  std::optional<unsigned> expected;
};

void PrintTo(const SavedCase& c, std::ostream* os) { *os << c.name; }

class SavedWidths : public ::testing::TestWithParam<SavedCase> {};

TEST_P(SavedWidths, OnlyAWidthCounts) {
  auto settings = json::parse(GetParam().settings);
  ASSERT_TRUE(settings);
  EXPECT_EQ(saved_mlx_width(*settings), GetParam().expected);
}

// Nothing is converted to make a width: "8" in quotes stays text, 8.5 is not rounded and -8 does
// not lose its sign. 300 is also more than a byte can hold. An unusable value counts as none
// saved, so the inspection goes on to the folders.
INSTANTIATE_TEST_SUITE_P(Settings, SavedWidths,
                         ::testing::Values(SavedCase{"Eight", R"({"mlx_bits": 8})", 8u},
                                           SavedCase{"Sixteen", R"({"mlx_bits": 16})", 16u},
                                           SavedCase{"Text", R"({"mlx_bits": "8"})", std::nullopt},
                                           SavedCase{"TooLarge", R"({"mlx_bits": 300})", std::nullopt},
                                           SavedCase{"NoWidth", R"({"mlx_bits": 12})", std::nullopt},
                                           SavedCase{"Negative", R"({"mlx_bits": -8})", std::nullopt},
                                           SavedCase{"Fraction", R"({"mlx_bits": 8.5})", std::nullopt},
                                           SavedCase{"Missing", R"({})", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

struct ReadyCase {
  std::string name;
  std::vector<std::string> present;  // folders holding config.json
  std::string ready;                 // mlx_ready of "16", "8", "4", "+8", "08", " 8", "-8", "", "256", "12", none
};

void PrintTo(const ReadyCase& c, std::ostream* os) { *os << c.name; }

class Readiness : public ::testing::TestWithParam<ReadyCase> {};

// Inspects once and then puts eleven questions to the same result, so within a case only the text
// of the width makes the answers differ.
TEST_P(Readiness, ReadsTheWidthAsAByteAndNeedsTheOtherModels) {
  const ReadyCase& c = GetParam();
  TempDir dir;
  // Both paths are never created, so neither a saved width nor an interpreter can sway the
  // answers.
  ScopedEnv env{{"XDG_CONFIG_HOME", (dir / "config").string()}, {"TUNEWICK_PYTHON", (dir / "none").string()}};
  for (const std::string& folder : c.present) write_file(dir / "models" / folder / "config.json", "{}");
  Inspection found = inspect(dir / "models", std::nullopt, catalogue());
  std::string answers;
  // "+8" and "08" are read as 8, while a leading space, a minus sign and empty text are refused.
  // 264 would turn into 8 if it were cut to its low byte (264 - 256), so its 0 shows that it is
  // refused instead. The last question names no width and is content with any installed one.
  for (std::optional<std::string_view> bits :
       {std::optional<std::string_view>("16"), std::optional<std::string_view>("8"),
        std::optional<std::string_view>("4"), std::optional<std::string_view>("+8"),
        std::optional<std::string_view>("08"), std::optional<std::string_view>(" 8"),
        std::optional<std::string_view>("-8"), std::optional<std::string_view>(""),
        std::optional<std::string_view>("264"), std::optional<std::string_view>("12"),
        std::optional<std::string_view>()}) {
    answers += mlx_ready(found, bits) ? '1' : '0';
  }
  EXPECT_EQ(answers, c.ready);
}

// Unlike mlx_width, mlx_ready does not fall back: with the 8-bit folder 16 and 4 answer 0, and the
// ones belong to "8", "+8", "08" and no width. lm serves 16, 8 and 4, hence its five leading ones.
// Without a drafter, a decoder or a language model all eleven answers are 0, although Int4Only
// above is "complete" without a drafter.
INSTANTIATE_TEST_SUITE_P(
    Folders, Readiness,
    ::testing::Values(
        ReadyCase{"EightBitWithTheRest", {"lm-mlx-8bit", "drafter", "dit", "decoder"}, "01011000001"},
        ReadyCase{"LmServesEveryWidth", {"lm", "drafter", "dit", "decoder"}, "11111000001"},
        ReadyCase{"FourBitWithTheRest", {"lm-mlx-4bit", "drafter", "dit", "decoder"}, "00100000001"},
        ReadyCase{"NoDrafter", {"lm", "dit", "decoder"}, "00000000000"},
        ReadyCase{"NoDecoder", {"lm", "drafter", "dit"}, "00000000000"},
        ReadyCase{"NoLanguageModel", {"drafter", "dit", "decoder"}, "00000000000"}),
    [](const auto& info) { return info.param.name; });

// --- the selections the inspection builds --------------------------------------------

TEST(Orv15, ChecksItsPartsInOrder) {
  // The DiT list is empty here too, so the message shows that the language model is checked first.
  EXPECT_EQ(addons::Orv15::make("8B", {}).error().message(), "Unknown Orvane LM");
  EXPECT_EQ(addons::Orv15::make("4B", {}).error().message(), "Select at least one Orvane DiT");
  // One unknown name refuses the whole list, although turbo is known.
  EXPECT_EQ(addons::Orv15::make("4B", {"turbo", "xl"}).error().message(), "Unknown Orvane DiT");
  auto both = addons::Orv15::make("0.6B", {"xl-sft", "sft", "sft"});
  ASSERT_TRUE(both);
  // The second sft is dropped, and sft comes before xl-sft although the caller gave them the other
  // way round.
  EXPECT_EQ(both->dits(), (std::vector<std::string>{"sft", "xl-sft"}));
  EXPECT_EQ(both->with_vae("other").error().message(), "Unknown Orvane VAE");
  auto velk = both->with_vae("velkvae");
  ASSERT_TRUE(velk);
  // contains() takes catalogue ids. "shared" belongs to the selection without being asked for, and
  // choosing velkvae leaves out the official VAE, whose id is "official-vae".
  EXPECT_TRUE(velk->contains("shared"));
  EXPECT_TRUE(velk->contains("velkvae"));
  EXPECT_FALSE(velk->contains("official-vae"));
  EXPECT_TRUE(velk->contains("0.6B"));
  EXPECT_FALSE(velk->contains("4B"));
  EXPECT_FALSE(velk->contains("turbo"));
  EXPECT_FALSE(velk->contains("orv10"));
}

// A catalogue has to be an array, and an entry without "files" is refused. The accepted entry
// differs from the last refused one in its size, 1 instead of -1, and in having a sha256.
TEST(Catalogue, RefusesEntriesItCannotUse) {
  EXPECT_FALSE(addons::parse_catalogue("{}"));
  EXPECT_FALSE(addons::parse_catalogue(R"([{"id": "x", "repository": "o/x", "revision": "r", "directory": "x"}])"));
  EXPECT_FALSE(addons::parse_catalogue(
      R"([{"id": "x", "repository": "o/x", "revision": "r", "directory": "x", "files": [{"path": "a", "size": -1}]}])"));
  auto ok = addons::parse_catalogue(
      R"([{"id": "x", "repository": "o/x", "revision": "r", "directory": "x", "files": [{"path": "a", "size": 1, "sha256": "s"}]}])");
  ASSERT_TRUE(ok) << ok.error().chain_text();
  EXPECT_EQ((*ok)[0].files[0].sha256, std::optional<std::string>("s"));
}

}  // namespace
}  // namespace tunewick::models
