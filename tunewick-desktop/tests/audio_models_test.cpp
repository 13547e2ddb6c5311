// The ready-made audio.cpp models: what the installed engine offers, their
// recipes, their installs from the hub (stopped and continued) and the saved
// engine choice.
#include "tunewick-desktop/audio_models.hpp"

#include <gtest/gtest.h>

#include "shared/digest.hpp"
#include "shared/tests/support.hpp"
#include "tunewick-desktop/tests/acquire_support.hpp"

namespace tunewick_desktop::audio_models {
namespace {

using namespace test_acquire;
using tunewick::json::Value;
using tunewick::test_support::js;

// Forty characters, the length of a full Git commit id. The entries put it into their URLs, and
// the select test expects it back from revision().
const std::string kRevision(40, 'a');

// Digest and size are computed from `content`, so an install matches only when the hub serves
// exactly these bytes. `recipe` has to be JSON text already, since it is pasted in unquoted; the
// other strings are not escaped.
std::string entry(const std::string& repository, const std::string& file, const std::string& content,
                  const std::string& recipe) {
  return "{\"recipe\": " + recipe + ", \"url\": \"https://huggingface.co/" + repository + "/resolve/" + kRevision +
         "/" + file + "\", \"sha256\": \"" + tunewick::sha256_hex(content) + "\", \"size\": " +
         std::to_string(content.size()) + "}";
}

// A 2 MiB model file, so that a paced transfer can be stopped halfway.
const std::string kQ4 = [] {
  std::string bytes(2 << 20, '\0');
  // The values run 0, 131, 11, 142 and repeat every 251 bytes, a length that divides no power of
  // two. Blocks joined at a wrong round offset therefore give different bytes, which a file of
  // zeros would hide.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 251);
  return bytes;
}();
const std::string kTts = "supertonic weights";

// Built at start-up from the constants above, which must stay earlier in the file to be
// initialised first. The entries differ where the tests need it: one recipe names no backend, one
// names "cpu", and moss_soundeffect is a family the fixture's engine does not list.
const std::string kCatalogue = "{\"brevix-q4\": " +
                               entry("org/tw", "tw-q4.gguf", kQ4, R"({"family": "tunewick", "kind": "music", "mode": "streaming"})") +
                               ", \"moss-sfx\": " +
                               entry("org/gguf", "moss.gguf", "moss", R"({"family": "moss_soundeffect", "kind": "sfx"})") +
                               ", \"supertonic\": " +
                               entry("org/gguf", "st.gguf", kTts, R"({"family": "supertonic", "kind": "tts", "backend": "cpu"})") + "}";

class AudioModels : public ::testing::Test {
 protected:
  // The order of the members counts: env takes the hub's endpoint and the world's folder, so both
  // have to be constructed before it.
  AudioModels()
      : env{{"HF_ENDPOINT", hub.endpoint()}, {"HF_TOKEN", std::nullopt}, {"HF_TOKEN_PATH", std::nullopt},
            {"HF_HOME", std::nullopt}, {"HOME", (world.dir / "home").string()}} {
    sources.host = world.bare();
    sources.ready_made = kCatalogue;
    // A pointer, not a copy: packages that a test adds later show up in sources with no further
    // step.
    sources.packages = &packages;
    engine("tunewick,supertonic");
  }
  // The pinned engine as if installed in its target folder.
  void engine(const std::string& families, const std::string& backend = "cuda",
              const std::string& revision = "97ec89001d49" + std::string(28, '0')) {
    write_file(world.target() / "audiocpp_server", world.server);
    // Calling engine() again overwrites the manifest, which is how a test swaps families, backend
    // or revision midway.
    write_file(world.target() / "build.json", manifest(families, backend, revision));
  }
  std::vector<std::string> ids() {
    std::vector<std::string> found;
    for (const auto& [id, e] : catalog(sources)) found.push_back(id);
    return found;
  }
  // Only for an id that is offered at that moment: the result is dereferenced unchecked, and an id
  // that select passes over would leave no first element.
  Model model(const std::string& id) { return (*select(world.models(), {id}, sources))[0]; }

  EngineWorld world;
  Hub hub;
  ScopedEnv env;
  audio_catalog::Map packages;
  Sources sources;
  std::atomic<bool> cancel{false};
  tunewick::fetch::Timing fast{std::chrono::milliseconds(5000), std::chrono::milliseconds(10), std::chrono::milliseconds(10)};
};

TEST_F(AudioModels, OfferWhatTheEngineManifestRuns) {
  EXPECT_EQ(ids(), (std::vector<std::string>{"brevix-q4", "supertonic"}));
  auto offered = catalog(sources);
  // The recipe without a backend takes the manifest's; the one that names "cpu" keeps its own
  // although the engine is a cuda build.
  EXPECT_EQ(offered.at("brevix-q4").recipe["backend"], Value("cuda"));
  EXPECT_EQ(offered.at("supertonic").recipe["backend"], Value("cpu"));

  // The space becomes part of the second name, so supertonic is no longer found: the list is split
  // at commas but not trimmed.
  engine("tunewick, supertonic");
  EXPECT_EQ(ids(), std::vector<std::string>{"brevix-q4"});
  // Each pair breaks one condition: another backend, the right one in capitals, a revision one
  // character short of the twelve that are pinned, and a longer one that starts differently.
  for (auto [backend, revision] : std::vector<std::pair<std::string, std::string>>{
           {"rocm", "97ec89001d49"}, {"CUDA", "97ec89001d49"}, {"cuda", "97ec89001d4"}, {"cuda", "0000000000000"}}) {
    engine("tunewick", backend, revision);
    EXPECT_TRUE(ids().empty()) << backend << " " << revision;
  }
  write_file(world.target() / "build.json", "not json");
  EXPECT_TRUE(ids().empty());
  Sources elsewhere = sources;
  elsewhere.host.home = world.dir / "nowhere";
  EXPECT_TRUE(catalog(elsewhere).empty());
}

TEST_F(AudioModels, SelectRefusesUnknownAndRepeatedIds) {
  EXPECT_EQ(select(world.models(), {"brevix-q4", "brevix-q4"}, sources).error().message(),
            "Unknown, unavailable or duplicate audio.cpp model");
  // In the catalogue, yet refused like an unknown id, because the installed engine does not run
  // its family.
  EXPECT_EQ(select(world.models(), {"moss-sfx"}, sources).error().message(),
            "Unknown, unavailable or duplicate audio.cpp model");
  // Ids that start like those of package cards are skipped, not refused: the call succeeds with an
  // empty list.
  EXPECT_TRUE(select(world.models(), {"cpp-tts-x", "cpp-music-y"}, sources)->empty());
  Model q4 = model("brevix-q4");
  EXPECT_EQ(q4.repository(), "org/tw");
  EXPECT_EQ(q4.revision(), kRevision);
  // The engine's backend and the file name are appended after the recipe's own keys, whose order
  // is kept.
  EXPECT_EQ(q4.recipe().dump(),
            R"({"family":"tunewick","kind":"music","mode":"streaming","backend":"cuda","path":"tw-q4.gguf"})");
}

TEST_F(AudioModels, InstallsAFileAndItsRecipeFromTheHub) {
  hub.put("st.gguf", kTts);
  Model tts = model("supertonic");
  ASSERT_TRUE(tts.install(std::nullopt, cancel, nullptr, fast));
  EXPECT_EQ(read_file(world.models() / "audio.cpp/st.gguf"), kTts);
  EXPECT_EQ(read_file(tts.path()),
            "{\n  \"family\": \"supertonic\",\n  \"kind\": \"tts\",\n  \"backend\": \"cpu\",\n  \"path\": \"st.gguf\"\n}");
  EXPECT_EQ(installed(world.models(), sources), std::vector<std::string>{"supertonic"});
  // One byte short of the catalogue's size is not installed.
  write_file(world.models() / "audio.cpp/st.gguf", kTts.substr(1));
  // 17 bytes instead of 18, with the recipe still in place: a recipe alone does not make a model
  // installed.
  EXPECT_TRUE(installed(world.models(), sources).empty());
}

TEST_F(AudioModels, AStoppedDownloadContinuesFromTheBytesItReached) {
  hub.put("tw-q4.gguf", kQ4);
  // Without pacing, the whole file could arrive before the cancel takes effect.
  hub.pace(std::chrono::milliseconds(20));
  Model q4 = model("brevix-q4");
  std::uint64_t reached = 0;
  auto stopped = q4.install(std::nullopt, cancel, [&](const tunewick::fetch::Progress& p) {
    // 262,144 bytes is an eighth of the file. `reached` follows later reports too, until the
    // transfer notices the flag, so it ends at the last count reported.
    if (!p.checking && p.bytes_done > 256 * 1024) {
      reached = p.bytes_done;
      cancel = true;
    }
  }, fast);
  ASSERT_FALSE(stopped);
  ASSERT_TRUE(stopped.error().find<tunewick::fetch::Cancelled>());
  // The recipe must not appear before its model file is complete.
  EXPECT_FALSE(fs::exists(q4.path()));
  ASSERT_GT(reached, 0u);

  // install is given the same flag again; left set, it would stop the second run as well.
  cancel = false;
  hub.pace(std::chrono::milliseconds(0));
  ASSERT_TRUE(q4.install(std::nullopt, cancel, nullptr, fast));
  EXPECT_EQ(read_file(world.models() / "audio.cpp/tw-q4.gguf"), kQ4);
  std::string resumed;
  for (const auto& seen : hub.seen()) {
    // The hub sees the name percent-encoded, with %2D for the hyphen and %2E for the dot. Requests
    // without a range are passed over, and the last match wins.
    if (seen.target.find("tw%2Dq4%2Egguf") != std::string::npos && !seen.range.empty()) resumed = seen.range;
  }
  ASSERT_FALSE(resumed.empty());
  // Dropping the six characters of "bytes=" leaves, for example, "300000-", of which stoull reads
  // 300000. The start may lie beyond `reached`, as bytes can be stored after the last report.
  EXPECT_GE(std::stoull(resumed.substr(6)), reached);
  EXPECT_TRUE(*q4.configured());
}

TEST_F(AudioModels, RecipesOfOthersAreKept) {
  Model tts = model("supertonic");
  // The same keys and values in another order still count as this model's recipe, so the
  // comparison is not one of text.
  write_file(tts.path(), R"({"path": "st.gguf", "backend": "cpu", "kind": "tts", "family": "supertonic"})");
  EXPECT_TRUE(*tts.configured());
  for (std::string other : std::vector<std::string>{R"({"path": "st.gguf", "backend": "cpu", "kind": "tts", "family": "supertonic", "x": 1})",
                            "not json", std::string(70'000, ' ') + "{}"}) {
    write_file(tts.path(), other);
    EXPECT_EQ(tts.configured().error().message(),
              "Keeping existing custom recipe " + tts.path().string() + ". Choose another model directory.");
  }
  hub.put("st.gguf", kTts);
  // The file from the loop's last turn is enough to make install fail, though the hub could serve
  // the model.
  EXPECT_FALSE(tts.install(std::nullopt, cancel, nullptr, fast));
  // create_symlink fails on a name that exists. The link's target is not created here, so the
  // refusal concerns the link itself.
  fs::remove(tts.path());
  fs::create_symlink(world.dir / "elsewhere.json", tts.path());
  EXPECT_EQ(tts.configured().error().message(), "Choose a model folder without linked audio.cpp files");
}

TEST_F(AudioModels, CardsMergeThePackageCards) {
  Value spec = js(R"({"family": "supertonic", "tasks": ["tts"], "package_defaults": {"download": {"repo": "org/gguf", "kind": "huggingface_snapshot"}},
                      "packages": [{"id": "supertonic_3_q8_0", "target_directory": "st", "files": ["st.gguf"]},
                                   {"id": "voice_two", "target_directory": "v2", "files": ["v2.gguf"]}]})");
  for (const Value& package : *spec["packages"].as_array()) {
    audio_catalog::add_package(packages, spec, package, "cuda", audio_catalog::Index{});
  }
  Value all = cards(sources);
  EXPECT_EQ(all["brevix-q4"].dump(), R"({"size":2097152,"kind":"music","backend":"cuda"})");
  // The first package names the repository and file of the ready-made supertonic, so both share
  // one card: the size is the catalogue's, the family comes from the package. The second package
  // matches no entry and gets a card of its own.
  EXPECT_EQ(all["supertonic"]["size"], Value(static_cast<unsigned long long>(kTts.size())));
  EXPECT_EQ(all["supertonic"]["family"], Value("supertonic"));
  EXPECT_EQ(all["cpp-tts-voice_two"]["download_only"], Value(false));
}

TEST_F(AudioModels, TheSavedEngineMustBeASeparateBuildThatRunsTheModel) {
  Value spec = js(R"({"family": "supertonic", "tasks": ["tts"], "package_defaults": {"download": {"repo": "org/gguf", "kind": "huggingface_snapshot"}},
                      "packages": [{"id": "supertonic_3_q8_0", "target_directory": "st", "files": ["st.gguf"]}]})");
  audio_catalog::add_package(packages, spec, (*spec["packages"].as_array())[0], "cuda", audio_catalog::Index{});
  write_file(world.engine() / "mine/audiocpp_server", world.server);
  write_file(world.engine() / "mine/build.json", manifest("supertonic", "vulkan"));
  auto saved = [&](const std::string& build, const std::string& id) {
    return saved_engine(js(R"({"launch": {"model": "audiocpp", "audiocpp": ")" + id + R"(", "audiocpp_version": ")" + build + R"("}})"),
                        sources);
  };
  EXPECT_EQ(saved("mine", "supertonic"), std::make_pair(std::string("supertonic"), std::string("mine")));
  // Installed by this program and changed since, the build would not start: it is not offered.
  tunewick::audio_install::Asset other;
  // Only the digest is wrong; the size below is the real one, so a check of the size alone would
  // not notice.
  other.sha256 = tunewick::sha256_hex(world.server + "x");
  other.binary_size = world.server.size();
  ASSERT_TRUE(tunewick::audio_install::write_record(world.engine() / "mine", other));
  EXPECT_FALSE(saved("mine", "supertonic"));
  // With the record gone, the refusals that follow have causes of their own.
  std::filesystem::remove(world.engine() / "mine/install.json");
  // The pinned engine lists the family too, but it is not a separate build.
  EXPECT_FALSE(saved("97ec89001d49", "supertonic"));
  EXPECT_FALSE(saved("external", "supertonic"));
  EXPECT_FALSE(saved("absent", "supertonic"));
  EXPECT_FALSE(saved("mine", "brevix-q4"));  // a ready-made card without a package card has no family
  write_file(world.engine() / "mine/build.json", manifest("other", "vulkan"));
  EXPECT_FALSE(saved("mine", "supertonic"));
}

}  // namespace
}  // namespace tunewick_desktop::audio_models
