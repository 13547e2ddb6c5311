// The audio.cpp recipes, the builds that run them and the inventory the
// installed-models document carries.
#include "tunewick/daemon/audiocpp.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/digest.hpp"
#include "shared/tests/runtime_support.hpp"
#include "shared/tests/support.hpp"

namespace tunewick::daemon::audiocpp {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Checks how audio.cpp recipes are read, matched to engine builds, resolved to a server and
// listed. The tests lay out a World, a temporary home with an engine folder and a models folder,
// and pass its paths to recipe(), manifest(), compatible(), resolve(), versions() and inventory().
// This small script stands in for the server: its bytes give the checksum and size in the install
// record, so a test can spoil a build by overwriting the file afterwards. Later tests check that
// the listing and the resolving agree on which installed builds can be used.
const std::string kServer = "#!/bin/sh\nexit 0\n";

// A user's home with its engine folder, and a models folder.
struct World {
  TempDir dir;
  // The path of a server that takes the place of the installed builds. Unset and empty are
  // different: an empty text still counts as set and leaves no server to run.
  std::optional<std::string> external;

  // Built anew at each call, so a test may change external and the next places() carries the new
  // value. A Places taken earlier keeps the old one.
  Places places() const { return Places{audio_install::Host{dir / "opt/tunewick/tunewick", dir / "home"}, external}; }
  fs::path engine() const { return dir / "home/.local/share/tunewick/audiocpp"; }
  fs::path models() const { return dir / "models"; }
  fs::path recipes() const { return models() / "audio.cpp"; }

  // A recipe whose weights are the file `weights` beside it.
  void recipe(const std::string& id, const std::string& body, const std::string& weights = "model.gguf") {
    // The weights are written along with the recipe because a recipe without them is left out. The
    // body is stored unchecked, so a test can write a broken one; a body that should be accepted
    // has to name the same file as the weights argument.
    write_file(recipes() / weights, "GGUF");
    write_file(recipes() / (id + ".json"), body);
  }
  // A build as the engine install leaves it: server, install record and,
  // when given, its manifest.
  fs::path build(const std::string& name, const std::optional<std::string>& manifest = std::nullopt) {
    // Returns the path of the server and not of the folder, so that a test can overwrite the
    // server in the same expression and so make it differ from its record.
    const fs::path folder = engine() / name;
    write_file(folder / "audiocpp_server", kServer, true);
    audio_install::Asset installed;
    // Checksum and size are taken from the same bytes that were just written, so a fresh build
    // passes the check. Changing the server later does not update this record.
    installed.sha256 = sha256_hex(kServer);
    installed.binary_size = kServer.size();
    // ASSERT_TRUE returns without a value and cannot be used in a function that returns one, so
    // this is an EXPECT.
    EXPECT_TRUE(audio_install::write_record(folder, installed));
    // Without a manifest there is no build.json at all, which is a different case from an empty or
    // unusable one: such a build is taken to run any recipe.
    if (manifest) write_file(folder / "build.json", *manifest);
    return folder / "audiocpp_server";
  }
};

// The body has no "kind", which makes it a music recipe, and names model.gguf, the default weights
// of World::recipe(). The arguments are pasted in unescaped, so they must not contain quotes or
// backslashes.
std::string music(const std::string& family = "tunewick", const std::string& backend = "cuda") {
  return R"({"family": ")" + family + R"(", "backend": ")" + backend + R"(", "path": "model.gguf"})";
}

// ---- one recipe file ----

struct RecipeCase {
  std::string name;
  std::string file;  // the recipe's file name
  // Receives the World to write in and the full path at which the test will read the recipe, so a
  // row can put a link or a folder there instead of a file.
  std::function<void(World&, const fs::path& file)> write;
  std::optional<std::string> kind;  // none: not a recipe
};
void PrintTo(const RecipeCase& c, std::ostream* os) { *os << c.name; }
class RecipeFile : public ::testing::TestWithParam<RecipeCase> {};

// Writes the weights into the recipes folder even when the body goes elsewhere, so a refused row
// fails for the reason in its body and not for missing weights.
void text(World& w, const fs::path& file, const std::string& body) {
  write_file(w.recipes() / "model.gguf", "GGUF");
  write_file(file, body);
}

// Covers reading one file, with no build involved. An unusable recipe gives an empty result
// without a reason, so the rows that are left out can check only that nothing was found.
TEST_P(RecipeFile, IsReadOrLeftOut) {
  World world;
  const RecipeCase& c = GetParam();
  const fs::path file = world.recipes() / c.file;
  c.write(world, file);
  auto found = recipe(file);
  if (!c.kind) {
    // The streamed text is evaluated only when the expectation fails, that is when found has a
    // value, so the dereference never meets an empty result.
    EXPECT_FALSE(found) << found->second.kind;
    return;
  }
  ASSERT_TRUE(found);
  // The recipe's id is the file name without its extension: say-1.json gives "say-1". Nothing
  // inside the file can set it.
  EXPECT_EQ(found->first, fs::path(c.file).stem().string());
  EXPECT_EQ(found->second.kind, *c.kind);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecipeFile,
    ::testing::Values(
        RecipeCase{"KindAbsentIsMusic", "m.json", [](World& w, const fs::path& f) { text(w, f, music()); }, "music"},
        RecipeCase{"KindNotATextIsMusic", "m.json",
                   [](World& w, const fs::path& f) {
                     // A kind that is not a text counts as absent and falls back to music, whereas
                     // a text that is not a known kind, such as "video" below, rules the recipe
                     // out.
                     text(w, f, R"({"family":"kokoro_tts","kind":7,"backend":"cpu","path":"model.gguf"})");
                   },
                   "music"},
        RecipeCase{"SpeechKind", "say-1.json",
                   [](World& w, const fs::path& f) {
                     text(w, f, R"({"family":"kokoro_tts","kind":"tts","backend":"metal","path":"model.gguf"})");
                   },
                   "tts"},
        RecipeCase{"AFolderOfWeights", "m.json",
                   [](World&, const fs::path& f) {
                     // A folder is accepted as weights without regard to its name; the .gguf
                     // extension is asked of files.
                     fs::create_directories(f.parent_path() / "weights");
                     write_file(f, R"({"family":"a","backend":"hip","path":"weights"})");
                   },
                   "music"},
        RecipeCase{"AnAbsoluteWeightsPath", "m.json",
                   [](World& w, const fs::path& f) {
                     // The weights lie outside the recipes folder, so the path has to be used as
                     // it stands instead of being joined to the recipe's folder.
                     write_file(w.dir / "elsewhere.gguf", "GGUF");
                     write_file(f, R"({"family":"a","backend":"cpu","path":")" + (w.dir / "elsewhere.gguf").string() +
                                       "\"}");
                   },
                   "music"},
        RecipeCase{"ALinkedRecipeFile", "m.json",
                   [](World& w, const fs::path& f) {
                     // The body goes outside the recipes folder and the link to it inside, to show
                     // that a linked recipe is followed.
                     text(w, w.dir / "real.json", music());
                     fs::create_symlink(w.dir / "real.json", f);
                     // the weights lie beside the link, not beside its target
                     write_file(f.parent_path() / "model.gguf", "GGUF");
                   },
                   "music"},
        RecipeCase{"UpperCaseGgufExtension", "m.json",
                   [](World& w, const fs::path& f) {
                     // The file exists under exactly the name the recipe gives, so the refusal
                     // comes from the extension alone: the comparison with .gguf is
                     // case-sensitive.
                     write_file(w.recipes() / "model.GGUF", "GGUF");
                     write_file(f, R"({"family":"a","backend":"cpu","path":"model.GGUF"})");
                   },
                   std::nullopt},
        RecipeCase{"MissingWeights", "m.json",
                   [](World&, const fs::path& f) { write_file(f, music()); }, std::nullopt},
        RecipeCase{"WeightsOfAnotherExtension", "m.json",
                   [](World& w, const fs::path& f) {
                     // Again the weights exist, which separates a wrong extension from the missing
                     // file in the row before.
                     write_file(w.recipes() / "model.bin", "x");
                     write_file(f, R"({"family":"a","backend":"cpu","path":"model.bin"})");
                   },
                   std::nullopt},
        RecipeCase{"EmptyPath", "m.json",
                   [](World& w, const fs::path& f) { text(w, f, R"({"family":"a","backend":"cpu","path":""})"); },
                   std::nullopt},
        RecipeCase{"UnknownKind", "m.json",
                   [](World& w, const fs::path& f) {
                     text(w, f, R"({"family":"a","kind":"video","backend":"cpu","path":"model.gguf"})");
                   },
                   std::nullopt},
        RecipeCase{"UnknownBackend", "m.json", [](World& w, const fs::path& f) { text(w, f, music("a", "rocm")); },
                   std::nullopt},
        RecipeCase{"UpperCaseFamily", "m.json", [](World& w, const fs::path& f) { text(w, f, music("Tunewick")); },
                   std::nullopt},
        RecipeCase{"FamilyOf81Characters", "m.json",
                   [](World& w, const fs::path& f) { text(w, f, music(std::string(81, 'a'))); }, std::nullopt},
        RecipeCase{"FamilyOf80Characters", "m.json",
                   [](World& w, const fs::path& f) { text(w, f, music(std::string(80, 'a'))); }, "music"},
        RecipeCase{"IdWithADot", "m.v2.json", [](World& w, const fs::path& f) { text(w, f, music()); }, std::nullopt},
        RecipeCase{"UpperCaseJsonExtension", "m.JSON", [](World& w, const fs::path& f) { text(w, f, music()); },
                   std::nullopt},
        RecipeCase{"NotJson", "m.json", [](World& w, const fs::path& f) { text(w, f, "{family"); }, std::nullopt},
        RecipeCase{"AFolderNamedLikeARecipe", "m.json",
                   [](World&, const fs::path& f) { fs::create_directories(f); }, std::nullopt},
        RecipeCase{"Exactly64KiB", "m.json",
                   [](World& w, const fs::path& f) {
                     // Trailing spaces are valid in JSON, so the padding changes the size and
                     // nothing else. music() is 63 bytes long, so kMaxDocument - 63 spaces bring
                     // the file to exactly kMaxDocument, the largest size still read.
                     std::string body = music();
                     text(w, f, body + std::string(kMaxDocument - body.size(), ' '));
                   },
                   "music"},
        RecipeCase{"OneByteOver64KiB", "m.json",
                   [](World& w, const fs::path& f) {
                     // The same body with one space more. It would still be valid JSON, so only
                     // the size limit can rule it out.
                     std::string body = music();
                     text(w, f, body + std::string(kMaxDocument + 1 - body.size(), ' '));
                   },
                   std::nullopt}),
    [](const auto& info) { return info.param.name; });

// ---- a recipe against a build's manifest ----

struct Compatibility {
  std::string name;
  std::optional<std::string> manifest;  // none: no manifest
  // Filled in the order family, kind, backend, as in {"b", "music", "cpu"}.
  Recipe recipe;
  bool runs;
};
void PrintTo(const Compatibility& c, std::ostream* os) { *os << c.name; }
class Manifest : public ::testing::TestWithParam<Compatibility> {};

// compatible() sees only the manifest and the recipe, so no World is needed. A missing manifest is
// passed as an empty optional, which is not the same as a manifest holding unusable JSON.
TEST_P(Manifest, DecidesWhichRecipesABuildRuns) {
  const Compatibility& c = GetParam();
  std::optional<json::Value> manifest;
  if (c.manifest) manifest = *json::parse(*c.manifest);
  EXPECT_EQ(compatible(manifest, c.recipe), c.runs);
}

// A cpu recipe runs on a build for another backend, but a cuda recipe needs a cuda build. The
// families are cut at the commas and compared exactly, without trimming: "a, b" holds "a" and "
// b", so the family "b" is not found. A manifest that exists but has the wrong shape supports
// nothing, the opposite of having no manifest.
INSTANTIATE_TEST_SUITE_P(
    Table, Manifest,
    ::testing::Values(
        Compatibility{"NoManifestRunsEverything", std::nullopt, {"anything", "music", "metal"}, true},
        Compatibility{"CpuRecipeOnACudaBuild", R"({"backend":"cuda","families":"a,b"})", {"b", "music", "cpu"}, true},
        Compatibility{"CudaRecipeOnAVulkanBuild", R"({"backend":"vulkan","families":"a,b"})", {"a", "music", "cuda"},
                      false},
        Compatibility{"SameBackend", R"({"backend":"vulkan","families":"a,b"})", {"a", "music", "vulkan"}, true},
        Compatibility{"FamilyWithATrailingSpace", R"({"backend":"cpu","families":"a,b"})", {"a ", "music", "cpu"},
                      false},
        Compatibility{"FamilyInAnotherCase", R"({"backend":"cpu","families":"a,b"})", {"A", "music", "cpu"}, false},
        Compatibility{"SpaceAfterTheComma", R"({"backend":"cpu","families":"a, b"})", {"b", "music", "cpu"}, false},
        Compatibility{"EmptyFamilies", R"({"backend":"cpu","families":""})", {"a", "music", "cpu"}, false},
        Compatibility{"FamiliesNotAText", R"({"backend":"cpu","families":["a"]})", {"a", "music", "cpu"}, false},
        Compatibility{"BackendNotAText", R"({"backend":1,"families":"a"})", {"a", "music", "cuda"}, false},
        Compatibility{"ManifestNotAnObject", R"(["a"])", {"a", "music", "cpu"}, false}),
    [](const auto& info) { return info.param.name; });

// manifest() checks only that the file is readable JSON within the size limit. An array passes
// here and is turned down later by compatible().
TEST(ManifestFile, IsAnyJsonOfAtMost64KiBInARegularFile) {
  World world;
  write_file(world.dir / "a.json", "[1]");
  EXPECT_EQ(manifest(world.dir / "a.json")->dump(), "[1]");
  // "[1]" is 3 bytes, so with kMaxDocument - 2 spaces the file is kMaxDocument + 1 bytes, one more
  // than is read.
  write_file(world.dir / "big.json", "[1]" + std::string(kMaxDocument - 2, ' '));
  EXPECT_FALSE(manifest(world.dir / "big.json"));
  EXPECT_FALSE(manifest(world.dir / "absent.json"));
  // The folder itself exists, so this tests the demand for a regular file and not merely a missing
  // path.
  EXPECT_FALSE(manifest(world.dir.path()));
}

// ---- resolving a recipe and a build ----

struct Resolution {
  std::string name;
  std::function<void(World&)> prepare;
  std::string id;
  std::string build;
  // Compared with the whole message, unlike in the parser tests, so any rewording in resolve() has
  // to be repeated here.
  std::string message;  // empty: resolves
};
void PrintTo(const Resolution& c, std::ostream* os) { *os << c.name; }
class Resolve : public ::testing::TestWithParam<Resolution> {};

TEST_P(Resolve, RefusesWithTheReason) {
  World world;
  // Written before prepare runs, so each row starts with an installed cuda recipe called "song"
  // and has to add only the build or the fault it is about.
  world.recipe("song", music("tunewick", "cuda"));
  const Resolution& c = GetParam();
  c.prepare(world);
  auto resolved = resolve(world.models(), c.id, c.build, world.places());
  if (c.message.empty()) {
    ASSERT_TRUE(resolved) << resolved.error().chain_text();
    // The model handed back is the id that was asked for, not a path to the recipe.
    EXPECT_EQ(resolved->model, c.id);
    return;
  }
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message(), c.message);
}

// Lists both families used by these tests, with no space after the comma because a space would
// become part of the name.
const std::string kCuda = R"({"backend":"cuda","families":"tunewick,kokoro_tts"})";

// The rows follow what can go wrong in turn: the model's id, its recipe, the build's id, the match
// between the two, and then the server with its record. "Invalid audio.cpp model ID" is reported
// with no build installed, so the id is judged before any server is looked for. A missing install
// record is accepted as a build of the user's own, while a record that exists but cannot be read
// is an error.
INSTANTIATE_TEST_SUITE_P(
    Table, Resolve,
    ::testing::Values(
        Resolution{"InstalledBuild", [](World& w) { w.build("b1", kCuda); }, "song", "b1", ""},
        Resolution{"BuildWithoutAManifest", [](World& w) { w.build("b1"); }, "song", "b1", ""},
        Resolution{"MalformedModelId", [](World&) {}, "../song", "b1", "Invalid audio.cpp model ID"},
        Resolution{"NoSuchRecipe", [](World& w) { w.build("b1"); }, "other", "b1",
                   "Choose an installed audio.cpp model in MODELS/audio.cpp"},
        Resolution{"RecipeWithUpperCaseWeights",
                   [](World& w) {
                     // The build is in order and has no manifest, so only the recipe can be the
                     // cause. A recipe that recipe() leaves out gets the same message as one that
                     // does not exist.
                     w.build("b1");
                     w.recipe("loud", R"({"family":"a","backend":"cpu","path":"x.GGUF"})", "x.GGUF");
                   },
                   "loud", "b1", "Choose an installed audio.cpp model in MODELS/audio.cpp"},
        Resolution{"MalformedBuildId", [](World&) {}, "song", "b.1", "Invalid audio.cpp build ID"},
        Resolution{"ExternalWithoutTheVariable", [](World& w) { w.build("external"); }, "song", "external",
                   "Invalid audio.cpp build ID"},
        Resolution{"BuildOfAnotherBackend",
                   [](World& w) { w.build("b1", R"({"backend":"vulkan","families":"tunewick"})"); }, "song", "b1",
                   "Choose a build with support for this audio.cpp model and device"},
        Resolution{"BuildWithoutTheFamily", [](World& w) { w.build("b1", R"({"backend":"cuda","families":"x"})"); },
                   "song", "b1", "Choose a build with support for this audio.cpp model and device"},
        Resolution{"BuildNotInstalled", [](World&) {}, "song", "b1",
                   "Missing audio.cpp server. Install build b1 or select another installed build"},
        Resolution{"TheUsersOwnBuildWithoutARecord",
                   [](World& w) { write_file(w.engine() / "b1/audiocpp_server", kServer, true); }, "song", "b1", ""},
        Resolution{"UnreadableInstallRecord",
                   [](World& w) {
                     // The same server without install.json resolves in the row above; it is the
                     // unusable record that turns this build away.
                     write_file(w.engine() / "b1/audiocpp_server", kServer, true);
                     write_file(w.engine() / "b1/install.json", "{}");
                   },
                   "song", "b1", "audio.cpp engine b1 has an unreadable install record"},
        Resolution{"ServerChangedSinceItsInstall",
                   [](World& w) { write_file(w.build("b1", kCuda), "#!/bin/sh\nexit 1\n", true); }, "song", "b1",
                   "audio.cpp engine checksum mismatch"},
        Resolution{"ExternalServerNeedsNoRecordOrManifest",
                   [](World& w) {
                     // "b.1" is refused as a build id elsewhere in this table but passes here:
                     // once an external server is set, the requested build is not considered.
                     write_file(w.dir / "srv", kServer, true);
                     w.external = (w.dir / "srv").string();
                   },
                   "song", "b.1", ""},
        Resolution{"RelativeExternalServer",
                   [](World& w) {
                     // b1 is installed and would resolve by itself. A relative external path still
                     // fails, and the message names the build external, so there is no fallback to
                     // an installed build.
                     w.build("b1", kCuda);
                     w.external = "bin/audiocpp_server";
                   },
                   "song", "b1", "Missing audio.cpp server. Install build external or select another installed build"},
        Resolution{"EmptyExternalServer", [](World& w) { w.external = ""; }, "song", "b1",
                   "Missing audio.cpp server. Install build external or select another installed build"}),
    [](const auto& info) { return info.param.name; });

// Asks for b1 twice. The second time an external server is set, and the answer has to name
// "external" and its path although b1 is still installed, so callers must use the build that is
// returned and not the one they requested.
TEST(Resolve, GivesTheBuildAndItsServer) {
  World world;
  world.recipe("song", music());
  const fs::path server = world.build("b1", kCuda);
  auto resolved = resolve(world.models(), "song", "b1", world.places());
  ASSERT_TRUE(resolved) << resolved.error().chain_text();
  EXPECT_EQ(resolved->build, "b1");
  EXPECT_EQ(resolved->server, server.string());

  write_file(world.dir / "srv", kServer, true);
  world.external = (world.dir / "srv").string();
  resolved = resolve(world.models(), "song", "b1", world.places());
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->build, "external");
  EXPECT_EQ(resolved->server, (world.dir / "srv").string());
}

// ---- the inventory ----

json::Value inventory_of(const World& world) {
  // The document starts with a key of its own, which shows that inventory() adds to what it is
  // given and leaves the rest alone. Callers look up "audiocpp" in the result.
  json::Value reply = json::Value::object();
  reply.set("brevix", false);
  inventory(reply, world.models(), world.places());
  return reply;
}

// Without recipes and builds the "audiocpp" key is left out entirely, not added with empty lists.
TEST(Inventory, NothingInstalledAddsNothing) {
  World world;
  EXPECT_EQ(inventory_of(world).dump(), R"({"brevix":false})");
  // Build folders without a server are no builds.
  fs::create_directories(world.engine() / "b1");
  EXPECT_EQ(inventory_of(world).dump(), R"({"brevix":false})");
}

// A recipe is enough to make the key appear, even with no build to run it. "broken" has no path
// and is dropped without affecting the others, and the recommended build is named although it is
// not installed.
TEST(Inventory, RecipesWithoutABuild) {
  World world;
  world.recipe("song", music());
  world.recipe("say", R"({"family":"kokoro_tts","kind":"tts","backend":"cpu","path":"model.gguf"})");
  world.recipe("broken", R"({"family":"kokoro_tts","kind":"tts","backend":"cpu"})");
  EXPECT_EQ(inventory_of(world)["audiocpp"].dump(),
            R"({"versions":[],"models":{"say":"tts","song":"music"},"supported":{},"recommended":"97ec89001d49"})");
}

// The builds are created in an order that matches neither expected one. In versions the pinned
// build comes first and the rest follow as 1x, a, b, while in supported the pinned build takes its
// place by byte value, after "1x" and before "a".
TEST(Inventory, BuildsComePinnedFirstAndSupportedKeysInByteOrder) {
  World world;
  world.recipe("song", music("tunewick", "cuda"));
  world.recipe("say", R"({"family":"kokoro_tts","kind":"tts","backend":"cpu","path":"model.gguf"})");
  // This vulkan build has both families but supports only "say": that recipe is for cpu, while
  // "song" asks for cuda.
  world.build("b", R"({"backend":"vulkan","families":"tunewick,kokoro_tts"})");
  world.build("97ec89001d49", kCuda);
  // Having no manifest, this build is listed as supporting both recipes.
  world.build("a");
  // The family "kokoro" is only the beginning of "kokoro_tts", so nothing matches. The build is
  // still listed, with an empty list of recipes.
  world.build("1x", R"({"backend":"cuda","families":"kokoro"})");
  // Neither a dotted name nor the external server's id is an installed build.
  world.build(".managed");
  world.build("x.y");
  world.build("external");
  EXPECT_EQ(inventory_of(world)["audiocpp"].dump(),
            R"({"versions":["97ec89001d49","1x","a","b"],"models":{"say":"tts","song":"music"},)"
            R"("supported":{"1x":[],"97ec89001d49":["say","song"],"a":["say","song"],"b":["say"]},)"
            R"("recommended":"97ec89001d49"})");
}

// A build whose check fails disappears from versions and from supported, so a choice made from the
// list is one that resolve() accepts.
TEST(Inventory, OffersOnlyTheBuildsThatResolve) {
  World world;
  world.recipe("song", music("tunewick", "cpu"));
  world.build("kept");
  // The new script is exactly as long as kServer, so comparing sizes would not notice the change;
  // the checksum has to.
  write_file(world.build("changed"), "#!/bin/sh\nexit 1\n", true);  // changed since its install
  write_file(world.engine() / "own/audiocpp_server", kServer, true);  // the user's own, no record
  write_file(world.engine() / "unreadable/audiocpp_server", kServer, true);
  write_file(world.engine() / "unreadable/install.json", "{}");
  EXPECT_EQ(inventory_of(world)["audiocpp"].dump(),
            R"({"versions":["kept","own"],"models":{"song":"music"},"supported":{"kept":["song"],"own":["song"]},)"
            R"("recommended":"97ec89001d49"})");
  // Asks resolve() about the same builds, good and bad, and demands the same verdict as the
  // listing. A change to the check in one of them but not in the other fails here.
  for (const std::string build : {"kept", "own", "changed", "unreadable"}) {
    const bool listed = build == "kept" || build == "own";
    EXPECT_EQ(resolve(world.models(), "song", build, world.places()).has_value(), listed) << build;
  }
}

// The pinned build is held to a second standard besides its own install record: when the program's
// package carries a download entry, the installed server has to match that as well.
TEST(Inventory, ThePinnedBuildIsOfferedOnlyWhenItMatchesThePackagedEntry) {
  World world;
  world.recipe("song", music("tunewick", "cpu"));
  world.build("97ec89001d49");  // its install record matches
  // A copy whose program lies in pkg/usr/bin. The packaged entry is looked up relative to the
  // program, so this has to be changed before versions() can find the file written below.
  Places packaged = world.places();
  packaged.host.program = world.dir / "pkg/usr/bin/tunewick";
  const fs::path entry = world.dir / "pkg/usr/bin/../lib/Tunewick/audiocpp/download.json";
  // Writes an entry for the given bytes, with their checksum and length, over the previous one.
  // Calling it again plays the part of a package that now pins another server.
  auto describe = [&](const std::string& bytes) {
    write_file(entry, R"({"url":"https://example.invalid/e.gz","sha256":")" + sha256_hex(bytes) +
                          R"(","size":1,"binary_size":)" + std::to_string(bytes.size()) + "}");
  };
  describe(kServer);
  EXPECT_EQ(versions(packaged), std::vector<std::string>{"97ec89001d49"});
  // The entry has the same length as the installed server but another checksum. The server and its
  // install record are unchanged and still agree, so it is the packaged entry alone that withdraws
  // the build.
  describe(std::string(kServer.size(), 'x'));
  EXPECT_TRUE(versions(packaged).empty());
  EXPECT_FALSE(resolve(world.models(), "song", "97ec89001d49", packaged));
}

// A page asks for the inventory on every look at its settings: servers of
// hundreds of megabytes are hashed once, not at every listing, while the
// check before a run still hashes the whole server.
TEST(Inventory, ListingsDoNotHashUnchangedServersAgainButResolvingDoes) {
  World world;
  world.recipe("song", music("tunewick", "cpu"));
  // 4 << 20 is 4,194,304 bytes. That is far more than the small recipe and record files, so the
  // number of bytes read tells whether a server was read.
  constexpr std::size_t kLarge = std::size_t{4} << 20;
  for (const std::string name : {"b1", "b2", "b3"}) {
    // The filler is the last character of the build's name, so the servers have different contents
    // and one checksum cannot serve for another.
    const std::string bytes = "#!/bin/sh\nexit 0\n" + std::string(kLarge, name.back());
    write_file(world.engine() / name / "audiocpp_server", bytes, true);
    // World::build() always installs kServer, so the record for these larger servers is written by
    // hand from their own bytes.
    audio_install::Asset installed;
    installed.sha256 = sha256_hex(bytes);
    installed.binary_size = bytes.size();
    ASSERT_TRUE(audio_install::write_record(world.engine() / name, installed));
  }
  const std::string listed =
      R"({"versions":["b1","b2","b3"],"models":{"song":"music"},"supported":{"b1":["song"],"b2":["song"],"b3":["song"]},)"
      R"("recommended":"97ec89001d49"})";
  // The first listing has no earlier result to use and must read the three servers completely, at
  // least 12,582,912 bytes.
  EXPECT_GE(test_support::bytes_read_by([&] { EXPECT_EQ(inventory_of(world)["audiocpp"].dump(), listed); }), 3 * kLarge);
  for (int again = 0; again < 3; ++again) {
    // Less than kLarge means that not even one server was read whole, while the listing has to
    // stay the same.
    EXPECT_LT(test_support::bytes_read_by([&] { EXPECT_EQ(inventory_of(world)["audiocpp"].dump(), listed); }), kLarge) << again;
  }
  // The listings before this have already checked b2, and resolving still has to read it in full.
  // Reusing the listing's remembered result here would fail this line.
  EXPECT_GE(test_support::bytes_read_by([&] { EXPECT_TRUE(resolve(world.models(), "song", "b2", world.places())); }), kLarge);
}

// The installed b1 is not listed once an external server is set. The external build has no
// manifest and so is shown as supporting the recipe. Its path is relative and still listed, though
// resolve() refuses such a path, so being listed does not promise that an external server can run.
TEST(Inventory, TheExternalServerIsTheOnlyBuild) {
  World world;
  world.recipe("song", music());
  world.build("b1", R"({"backend":"cuda","families":"x"})");
  world.external = "relative/audiocpp_server";
  EXPECT_EQ(inventory_of(world)["audiocpp"].dump(),
            R"({"versions":["external"],"models":{"song":"music"},"supported":{"external":["song"]},)"
            R"("recommended":"97ec89001d49"})");
}

}  // namespace
}  // namespace tunewick::daemon::audiocpp
