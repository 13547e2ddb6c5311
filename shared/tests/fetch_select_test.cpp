// Which repository folders a machine fetches, from a listing and its models folder.
#include <gtest/gtest.h>

#include "shared/fetch.hpp"
#include "shared/tests/runtime_support.hpp"

namespace tunewick::fetch {
namespace {

namespace fs = std::filesystem;
using plan::Precision;
using plan::Runtime;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Size 1 and no digests will do, as the expectations built on these listings depend on the paths
// alone.
std::vector<RemoteFile> listing(std::initializer_list<const char*> paths) {
  std::vector<RemoteFile> files;
  for (const char* p : paths) files.push_back(RemoteFile{p, 1, std::nullopt, std::nullopt});
  return files;
}

// The expected folders are compared in order: the language model, then the drafter on MLX, then
// dit and decoder. The last two are expected even where the listing does not hold them.
struct FolderCase {
  std::string name;
  Runtime runtime;
  Precision precision;
  std::vector<RemoteFile> listing;
  std::vector<std::string> expected;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class Folders : public ::testing::TestWithParam<FolderCase> {};

TEST_P(Folders, FollowTheRuntimeAndWhatIsPublished) {
  const FolderCase& c = GetParam();
  EXPECT_EQ(folders(c.runtime, c.precision, c.listing), c.expected);
}

using V = std::vector<std::string>;

// Only the language-model folder depends on the listing. Asked for bf16 with lm-int8 and lm-int4
// published, vLLM gets lm-int8; asked for int8 with only lm published, it gets lm. MLX looks for
// its own converted folders, so a published lm-int4 does not serve an int4 request there, and bf16
// stays with lm. A folder counts as published by a path below it: neither the bare "lm-int8" nor
// "lm-int8x/y" makes lm-int8 available.
INSTANTIATE_TEST_SUITE_P(
    Listings, Folders,
    ::testing::Values(
        FolderCase{"Bf16FallsToTheFirstPublishedQuantised", Runtime::vllm, Precision::bf16,
                   listing({"lm-int8/config.json", "lm-int4/config.json", "dit/a"}), V{"lm-int8", "dit", "decoder"}},
        FolderCase{"Mxfp8FallsToFp8", Runtime::vllm, Precision::mxfp8, listing({"lm-fp8/config.json", "lm/config.json"}),
                   V{"lm-fp8", "dit", "decoder"}},
        FolderCase{"Mxfp8WithNothingOfItsChain", Runtime::vllm, Precision::mxfp8, listing({"lm/config.json"}),
                   V{"lm", "dit", "decoder"}},
        FolderCase{"Int4Published", Runtime::vllm, Precision::int4, listing({"lm-int4/x", "lm-int8/x"}),
                   V{"lm-int4", "dit", "decoder"}},
        FolderCase{"Int8DoesNotClimbToBf16", Runtime::vllm, Precision::int8, listing({"lm/x"}), V{"lm", "dit", "decoder"}},
        FolderCase{"AFolderNameAloneIsNotPublished", Runtime::vllm, Precision::int8, listing({"lm-int8", "lm-int8x/y"}),
                   V{"lm", "dit", "decoder"}},
        FolderCase{"MlxInt4Unpublished", Runtime::mlx, Precision::int4, listing({"lm/x", "lm-int4/x"}),
                   V{"lm", "drafter", "dit", "decoder"}},
        FolderCase{"MlxInt8Published", Runtime::mlx, Precision::int8, listing({"lm-mlx-8bit/x"}),
                   V{"lm-mlx-8bit", "drafter", "dit", "decoder"}},
        FolderCase{"MlxBf16HasNoConversion", Runtime::mlx, Precision::bf16, listing({"lm-mlx-8bit/x", "lm-mlx-4bit/x"}),
                   V{"lm", "drafter", "dit", "decoder"}},
        FolderCase{"RocmIgnoresThePrecision", Runtime::rocm, Precision::int4, listing({"lm-int4/x"}),
                   V{"lm", "dit", "decoder"}}),
    [](const auto& info) { return info.param.name; });

TEST(Published, NeedsAPathBelowTheFolder) {
  // Neither entry publishes lm: the first is a file of that name, the second only shares its first
  // letters.
  auto files = listing({"lm", "lm-int8/config.json"});
  EXPECT_FALSE(published(files, "lm"));
  EXPECT_TRUE(published(files, "lm-int8"));
  EXPECT_FALSE(published({}, "lm"));
}

TEST(Select, KeepsListingOrderAndEachFileOnce) {
  // "lmx/c" and the bare "lm" are traps for a plain prefix match, which would take them for files
  // of the folder lm.
  auto files = listing({"decoder/b", "lm/a", "lmx/c", "dit/d", "lm"});
  std::vector<std::string> paths;
  // Asking for lm twice, and before decoder, changes nothing: the listing is walked once, so
  // decoder/b comes first and lm/a appears once.
  for (const RemoteFile& f : select(files, {"lm", "decoder", "lm"})) paths.push_back(f.path);
  EXPECT_EQ(paths, (V{"decoder/b", "lm/a"}));
}

// A folder is added when its weights are on disk and the listing still holds it. Here lm-int4
// meets both conditions, drafter is no longer listed, and lm-fp8 is listed but has only its config
// on disk.
TEST(IncludeInstalled, AddsInstalledFoldersStillPublished) {
  TempDir dir;
  write_file(dir / "lm-int4/model.safetensors", "w");
  write_file(dir / "drafter/model.safetensors", "w");
  write_file(dir / "lm-fp8/config.json", "{}");  // no weights: not installed
  auto files = listing({"lm/a", "lm-int4/model.safetensors", "lm-fp8/model.safetensors", "dit/a", "decoder/a"});
  // The selection is changed in place: what it held keeps its order and additions go to the end.
  V selection{"lm", "dit", "decoder"};
  include_installed(selection, files, dir.path());
  EXPECT_EQ(selection, (V{"lm", "dit", "decoder", "lm-int4"})) << "an installed drafter no longer published is left";

  // The disk is as before, but lm-int4 is gone from the listing, so nothing is added.
  V unpublished{"lm", "dit", "decoder"};
  include_installed(unpublished, listing({"lm/a", "dit/a", "decoder/a"}), dir.path());
  EXPECT_EQ(unpublished, (V{"lm", "dit", "decoder"}));
}

// The drafter's name takes over the language model's suffix, as in lm-fp8 to drafter-fp8. The
// callback decides whether that folder can be used; if it says no, or the first argument is true,
// the plain drafter is taken.
TEST(DrafterFolder, FollowsTheLanguageModelUnlessRefused) {
  auto all = [](std::string_view) { return true; };
  auto no_fp8 = [](std::string_view f) { return f != "drafter-fp8"; };
  EXPECT_EQ(drafter_folder(false, "lm-mxfp8", all), "drafter-mxfp8");
  EXPECT_EQ(drafter_folder(false, "lm-fp8", all), "drafter-fp8");
  EXPECT_EQ(drafter_folder(false, "lm-fp8", no_fp8), "drafter");
  EXPECT_EQ(drafter_folder(true, "lm-fp8", all), "drafter");
  EXPECT_EQ(drafter_folder(false, "/m/lm-fp8", all), "drafter") << "only the exact folder name counts";
}

TEST(DefaultDirectory, FromTheDataFolder) {
  // All three variables are given a state, so the result does not depend on the machine running
  // the test. The steps below take them away in order of precedence: XDG_DATA_HOME, HOME,
  // USERPROFILE.
  ScopedEnv env{{"XDG_DATA_HOME", std::string("/data")}, {"HOME", std::string("/home/u")}, {"USERPROFILE", std::nullopt}};
  EXPECT_EQ(default_directory(), "/data/tunewick/models");
  // Empty is not the same as unset: the path becomes relative instead of falling back to HOME.
  env.set("XDG_DATA_HOME", "");
  EXPECT_EQ(default_directory(), "tunewick/models") << "set but empty still counts";
  env.set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(default_directory(), "/home/u/.local/share/tunewick/models");
  env.set("HOME", std::nullopt);
  env.set("USERPROFILE", "/win/u");
  EXPECT_EQ(default_directory(), "/win/u/.local/share/tunewick/models");
  // With no variable left the path is relative to the working directory, not an error.
  env.set("USERPROFILE", std::nullopt);
  EXPECT_EQ(default_directory(), ".local/share/tunewick/models");
}

// --- which installed folder loads for a precision --------------------------------

struct TargetCase {
  // Also the suffix of the test's name, so GoogleTest allows only letters and digits here and no
  // name twice within a suite.
  std::string name;
  Precision asked;
  std::vector<std::string> installed;  // folders holding config.json
  std::string folder;                  // empty: no language model
  // Not read when folder is empty, because the test returns once it has checked the error.
  Precision loads = Precision::bf16;
  // Empty means that no note is expected; the test maps an absent note to the same empty string.
  std::string note = {};
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class Targets : public ::testing::TestWithParam<TargetCase> {};

TEST_P(Targets, ResolveToAnInstalledFolder) {
  const TargetCase& c = GetParam();
  TempDir dir;
  // The config alone makes a folder count as installed here; no weights are written.
  for (const std::string& folder : c.installed) write_file(dir / folder / "config.json", "{}");
  auto target = plan::resolve_target(dir.path(), c.asked);
  // Works from the disk only, with no listing: it gives the folder to load, its precision, and a
  // note when that is not the precision asked for.
  if (c.folder.empty()) {
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().chain_text(), "No language model found in " + dir.path().string() + ".");
    return;
  }
  ASSERT_TRUE(target) << target.error().chain_text();
  EXPECT_EQ(target->path, dir / c.folder);
  EXPECT_EQ(target->precision.name(), c.loads.name());
  EXPECT_EQ(target->note.value_or(""), c.note);
}

// With both lm-int4 and lm-fp8 installed, a request for mxfp8 loads int4; fp8 is taken when it is
// the only one there. A request for int4 passes over lm-int8 and goes to lm. The note depends on
// the outcome: a quantised replacement is named, while falling back to lm warns about GPU memory.
// The last case has a language model on disk, but not one that fp8 may fall back to, so it ends in
// the error.
INSTANTIATE_TEST_SUITE_P(
    Installed, Targets,
    ::testing::Values(
        TargetCase{"OwnFolder", Precision::int8, {"lm-int8", "lm"}, "lm-int8", Precision::int8},
        TargetCase{"Mxfp8ToFp8", Precision::mxfp8, {"lm-fp8"}, "lm-fp8", Precision::fp8,
                   "mxfp8 is not installed (lm-mxfp8 is missing); loading fp8 instead."},
        TargetCase{"Mxfp8PrefersInt4", Precision::mxfp8, {"lm-fp8", "lm-int4"}, "lm-int4", Precision::int4,
                   "mxfp8 is not installed (lm-mxfp8 is missing); loading int4 instead."},
        TargetCase{"Bf16ToInt4", Precision::bf16, {"lm-int4"}, "lm-int4", Precision::int4,
                   "bf16 is not installed (lm is missing); loading int4 instead."},
        TargetCase{"QuantisedToFullPrecision", Precision::mxfp8, {"lm"}, "lm", Precision::bf16,
                   "No quantized language model is installed (lm-mxfp8 is missing); loading the full-precision model, "
                   "which needs more GPU memory than this configuration assumes."},
        TargetCase{"Int4HasNoQuantisedFallback", Precision::int4, {"lm-int8", "lm"}, "lm", Precision::bf16,
                   "No quantized language model is installed (lm-int4 is missing); loading the full-precision model, "
                   "which needs more GPU memory than this configuration assumes."},
        TargetCase{"Nothing", Precision::fp8, {"lm-mxfp8"}, ""}),
    [](const auto& info) { return info.param.name; });

// --- MLX language-model folders ------------------------------------------------

struct MlxTargetCase {
  // Becomes part of the test's name, so it must be unique in the suite and alphanumeric.
  std::string name;
  std::vector<std::string> present;  // folders holding config.json
  Precision precision;
  std::string expected;              // folder name under the models folder
};

void PrintTo(const MlxTargetCase& c, std::ostream* os) { *os << c.name; }

class MlxTargets : public ::testing::TestWithParam<MlxTargetCase> {};

TEST_P(MlxTargets, TakeTheConvertedFolderOnlyWhenItHoldsItsConfig) {
  const MlxTargetCase& c = GetParam();
  TempDir dir;
  for (const std::string& folder : c.present) write_file(dir / folder / "config.json", "{}");
  // a converted folder without its config does not count
  write_file(dir / "lm-mlx-4bit-weights-only/model.safetensors", "x");
  // The result is a plain path and not a Result: with nothing installed it still names lm, so a
  // caller cannot conclude from it that the folder exists.
  EXPECT_EQ(mlx_target(dir.path(), c.precision), dir.path() / c.expected);
}

// int8 goes with lm-mlx-8bit and int4 with lm-mlx-4bit, and neither stands in for the other. bf16
// and fp8 have no converted folder and get lm, whatever else is present.
INSTANTIATE_TEST_SUITE_P(
    Folders, MlxTargets,
    ::testing::Values(MlxTargetCase{"Int8OnlyLm", {"lm"}, Precision::int8, "lm"},
                      MlxTargetCase{"Int8Converted", {"lm", "lm-mlx-8bit"}, Precision::int8, "lm-mlx-8bit"},
                      MlxTargetCase{"Int4Converted", {"lm-mlx-4bit"}, Precision::int4, "lm-mlx-4bit"},
                      MlxTargetCase{"Int4NotTheEightBitFolder", {"lm-mlx-8bit"}, Precision::int4, "lm"},
                      MlxTargetCase{"Bf16NeverConverted", {"lm-mlx-8bit", "lm-mlx-4bit"}, Precision::bf16, "lm"},
                      MlxTargetCase{"Fp8IsLm", {"lm-mlx-8bit"}, Precision::fp8, "lm"},
                      MlxTargetCase{"EmptyFolderStillLm", {}, Precision::int8, "lm"}),
    [](const auto& info) { return info.param.name; });

TEST(MlxTargets, ConvertedFolderWithoutConfigFallsBackToLm) {
  TempDir dir;
  // Weights without a config, the reverse of the cases above, which have a config and no weights.
  write_file(dir / "lm-mlx-4bit/model.safetensors", "x");
  fs::create_directories(dir / "lm-mlx-8bit/config.json");  // a folder of that name is no file
  EXPECT_EQ(mlx_target(dir.path(), Precision::int4), dir.path() / "lm");
  EXPECT_EQ(mlx_target(dir.path(), Precision::int8), dir.path() / "lm");
}

// No expected value means that the hub holds nothing suitable for the target.
struct MlxPublishedCase {
  std::string name;
  std::string target;
  std::vector<RemoteFile> files;
  std::optional<std::string> expected;
};

void PrintTo(const MlxPublishedCase& c, std::ostream* os) { *os << c.name; }

class PublishedMlx : public ::testing::TestWithParam<MlxPublishedCase> {};

// Only the last component of the target path is looked up in the listing, so the folder above it,
// absolute or relative, plays no part.
TEST_P(PublishedMlx, NamesOnlyAnMlxFolderTheHubHolds) {
  const MlxPublishedCase& c = GetParam();
  EXPECT_EQ(published_mlx_target(c.target, c.files), c.expected);
}

// The target must be lm or a converted MLX folder, and the listing must have a path that starts
// with its name and a slash; "lm/" alone is enough. lm-int8 is published in its case and still
// gives nothing. A target ending in a slash, like "/m/lm/", has an empty last component in
// std::filesystem, so there is no name to look up.
INSTANTIATE_TEST_SUITE_P(
    Listings, PublishedMlx,
    ::testing::Values(
        MlxPublishedCase{"LmPublished", "/m/lm", listing({"lm/config.json"}), "lm"},
        MlxPublishedCase{"LmAgainstOnlyFourBit", "/m/lm", listing({"lm-mlx-4bit/config.json"}), std::nullopt},
        MlxPublishedCase{"BareNameIsNoFolder", "/m/lm", listing({"lm"}), std::nullopt},
        MlxPublishedCase{"NameWithSlashIsAFolder", "/m/lm", listing({"lm/"}), "lm"},
        MlxPublishedCase{"EightBit", "models/lm-mlx-8bit", listing({"dit/x", "lm-mlx-8bit/model.safetensors"}),
                      "lm-mlx-8bit"},
        MlxPublishedCase{"FourBitNotEight", "models/lm-mlx-4bit", listing({"lm-mlx-8bit/x"}), std::nullopt},
        MlxPublishedCase{"OtherPrecisionFolder", "/m/lm-int8", listing({"lm-int8/config.json"}), std::nullopt},
        MlxPublishedCase{"EmptyListing", "/m/lm", {}, std::nullopt},
        MlxPublishedCase{"NoLastComponent", "/m/lm/", listing({"lm/config.json"}), std::nullopt},
        MlxPublishedCase{"EmptyPath", "", listing({"lm/config.json"}), std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tunewick::fetch
