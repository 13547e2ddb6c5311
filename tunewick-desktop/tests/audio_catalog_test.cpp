// The engine's package catalogue: how family model specs become cards, recipes
// and download plans, and how a chosen package installs from the hub.
#include "tunewick-desktop/audio_catalog.hpp"

#include <gtest/gtest.h>

#include "shared/digest.hpp"
#include "shared/tests/support.hpp"
#include "tunewick-desktop/tests/acquire_support.hpp"

namespace tunewick_desktop::audio_catalog {
namespace {

using namespace test_acquire;
using tunewick::json::Value;
using tunewick::test_support::js;

// Test bytes that double as their own reference: the index takes size and SHA-256 from this
// string, and the hub serves the same string. At 30 bytes, plus 14 for kVoices, an indexed package
// holding both files has a known size of 44.
const std::string kGguf = "GGUF weights of a test package";
const std::string kVoices = "{\"voices\": []}";
// Forty hex digits, the length of a full git commit hash. The character repeats so that the
// revision is easy to spot in URLs and in fetch_revision.
const std::string kRevision(40, 'e');

// The index of "org/gguf" at kRevision.
Index test_index() {
  Index index;
  index.repository = "org/gguf";
  index.revision = kRevision;
  // The weights carry a 64-digit SHA-256, while voices.json below gets a 40-digit value that a
  // later test reads back as git_oid. The index therefore covers both kinds of digest.
  index.files["Tts-GGUF/tts-q8.gguf"] = {kGguf.size(), tunewick::sha256_hex(kGguf)};
  index.files["Tts-GGUF/voices.json"] = {kVoices.size(), std::string(40, '1')};
  index.files["My Set/weights/a.gguf"] = {kGguf.size(), tunewick::sha256_hex(kGguf)};
  index.files["Supertonic-3-GGUF/supertonic-3-q8_0.gguf"] = {kGguf.size(), tunewick::sha256_hex(kGguf)};
  return index;
}

// A family model spec with the given packages (their JSON text).
std::string family(const std::string& name, const std::string& tasks, const std::string& packages,
                   const std::string& extra = "") {
  // The JSON is built by plain concatenation, so nothing is escaped. A non-empty extra has to
  // bring its own leading comma, and packages may hold several objects separated by commas. The
  // defaults supply repository and download kind to a package that has no "download" of its own,
  // or one that names just some of the fields.
  return "{\"family\": \"" + name + "\", \"display_name\": \"" + name + " title\", \"tasks\": " + tasks +
         ", \"modes\": [\"offline\"], \"package_defaults\": {\"download\": {\"repo\": \"org/gguf\", \"kind\": "
         "\"huggingface_snapshot\"}}" +
         extra + ", \"packages\": [" + packages + "]}";
}

// Feeds the packages of one spec through add_package into a single map, the way a test expects a
// catalogue to be filled. The backend is what the engine offers; a card may still end up with
// another one, as the text-to-speech cases show. The spec must have a "packages" array, because
// the result of as_array is dereferenced unchecked.
Map map_of(const std::string& model_spec, const std::string& backend = "cuda") {
  Map map;
  Value spec = js(model_spec);
  for (const Value& package : *spec["packages"].as_array()) add_package(map, spec, package, backend, test_index());
  return map;
}

TEST(AudioCatalogRelative, RefusesEverythingButPlainNames) {
  // The refused names cover the empty string, empty components (a//b, a/), dot components at the
  // start or in the middle, an absolute path, a colon and a backslash. A space is allowed, since
  // real folder names such as "My Set" contain one.
  for (const char* bad : {"", "a//b", "a/", "./a", "../a", "/a", "a:b", "a\\b", "a/../b", "."}) {
    EXPECT_FALSE(relative(bad)) << bad;
  }
  EXPECT_TRUE(relative("a/b.gguf"));
  EXPECT_TRUE(relative("My Set/a.gguf"));
}

TEST(AudioCatalogTasks, FollowTheModelSpecAndTheId) {
  // For a family with two tasks the package id decides: "sfx" or "music" inside the id narrows the
  // list to that task, and an id with neither keeps both in spec order. The family latentsync
  // becomes "other" whatever it declares, and so does an empty task list, so the result is not
  // empty in these cases.
  Value spec = js(R"({"family": "x", "tasks": ["music", "sfx"]})");
  EXPECT_EQ(tasks(spec, "pkg_small_sfx_q8"), std::vector<std::string>{"sfx"});
  EXPECT_EQ(tasks(spec, "pkg_small_music_q8"), std::vector<std::string>{"music"});
  EXPECT_EQ(tasks(spec, "pkg"), (std::vector<std::string>{"music", "sfx"}));
  EXPECT_EQ(tasks(js(R"({"family": "latentsync", "tasks": ["tts"]})"), "p"), std::vector<std::string>{"other"});
  EXPECT_EQ(tasks(js(R"({"family": "x", "tasks": []})"), "p"), std::vector<std::string>{"other"});
}

// One package and what must come of it. There are three outcomes: no entry at all (empty key), a
// card without a recipe (key but no path), and a card with a recipe (both set).
struct PackageCase {
  const char* name;
  std::string model_spec;
  std::string key;                  // empty: the package gives no entry
  std::optional<std::string> path;  // the recipe's path; none: download-only
  // The backend expected on the card, not the one passed in: map_of is called with its default
  // "cuda" in each case, so "cpu" here means the catalogue overrode the engine's backend.
  std::string backend = "cuda";
};

class AudioCatalogPackages : public ::testing::TestWithParam<PackageCase> {};

TEST_P(AudioCatalogPackages, GiveTheirEntryRecipeAndCard) {
  Map map = map_of(GetParam().model_spec);
  if (GetParam().key.empty()) {
    // Each case holds a single package, so an empty map proves that this package was dropped, not
    // filed under some other key.
    EXPECT_TRUE(map.empty());
    return;
  }
  // Has to be an ASSERT: at() on the next line would throw for a missing key and hide the spec
  // that caused it.
  ASSERT_EQ(map.count(GetParam().key), 1u) << GetParam().model_spec;
  const Package& package = map.at(GetParam().key);
  // The flag on the card and the presence of a recipe must agree. With a path, download_only is
  // false and the recipe exists; without one, it is true and the recipe is absent.
  EXPECT_EQ(package.card["download_only"], Value(!GetParam().path));
  EXPECT_EQ(package.card["backend"], Value(GetParam().backend));
  if (GetParam().path) {
    ASSERT_TRUE(package.recipe);
    EXPECT_EQ((*package.recipe)["path"], Value(*GetParam().path));
    EXPECT_EQ((*package.recipe)["backend"], Value(GetParam().backend));
  } else {
    EXPECT_FALSE(package.recipe);
  }
}

// A fragment without braces, meant to be appended after the last comma of a package object. The
// caller adds the closing brace.
const std::string kOne = R"("files": ["solo.gguf"])";

// Bad paths and a foreign download kind drop the package entirely, while a package that can be
// fetched but not started keeps a download-only card. In prefix_stripped, "weights/a.gguf" loses
// "weights/" and lands in target t, giving packages/t/a.gguf; voices.json beside it does not
// disturb the choice of the one GGUF. Two GGUFs leave no single model file, so there is no recipe,
// whereas the safetensors format uses the folder itself as path. latentsync declares tts but is
// filed as "other", and so keeps cuda instead of cpu.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioCatalogPackages,
    ::testing::Values(
        PackageCase{"one_gguf", family("musicfam", R"(["music"])", R"({"id": "p1", "target_directory": "p1", )" + kOne + "}"),
                    "cpp-music-p1", "packages/p1/solo.gguf"},
        PackageCase{"prefix_stripped",
                    family("musicfam", R"(["music"])",
                           R"({"id": "p2", "target_directory": "t", "strip_prefix": "weights/", "files": ["weights/a.gguf", "weights/voices.json"]})"),
                    "cpp-music-p2", "packages/t/a.gguf"},
        PackageCase{"file_outside_prefix",
                    family("musicfam", R"(["music"])",
                           R"({"id": "p3", "target_directory": "t", "strip_prefix": "weights", "files": ["weights/a.gguf", "other/a.gguf"]})"),
                    "", std::nullopt},
        PackageCase{"member_with_dotdot",
                    family("musicfam", R"(["music"])", R"({"id": "p4", "target_directory": "t", "files": ["../a.gguf"]})"), "", std::nullopt},
        PackageCase{"absolute_member",
                    family("musicfam", R"(["music"])", R"({"id": "p5", "target_directory": "t", "files": ["/etc/a.gguf"]})"), "", std::nullopt},
        PackageCase{"target_escaping",
                    family("musicfam", R"(["music"])", R"({"id": "p6", "target_directory": "../up", )" + kOne + "}"), "", std::nullopt},
        PackageCase{"two_ggufs",
                    family("musicfam", R"(["music"])", R"({"id": "p7", "target_directory": "t", "files": ["a.gguf", "b.gguf"]})"),
                    "cpp-music-p7", std::nullopt},
        PackageCase{"safetensors_folder",
                    family("musicfam", R"(["music"])",
                           R"({"id": "p8", "target_directory": "t", "format": "safetensors", "files": ["a.safetensors", "b.safetensors"]})"),
                    "cpp-music-p8", "packages/t"},
        PackageCase{"rknn_is_download_only",
                    family("musicfam", R"(["music"])", R"({"id": "p9", "target_directory": "t", "format": "rknn", )" + kOne + "}"),
                    "cpp-music-p9", std::nullopt},
        PackageCase{"tts_runs_on_cpu", family("ttsfam", R"(["tts"])", R"({"id": "t1", "target_directory": "t", )" + kOne + "}"),
                    "cpp-tts-t1", "packages/t/solo.gguf", "cpu"},
        PackageCase{"pocket_without_voices",
                    family("pocket_tts", R"(["tts"])", R"({"id": "pk", "target_directory": "t", )" + kOne + "}"),
                    "cpp-tts-pk", std::nullopt, "cpu"},
        PackageCase{"latentsync_is_other",
                    family("latentsync", R"(["tts"])", R"({"id": "ls", "target_directory": "t", )" + kOne + "}"),
                    "cpp-other-ls", std::nullopt},
        PackageCase{"unlaunchable_family",
                    family("xtts_v2", R"(["tts"])", R"({"id": "xt", "target_directory": "t", )" + kOne + "}"),
                    "cpp-tts-xt", std::nullopt, "cpu"},
        PackageCase{"extra_request_input",
                    family("musicfam", R"(["music"])", R"({"id": "ri", "target_directory": "t", )" + kOne + "}",
                           R"(, "options": {"request": [{"name": "reference_audio", "required": true}]})"),
                    "cpp-music-ri", std::nullopt},
        PackageCase{"wrong_download_kind",
                    family("musicfam", R"(["music"])",
                           R"({"id": "wk", "target_directory": "t", "download": {"kind": "git"}, )" + kOne + "}"),
                    "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioCatalogPackages, PocketVoicesComeFromEmbeddings) {
  // Voice names are the file stems found under embeddings/, so alice counts and x/bob.safetensors
  // does not. With at least one voice the family gets a recipe; the pocket_without_voices case
  // above shows the same family without one.
  Map map = map_of(family("pocket_tts", R"(["tts"])",
                          R"({"id": "pk", "target_directory": "t", "files": ["m.gguf", "embeddings/alice.safetensors", "x/bob.safetensors"]})"));
  ASSERT_TRUE(map.at("cpp-tts-pk").recipe);
  EXPECT_EQ((*map.at("cpp-tts-pk").recipe)["voices"], js(R"(["alice"])"));
  // Comparing the dumped text also pins the order of the keys, which the written recipe file
  // follows.
  EXPECT_EQ(map.at("cpp-tts-pk").recipe->dump(),
            R"({"family":"pocket_tts","kind":"tts","mode":"offline","path":"packages/t/m.gguf","backend":"cpu","voices":["alice"]})");
}

TEST(AudioCatalogPackages, IndexedPackagesTakeThePinnedRevisionAndSize) {
  // Two packages in one spec: the files of the first are in the test index, while the second names
  // a repository the index does not describe and brings its own revision.
  Map map = map_of(family("ttsfam", R"(["tts"])",
                          R"({"id": "in", "target_directory": "t", "strip_prefix": "Tts-GGUF", "files": ["Tts-GGUF/tts-q8.gguf", "Tts-GGUF/voices.json"]},
                             {"id": "out", "target_directory": "u", "download": {"repo": "else/where", "revision": "v2"}, "files": ["a.gguf"]})"));
  const Package& in = map.at("cpp-tts-in");
  EXPECT_EQ(in.revision, kRevision);
  // The stripped prefix moves behind the revision. A file is then requested by its short name, and
  // the URL still resolves to its full place in the repository.
  EXPECT_EQ(in.fetch_revision, kRevision + "/Tts-GGUF");
  // The sum over both files, 30 + 14 = 44 bytes. For the package outside the index the size stays
  // null further down, because nothing is known before the hub is asked.
  EXPECT_EQ(in.card["size"], Value(static_cast<unsigned long long>(kGguf.size() + kVoices.size())));
  ASSERT_TRUE(in.indexed);
  // The indexed entries keep the order of the package's "files" list, so position 1 is voices.json
  // with its git digest.
  EXPECT_EQ((*in.indexed)[1].git_oid, std::string(40, '1'));
  const Package& out = map.at("cpp-tts-out");
  EXPECT_EQ(out.revision, "v2");
  EXPECT_TRUE(out.card["size"].is_null());
  EXPECT_FALSE(out.indexed);
  EXPECT_EQ(out.card["repo"], Value("else/where"));
}

TEST(AudioCatalogPackages, ThePinnedSupertonicReplacesItsReadyMadeCard) {
  // This package id is filed under the plain key "supertonic" instead of the usual "cpp-tts-"
  // form, so that extend can merge it into the card that already has that key.
  Map map = map_of(family("supertonic", R"(["tts"])",
                          R"({"id": "supertonic_3_q8_0", "target_directory": "st", "strip_prefix": "Supertonic-3-GGUF", "files": ["Supertonic-3-GGUF/supertonic-3-q8_0.gguf"]})"));
  ASSERT_EQ(map.count("supertonic"), 1u);
  EXPECT_EQ(map.count("cpp-tts-supertonic_3_q8_0"), 0u);
  Value cards = js(R"({"supertonic": {"size": 454076228, "kind": "tts", "backend": "cpu"}})");
  extend(cards, map);
  EXPECT_EQ(cards["supertonic"].size(), 14u);
  // The size of the ready-made card wins over the 30 bytes from the test index, while missing
  // fields such as "package" are filled in from the map.
  EXPECT_EQ(cards["supertonic"]["size"], Value(454076228));
  EXPECT_EQ(cards["supertonic"]["package"], Value("supertonic_3_q8_0"));
  // Without a ready-made card nothing is added under a pinned key.
  Value none = Value::object();
  extend(none, map);
  EXPECT_EQ(none.size(), 0u);
}

TEST(AudioCatalogLoad, RefusesAManifestOfAnotherEngine) {
  TempDir dir;
  // The same file is rewritten on each pass. The texts lack a backend, name an unsupported one,
  // spell a supported one in capitals, and give a revision one digit shorter than the pinned
  // 97ec89001d49, so neither case folding nor a shortened revision is accepted.
  for (auto [text, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"revision": "97ec89001d49"})", "Missing audio.cpp backend"},
           {manifest("x", "rocm"), "Incompatible audio.cpp engine"},
           {manifest("x", "CUDA"), "Incompatible audio.cpp engine"},
           {manifest("x", "cuda", "97ec89001d4"), "Incompatible audio.cpp engine"}}) {
    write_file(dir / "build.json", text);
    auto loaded = load(dir / "build.json", test_index());
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error().message(), message);
  }
}

TEST(AudioCatalogLoad, ReadsTheFamiliesTheManifestNames) {
  TempDir dir;
  // The revision here has 40 digits, 12 pinned ones and 28 zeros, and still matches: a longer
  // revision is accepted when it starts with the pinned one.
  write_file(dir / "build.json", manifest("musicfam,ttsfam,absent,bad id", "vulkan",
                                          "97ec89001d49" + std::string(28, '0')));
  write_file(dir / "model_specs/musicfam.json", family("musicfam", R"(["music"])", R"({"id": "m", "target_directory": "m", )" + kOne + "}"));
  write_file(dir / "model_specs/ttsfam.json", family("other_name", R"(["tts"])", R"({"id": "t", "target_directory": "t", )" + kOne + "}"));
  auto loaded = load(dir / "build.json", test_index());
  ASSERT_TRUE(loaded) << loaded.error().chain_text();
  // Four names give one entry without failing the load. ttsfam is left out because its file
  // declares the family "other_name", "absent" has no file, and "bad id" has none either and is no
  // plain name.
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->begin()->first, "cpp-music-m");
  EXPECT_EQ(loaded->begin()->second.card["backend"], Value("vulkan"));
}

TEST(AudioCatalogSelect, RefusesDuplicatesAndUnknownPackages) {
  Map map = map_of(family("musicfam", R"(["music"])", R"({"id": "p1", "target_directory": "p1", )" + kOne + "}"));
  // An id that does not belong to this catalogue, like brevix-q4, is passed over without an error,
  // so a mixed choice can be handed in whole. An unknown id of the catalogue's own form, like
  // cpp-music-nope, is an error instead, and launchable draws the same line.
  auto chosen = select("/m", {"cpp-music-p1", "brevix-q4"}, map);
  ASSERT_TRUE(chosen);
  ASSERT_EQ(chosen->size(), 1u);
  EXPECT_EQ((*chosen)[0].path(), fs::path("/m/audio.cpp/cpp-music-p1.json"));
  EXPECT_EQ(select("/m", {"cpp-music-p1", "cpp-music-p1"}, map).error().message(), "Duplicate audio.cpp selection");
  EXPECT_EQ(select("/m", {"cpp-music-nope"}, map).error().message(), "Unknown audio.cpp package");
  EXPECT_TRUE(launchable("brevix-q4", map));
  EXPECT_TRUE(launchable("cpp-music-p1", map));
  EXPECT_FALSE(launchable("cpp-music-nope", map));
}

// A models folder and a hub serving the packages' files.
class AudioCatalogInstall : public ::testing::Test {
 protected:
  // Points downloads at the local hub and cuts the tests off from the machine they run on: the
  // token variables and HF_HOME are unset, and HOME moves into the temporary folder, so no login
  // of the user is picked up.
  AudioCatalogInstall()
      : env_{{"HF_ENDPOINT", hub.endpoint()}, {"HF_TOKEN", std::nullopt}, {"HF_TOKEN_PATH", std::nullopt},
             {"HF_HOME", std::nullopt}, {"HOME", (dir / "home").string()}} {
    // "spaced" is covered by the index and has a prefix with a space in it, which tests the URL
    // encoding. "listed" lives in another repository, so its sizes and digests must come from the
    // hub's listing.
    map = map_of(family("ttsfam", R"(["tts"])",
                        R"({"id": "spaced", "target_directory": "sp", "strip_prefix": "My Set/weights", "files": ["My Set/weights/a.gguf"]},
                           {"id": "listed", "target_directory": "li", "download": {"repo": "else/where", "revision": "v2"}, "files": ["x/b.gguf"]})"));
  }
  // Both the result of select and its first element are used unchecked, so the key must exist in
  // map. The Selection is returned by value because the vector it sits in ends with this
  // expression.
  Selection pick(const std::string& key) { return *std::move(*select(models(), {key}, map)).begin(); }
  fs::path models() const { return dir / "models"; }
  tunewick::Status install(const Selection& selection) {
    return selection.install(std::nullopt, cancel, nullptr, fast);
  }

  TempDir dir;
  Hub hub;
  // Must stay below dir and hub: members are initialised in declaration order, and the environment
  // is built from the hub's endpoint and the temporary folder.
  ScopedEnv env_;
  Map map;
  std::atomic<bool> cancel{false};
  tunewick::fetch::Timing fast{std::chrono::milliseconds(2000), std::chrono::milliseconds(10), std::chrono::milliseconds(10)};
};

TEST_F(AudioCatalogInstall, FetchesThroughTheEncodedPrefixAndStoresUnderThePackagePath) {
  hub.put("My Set/weights/a.gguf", kGguf);
  Selection spaced = pick("cpp-tts-spaced");
  ASSERT_TRUE(install(spaced));
  EXPECT_EQ(read_file(models() / "audio.cpp/packages/sp/a.gguf"), kGguf);
  // The exact text matters: two-space indent, fixed key order, no newline at the end. The path is
  // relative to the audio.cpp folder, not to the models folder.
  EXPECT_EQ(read_file(spaced.path()),
            "{\n  \"family\": \"ttsfam\",\n  \"kind\": \"tts\",\n  \"mode\": \"offline\",\n  \"path\": "
            "\"packages/sp/a.gguf\",\n  \"backend\": \"cpu\"\n}");
  bool fetched = false;
  for (const auto& seen : hub.seen()) {
    // Each path segment is encoded on its own: the space becomes %20 and the dot of the file name
    // %2E, while the slashes between segments stay.
    if (seen.target == "/org/gguf/resolve/" + kRevision + "/My%20Set/weights/a%2Egguf") fetched = true;
  }
  EXPECT_TRUE(fetched);
  EXPECT_TRUE(*spaced.configured());
  EXPECT_TRUE(spaced.present());
  EXPECT_EQ(installed(models(), map), std::vector<std::string>{"cpp-tts-spaced"});
  auto preview = spaced.preview();
  EXPECT_TRUE(preview->sizes_known);
  EXPECT_EQ(preview->remaining, 0u);
  EXPECT_FALSE(preview->needs_install);
}

TEST_F(AudioCatalogInstall, ATamperedFileIsRefusedAndNoRecipeWritten) {
  // Same length as the real file, so a size check cannot notice the change and the SHA-256 from
  // the index has to.
  hub.put("My Set/weights/a.gguf", std::string(kGguf.size(), 'Z'));
  Selection spaced = pick("cpp-tts-spaced");
  auto result = install(spaced);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "a.gguf did not match its checksum and was removed; download it again");
  EXPECT_FALSE(fs::exists(spaced.path()));
  EXPECT_FALSE(fs::exists(models() / "audio.cpp/packages/sp/a.gguf"));
}

TEST_F(AudioCatalogInstall, ALinkOnTheWayToAFileIsRefusedBeforeAnythingIsFetched) {
  fs::create_directories(models() / "audio.cpp/packages");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", models() / "audio.cpp/packages/sp");
  // The hub could serve the file, so the empty request list below shows that the path check comes
  // before the network. The error names the linked folder, not the file beneath it.
  hub.put("My Set/weights/a.gguf", kGguf);
  auto result = install(pick("cpp-tts-spaced"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Linked audio.cpp package path: " + (models() / "audio.cpp/packages/sp").string());
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_TRUE(hub.seen().empty());
}

TEST_F(AudioCatalogInstall, ALinkedRecipeIsRefusedAndItsTargetUntouched) {
  write_file(dir / "outside.json", "theirs");
  fs::create_directories(models() / "audio.cpp");
  // The link sits where the recipe would be written. Writing through it would overwrite a file
  // outside the models folder.
  fs::create_symlink(dir / "outside.json", models() / "audio.cpp/cpp-tts-spaced.json");
  hub.put("My Set/weights/a.gguf", kGguf);
  auto result = install(pick("cpp-tts-spaced"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Linked audio.cpp recipe");
  EXPECT_EQ(read_file(dir / "outside.json"), "theirs");
}

TEST_F(AudioCatalogInstall, RecipesInAnotherKeyOrderCountButOtherContentIsKept) {
  Selection spaced = pick("cpp-tts-spaced");
  // The keys are in reverse order compared with what install writes, yet the recipe counts as
  // configured, since the content is compared and not the text.
  write_file(spaced.path(), R"({"backend": "cpu", "path": "packages/sp/a.gguf", "mode": "offline", "kind": "tts", "family": "ttsfam"})");
  EXPECT_TRUE(*spaced.configured());
  write_file(spaced.path(), R"({"backend": "cpu", "path": "packages/sp/a.gguf", "mode": "offline", "kind": "tts", "family": "ttsfam", "x": 1})");
  // One extra key turns the recipe into the user's own. That is reported as an error, not as "not
  // configured", so install stops too and leaves the edited file as it is.
  EXPECT_EQ(spaced.configured().error().message(), "Keeping custom recipe " + spaced.path().string());
  hub.put("My Set/weights/a.gguf", kGguf);
  EXPECT_FALSE(install(spaced));
  EXPECT_NE(read_file(spaced.path()).find("\"x\": 1"), std::string::npos);
}

TEST_F(AudioCatalogInstall, AnUnindexedPackageIsListedFromTheHubAtItsRevision) {
  Selection listed = pick("cpp-tts-listed");
  auto preview = listed.preview();
  EXPECT_FALSE(preview->sizes_known);
  EXPECT_TRUE(preview->needs_install);

  // The same Selection is installed three times against changing listings. First the wanted file
  // is absent, then it is listed with a size but no digest, and both are refused; the third
  // listing has a SHA-256 under "lfs", which is enough to verify the download.
  hub.listing("else/where", R"([{"type": "file", "path": "x/other.gguf", "size": 3, "oid": ")" + std::string(40, '2') + R"("}])");
  EXPECT_EQ(install(listed).error().message(), "Missing x/b.gguf in else/where");
  hub.listing("else/where", R"([{"type": "file", "path": "x/b.gguf", "size": 3}])");
  EXPECT_EQ(install(listed).error().message(), "Missing digest for x/b.gguf");

  const std::string content = "abc";
  hub.listing("else/where", R"([{"type": "file", "path": "x/b.gguf", "size": 3, "lfs": {"oid": ")" +
                                tunewick::sha256_hex(content) + R"(", "size": 3}}])");
  hub.put("x/b.gguf", content);
  ASSERT_TRUE(install(listed));
  EXPECT_EQ(read_file(models() / "audio.cpp/packages/li/x/b.gguf"), content);
  bool at_revision = false;
  // Compares just the beginning of the target, so query parameters after the revision do not
  // matter.
  for (const auto& seen : hub.seen()) at_revision = at_revision || seen.target.rfind("/api/models/else/where/tree/v2", 0) == 0;
  EXPECT_TRUE(at_revision);
}

}  // namespace
}  // namespace tunewick_desktop::audio_catalog
