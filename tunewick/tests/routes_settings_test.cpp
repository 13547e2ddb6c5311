// The settings routes over real HTTP on loopback: the folders and launch
// choices and their change, the installed model families, the release check
// and the desktop's behaviour, on an App whose worker is the scriptable fake.
#include "tunewick/daemon/routes_settings.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/audio_install.hpp"
#include "shared/catalogue/addons.hpp"
#include "shared/digest.hpp"
#include "shared/settings.hpp"
#include "shared/tests/loopback_hub.hpp"
#include "shared/tests/runtime_support.hpp"
#include "tunewick/tests/routes_fixture.hpp"

namespace tunewick::daemon::api {
namespace {

using routes_fixture::Answer;
using routes_fixture::ControlRoutes;
using routes_fixture::kRun;
using routes_fixture::RoutesTest;
using test_support::js;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tray choice is read, changed and read again, so the second GET proves that the service kept
// it, and settings::read proves that the same change reached the saved settings.
TEST_F(RoutesTest, InfoSettingsAndDesktop) {
  start();
  json::Value info = get("/api/info").json();
  EXPECT_EQ(info["readiness"], json::Value("ready"));
  EXPECT_EQ(info["busy"], json::Value(false));
  json::Value snapshot = get("/api/settings").json();
  EXPECT_EQ(snapshot["models"], json::Value((root / "models").string()));

  EXPECT_EQ(get("/api/desktop").body, R"({"close_to_tray":false})");
  EXPECT_EQ(post("/api/desktop", R"({"close_to_tray":true})").body, R"({"close_to_tray":true})");
  EXPECT_EQ(get("/api/desktop").body, R"({"close_to_tray":true})");
  EXPECT_EQ(settings::read()["close_to_tray"], json::Value(true));
  EXPECT_TRUE(sent("cover_check").empty()) << "no add-on check without a folder";
}

TEST_F(RoutesTest, UpdateWithoutCheckAnswersTheStatusAndSavesChoices) {
  // An unreachable feed: a request to it would fail the check, not hang.
  ::setenv("TUNEWICK_UPDATE_URL", "http://127.0.0.1:9/feed.json", 1);
  start();
  Answer a = post("/api/update", R"({"auto":false})");
  ::unsetenv("TUNEWICK_UPDATE_URL");
  // The variable is already removed here: a failing ASSERT_EQ returns from the test at once and
  // would otherwise leave it set for later tests in the same process.
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["checked"], json::Value(false)) << a.body;
  EXPECT_EQ(a.json()["auto"], json::Value(false));
  // An empty body is accepted as well and, like the one with only "auto", must not set off a
  // check.
  EXPECT_EQ(post("/api/update", "").json()["checked"], json::Value(false));
}

// One refused request body with the error it must bring. The name becomes the end of the
// GoogleTest name, so it has to be unique in the table and made of letters and digits.
struct SettingsRefusal {
  std::string name;
  std::string body;  // "{models}" stands for a folder with lm, dit and decoder, "{root}" for the test folder
  // Goes through the "{models}" replacement too, but not through the one for "{root}", so a
  // message can't use the latter.
  std::string message;
  // Marks the launch record as coming from the command line before the start. It stands last with
  // a default, so that the other rows can leave it out.
  bool from_cli = false;
};
// GoogleTest finds this by argument-dependent lookup and shows the name of a failing row instead
// of the bytes of the struct.
void PrintTo(const SettingsRefusal& c, std::ostream* os) { *os << c.name; }
class SettingsRefused : public ControlRoutes, public ::testing::WithParamInterface<SettingsRefusal> {};

// Replaces every occurrence of key. The search goes on behind the inserted value, so a value that
// contains the key is not expanded again, which would never end: "{root}/lib" with "/t" becomes
// "/t/lib", and the next search begins at index 2. The key must not be empty, as an empty one is
// found at every position.
std::string filled(std::string text, std::string_view key, const std::string& value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// All rows run against the same prepared folders, so what differs between two refusals is the
// request body and, for one row, the source of the launch record.
TEST_P(SettingsRefused, LeavesTheSettingsAndThePassAlone) {
  const SettingsRefusal& c = GetParam();
  if (c.from_cli) launch_record.set("model_source", "cli");
  const fs::path models = models_with({"lm", "dit", "decoder"});
  // The same set without a decoder, used by the NoDecoder row only.
  models_with({"lm", "dit"}, "models3");
  // "~" in a request stands for root/home. The file really exists there, so the row that names it
  // is refused for its extension and not because nothing was found.
  fs::create_directories(root / "home" / "adapters");
  std::ofstream(root / "home" / "adapters" / "style.bin") << "x";
  // A complete recipe with its weights file: the rows asking for "tiny" get past the recipe and
  // fail on the engine build, while "big" has no recipe at all.
  fs::create_directories(models / "audio.cpp");
  std::ofstream(models / "audio.cpp" / "tiny.gguf") << "GGUF";
  std::ofstream(models / "audio.cpp" / "tiny.json") << R"({"family":"tunewick","backend":"cpu","path":"tiny.gguf"})";
  start();
  // One call replaces one key, and a body may use both, so the calls are nested.
  const std::string body = filled(filled(c.body, "{models}", models.string()), "{root}", root.string());
  Answer a = post("/api/settings", body);
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.json()["error"], json::Value(filled(c.message, "{models}", models.string()))) << a.body;
  // A refusal has to come before anything is written: the saved settings are still null, not
  // merely unchanged in the fields that were sent.
  EXPECT_TRUE(saved_settings().is_null()) << saved_settings().dump();
  // An accepted change sets both flags, so both must still be false for the running pass to go on.
  EXPECT_FALSE(app->service.shutting_down);
  EXPECT_FALSE(app->service.restart);
}

// The first rows lack a usable "models" or "audio"; a missing key is answered with just its quoted
// name, and an array counts as an object without "models". The later rows have both folders and
// fail on the launch choice or on the content of the models folder. The two engine rows differ in
// the build they name: without "audiocpp_version" the message gives the default build, with it the
// requested one, "mine". The row name completes the test name, as in
// Table/SettingsRefused.LeavesTheSettingsAndThePassAlone/NoModels.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsRefused,
    ::testing::Values(
        SettingsRefusal{"NoModels", R"({"audio":"/tmp"})", "'models'"},
        SettingsRefusal{"ModelsNotAText", R"({"models":5,"audio":"/tmp"})", "expected str, bytes or os.PathLike object"},
        SettingsRefusal{"NoAudio", R"({"models":"{models}"})", "'audio'"},
        SettingsRefusal{"NotAnObject", R"([1,2])", "'models'"},
        SettingsRefusal{"BadLaunchChoice", R"({"models":"{models}","audio":"{root}/lib","launch":{"mode":"fast"}})",
                        "Unknown mode fast"},
        SettingsRefusal{"RelativeLora",
                        R"({"models":"{models}","audio":"{root}/lib","launch":{"lora":"adapter.safetensors"}})",
                        "Choose an existing local LoRA .safetensors file or adapter folder"},
        SettingsRefusal{"LoraOfAnotherExtension",
                        R"({"models":"{models}","audio":"{root}/lib","launch":{"lora":"~/adapters/style.bin"}})",
                        "Choose an existing local LoRA .safetensors file or adapter folder"},
        SettingsRefusal{"LoraOnACommandLineModel",
                        R"({"models":"{models}","audio":"{root}/lib","launch":{"model":"yue2","lora":null}})",
                        "This service uses command-line model settings. Restart it with --lora", true},
        SettingsRefusal{"NoDecoder", R"({"models":"{root}/models3","audio":"{root}/lib"})",
                        "The models directory must contain the lm, dit and decoder folders"},
        SettingsRefusal{"MissingFamily", R"({"models":"{models}","audio":"{root}/lib","launch":{"model":"yue2"}})",
                        "Install YuE2 first with tunewick setup --model yue2 --models \"{models}\""},
        SettingsRefusal{"AudioCppWithoutItsEngine",
                        R"({"models":"{models}","audio":"{root}/lib","launch":{"model":"audiocpp","audiocpp":"tiny"}})",
                        "Missing audio.cpp server. Install build 97ec89001d49 or select another installed build"},
        SettingsRefusal{"AudioCppWithoutItsRecipe",
                        R"({"models":"{models}","audio":"{root}/lib","launch":{"model":"audiocpp","audiocpp":"big"}})",
                        "Choose an installed audio.cpp model in MODELS/audio.cpp"},
        SettingsRefusal{"AudioCppOnAnotherBuild",
                        R"({"models":"{models}","audio":"{root}/lib",)"
                        R"("launch":{"model":"audiocpp","audiocpp":"tiny","audiocpp_version":"mine"}})",
                        "Missing audio.cpp server. Install build mine or select another installed build"}),
    [](const auto& info) { return info.param.name; });

// An add-on family becomes the launch choice only once its set-up has
// succeeded: its files fetched and its environment prepared, here from the
// loopback hub by a catalogue of the test's own and by the stand-in uv.
TEST_F(ControlRoutes, AnAddOnSelectionIsSavedOnlyOnceItsSetUpSucceeded) {
  testing::LoopbackHub hub;
  std::string text = "[";
  // One small file for each component of the selection. The language model gets a folder of its
  // own below orv15, while the other three are laid out together in orv15.
  for (const auto& [id, repository, directory, path] :
       {std::tuple{"4B", "o/lm-4b", "orv15/orvane-5Hz-lm-4B", "config.json"},
        std::tuple{"shared", "o/orvane", "orv15", "Qwen3-Embedding-0.6B/config.json"},
        std::tuple{"official-vae", "o/orvane", "orv15", "vae/config.json"},
        std::tuple{"turbo", "o/orvane", "orv15", "orvane-v15-turbo/model.safetensors"}}) {
    // The hub serves this text, and the catalogue entry takes its size and digest from the same
    // string, so the download agrees with the entry: "4B weights" is listed with 10 bytes.
    const std::string content = std::string(id) + " weights";
    hub.put_in(repository, path, content);
    // The text starts as "[", with length 1, so the first entry gets no comma and each later one
    // does.
    if (text.size() > 1) text += ",";
    text += fmt::format(
        R"({{"id":"{}","repository":"{}","revision":"{}","directory":"{}","files":[{{"path":"{}","size":{},"sha256":"{}"}}]}})",
        id, repository, std::string(40, 'a'), directory, path, content.size(), sha256_hex(content));
  }
  // The App gets this catalogue through the pointer, and the direct download and setup calls below
  // get it as an argument, so both sides judge the same files.
  const addons::Catalogue own = addons::parse_catalogue(text + "]").value();
  catalogue = &own;
  fs::create_directories(root / "bin");
  // The link carries the real tool's name, and root/bin comes first in the PATH set below, so it
  // is found before one in /usr/bin. What it prints is taken from smi.txt.
  fs::create_symlink(FAKE_NVIDIA_SMI, root / "bin" / "nvidia-smi");
  std::ofstream(root / "smi.txt") << "0, NVIDIA GeForce RTX 4090, 24576, 24000, 550.54\n";
  testing::ScopedEnv env{{"HF_ENDPOINT", hub.endpoint()},
                         {"HF_TOKEN", std::nullopt},
                         {"HF_TOKEN_PATH", std::nullopt},
                         {"TUNEWICK_PYTHON", std::nullopt},
                         {"TUNEWICK_RUNTIME_DIR", (root / "runtime").string()},
                         {"TUNEWICK_UV", FAKE_UV},
                         {"PATH", (root / "bin").string() + ":/usr/bin:/bin"},
                         {"FAKE_NVIDIA_SMI_OUTPUT", (root / "smi.txt").string()}};
  const fs::path models = models_with({"lm", "dit", "decoder"});
  start();
  const std::string body =
      settings_body(models, (root / "lib").string(), R"({"model":"orvane-1.5","orv_lm":"4B","orv_dit":"turbo"})");
  // The body names no VAE, yet the hint spells out "official": the command shown to the user
  // contains the default as well.
  const std::string hint = "Prepare Orvane 1.5 with tunewick setup --model orvane-1.5 --orv-lm 4B --orv-dit turbo "
                           "--orv-vae official --models \"" + models.string() + "\"";

  Answer before = post("/api/settings", body);
  EXPECT_EQ(before.status, 400);
  EXPECT_EQ(before.json()["error"], json::Value(hint)) << before.body;

  // The same selection as in the body, "4B" and "turbo"; with another one the set-up below would
  // not satisfy the request.
  addons::Addons selection;
  selection.orv15 = addons::Orv15::make("4B", {"turbo"}).value();
  std::atomic<bool> stop{false};
  // Only the first half of the set-up. The same request must still bring the same hint, which
  // shows that files on disk alone don't count as installed.
  ASSERT_TRUE(selection.download(models, std::nullopt, stop, nullptr, own));
  Answer files_only = post("/api/settings", body);
  EXPECT_EQ(files_only.status, 400) << "the files are there, the environment is not";
  EXPECT_EQ(files_only.json()["error"], json::Value(hint)) << files_only.body;
  EXPECT_TRUE(saved_settings().is_null()) << saved_settings().dump();
  EXPECT_FALSE(app->service.restart);

  // Now the environment is prepared too, and the body that was refused twice is accepted
  // unchanged.
  auto set_up = selection.setup(models, std::nullopt, stop, nullptr, nullptr, own, {}, true);
  ASSERT_TRUE(set_up) << set_up.error().chain_text();
  Answer after = post("/api/settings", body);
  ASSERT_EQ(after.status, 202) << after.body;
  const json::Value saved = saved_settings();
  // A change saved as a switch has its choice under pending_model.requested, a plain one at the
  // top level. Either is fine here, since this test is about whether the selection is saved and
  // not how.
  const json::Value& launch = saved.find("pending_model") ? saved["pending_model"]["requested"]["launch"] : saved["launch"];
  EXPECT_EQ(launch["model"], json::Value("orvane-1.5")) << saved.dump();
  EXPECT_EQ(launch["orv_dit"], json::Value("turbo")) << saved.dump();
  EXPECT_TRUE(app->service.restart);
}

TEST_F(ControlRoutes, ANewLibraryFolderIsSavedAndTheServiceRestarts) {
  // There is no plain "lm" folder: an int4 language model is enough for the models folder to be
  // accepted.
  const fs::path models = models_with({"lm-int4", "dit", "decoder"});
  start();
  Answer a = post("/api/settings", settings_body(models, "~/songs/new"));
  ASSERT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(a.body, R"({"restarting":true})");
  // The library folder did not exist before; "~" was resolved to root/home and the missing levels
  // were created.
  EXPECT_TRUE(fs::is_directory(root / "home" / "songs" / "new"));
  // The whole document is compared: both paths are saved in canonical form, and no "launch" key
  // appears because the request carried none. fs::canonical throws for a path that doesn't exist,
  // so the library folder must have been made by now.
  EXPECT_EQ(saved_settings(), js(fmt::format(R"({{"models":"{}","audio":"{}"}})", fs::canonical(models).string(),
                                             fs::canonical(root / "home" / "songs" / "new").string())));
  EXPECT_TRUE(app->service.restart);
  EXPECT_TRUE(app->service.shutting_down);
  // The front end ends the pass on its own.
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
}

// Both requests are held at the lifecycle lock until both have arrived. After its release one of
// them is saved and starts the shutdown, and the other must notice that once it gets the lock,
// instead of overwriting the first change.
TEST_F(ControlRoutes, ASecondSettingsChangeWaitsAndFindsTheServiceShuttingDown) {
  const fs::path models = models_with({"lm", "dit", "decoder"});
  // Counted on the server's threads and awaited in the test, hence atomic. The loop below passes
  // wait() the value it last read, so an increase between load() and wait() returns at once and is
  // not missed.
  std::atomic<int> arrived{0};
  on_request = [&](const Request& request) {
    // Other requests must not count, or two arrivals would no longer mean two settings changes.
    if (request.path != "/api/settings") return;
    ++arrived;
    arrived.notify_all();
  };
  start();
  std::vector<std::future<Answer>> answers;
  // The requests are sent from threads of their own, because each blocks until the lock held here
  // is free. Their answers may therefore be collected only after this call has returned; a get()
  // inside it would wait forever.
  app->queue.exclusively([&] {
    for (const char* library : {"lib1", "lib2"}) {
      answers.push_back(std::async(std::launch::async, [&, library] {
        return post("/api/settings", settings_body(models, (root / library).string()));
      }));
    }
    // Both requests have reached the router, which takes the lifecycle lock
    // held here around the settings route.
    for (int n; (n = arrived.load()) < 2;) arrived.wait(n);
    return 0;
  });
  std::vector<Answer> got;
  for (auto& a : answers) got.push_back(a.get());
  // Which request wins is open, so the answers are put in a fixed order by falling status: the
  // refused one with 400 first, the accepted one with 202 second.
  std::sort(got.begin(), got.end(), [](const Answer& a, const Answer& b) { return a.status > b.status; });
  ASSERT_EQ(got[0].status, 400) << got[0].body;
  EXPECT_EQ(got[0].json()["error"], json::Value("Service is shutting down"));
  EXPECT_EQ(got[1].status, 202) << got[1].body;
  // Only the first change was saved.
  const json::Value saved = saved_settings();
  // as_string gives a null pointer when the value is no text, so it is checked before it is
  // followed.
  const std::string* audio = saved["audio"].as_string();
  ASSERT_TRUE(audio);
  // The two bools add up as integers: exactly one folder was made, so the refused request left
  // nothing behind. The saved path must be that folder.
  EXPECT_EQ(fs::is_directory(root / "lib1") + fs::is_directory(root / "lib2"), 1);
  EXPECT_TRUE(fs::is_directory(*audio)) << *audio;
}

// The readiness reported by the worker, and whether a model change made in that state is saved
// with a "pending_model" entry.
struct SwitchCase {
  std::string name;
  std::string readiness;
  bool pending;  // saved as a switch the next pass settles
};
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }
class AdapterSwitch : public ControlRoutes, public ::testing::WithParamInterface<SwitchCase> {};

// Adding an adapter to the running model counts as a model change.
TEST_P(AdapterSwitch, IsSavedAsASwitchOnlyOnReadyModels) {
  const SwitchCase& c = GetParam();
  const fs::path models = models_with({"lm", "dit", "decoder"});
  // An empty folder is enough: the adapter may be a folder, and its content plays no part in this
  // request.
  fs::create_directories(root / "home" / "adapters" / "style");
  start(js(fmt::format(R"({{"info":{{"readiness":"{}"}}}})", c.readiness)));
  Answer a = post("/api/settings", settings_body(models, (root / "lib").string(),
                                                 R"({"model":"brevix","lora":"~/adapters/style"})"));
  ASSERT_EQ(a.status, 202) << a.body;
  const json::Value saved = saved_settings();
  const std::string adapter = fs::canonical(root / "home" / "adapters" / "style").string();
  EXPECT_EQ(saved["launch"]["lora"], json::Value(adapter)) << saved.dump();
  // The request gave no scale, so 1.0 is filled in.
  EXPECT_EQ(saved["launch"]["lora_scale"].as_f64(), 1.0) << saved.dump();
  EXPECT_EQ(saved["models"], json::Value(fs::canonical(models).string()));
  if (c.pending) {
    // "previous" holds what the running pass uses, root/models and root/out, and not the folders
    // just requested, although the top level of the settings already has the new ones.
    const json::Value& previous = saved["pending_model"]["previous"];
    EXPECT_EQ(previous, js(fmt::format(R"({{"models":"{}","audio":"{}","launch":{{"mode":"auto","model":"brevix"}}}})",
                                       (root / "models").string(), (root / "out").string())))
        << saved.dump();
    EXPECT_EQ(saved["pending_model"]["requested"]["launch"], saved["launch"]);
    // What the next pass finds: the switch it has to settle.
    EXPECT_TRUE(settings::ModelSwitch::pending(settings::read()));
  } else {
    // Warming or failed models still accept the change with 202 and save it at the top level;
    // there is just no switch to settle.
    EXPECT_EQ(saved.find("pending_model"), nullptr) << saved.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, AdapterSwitch,
                         ::testing::Values(SwitchCase{"Ready", "ready", true}, SwitchCase{"Warming", "warming", false},
                                           SwitchCase{"Failed", "failed", false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ControlRoutes, AnInstalledAudioCppRecipeIsSavedAsASwitch) {
  const fs::path models = models_with({"lm", "dit", "decoder"});
  fs::create_directories(models / "audio.cpp");
  std::ofstream(models / "audio.cpp" / "tiny.gguf") << "GGUF";
  std::ofstream(models / "audio.cpp" / "tiny.json") << R"({"family":"tunewick","backend":"cpu","path":"tiny.gguf"})";
  // The build that is taken when the request names none, as in the table of refusals, in its place
  // below the home folder.
  const fs::path build = root / "home/.local/share/tunewick/audiocpp/97ec89001d49";
  fs::create_directories(build);
  std::ofstream(build / "audiocpp_server") << "#!/bin/sh\n";
  audio_install::Asset installed;
  // Digest and size have to describe the file just written: "#!/bin/sh" and the line break make 10
  // bytes. Whoever changes the script text must change both.
  installed.sha256 = sha256_hex("#!/bin/sh\n");
  installed.binary_size = 10;
  ASSERT_TRUE(audio_install::write_record(build, installed));
  start(js(R"({"info":{"readiness":"ready"}})"));
  Answer a = post("/api/settings", settings_body(models, (root / "lib").string(),
                                                 R"({"model":"audiocpp","audiocpp":"tiny"})"));
  ASSERT_EQ(a.status, 202) << a.body;
  const json::Value saved = saved_settings();
  // "mode" was not in the request; it is filled in as "auto".
  EXPECT_EQ(saved["pending_model"]["requested"]["launch"], js(R"({"mode":"auto","model":"audiocpp","audiocpp":"tiny"})"))
      << saved.dump();
}

TEST_F(ControlRoutes, TheRunningAdapterIsKeptWhenTheModelStays) {
  // "saved" is the part of the record that holds the adapter. The loop depth stands outside it and
  // must not turn up in the new launch choice.
  launch_record = js(R"({"model":"brevix","loop_depth":2,"saved":{"model":"brevix","lora":"/a/b","lora_scale":0.5}})");
  const fs::path models = models_with({"lm", "dit", "decoder"});
  start();
  // The request names neither model nor adapter. Both are carried over from the record, and "/a/b"
  // is kept as it stands although the test never creates it.
  ASSERT_EQ(post("/api/settings", settings_body(models, (root / "lib").string(), R"({"mode":"auto"})")).status, 202);
  const json::Value saved = saved_settings();
  EXPECT_EQ(saved["launch"], js(R"({"mode":"auto","model":"brevix","lora":"/a/b","lora_scale":0.5})")) << saved.dump();
  EXPECT_EQ(saved.find("pending_model"), nullptr);
}

// A launch choice sent while a version is queued, with the expected answer; the message stays
// empty for accepted rows.
struct QueueCase {
  std::string name;
  std::string launch;
  int status;
  std::string message;
};
void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }
class QueuedVersion : public ControlRoutes, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(QueuedVersion, HoldsBackOnlyChangesOfWhatItWillRunWith) {
  const QueueCase& c = GetParam();
  const fs::path models = models_with({"lm", "dit", "decoder"});
  start(kRun);
  // A finished song is put back to queued directly in the store. That gives a waiting version
  // while the worker is idle, so the refusal can't come from a song being generated.
  const std::string id = finished_song();
  change(id, [](Job& j) {
    j.status = SongStatus::queued;
    j.admitted = true;
  });
  Answer a = post("/api/settings", settings_body(models, (root / "lib").string(), c.launch));
  EXPECT_EQ(a.status, c.status) << a.body;
  if (c.status != 202) {
    EXPECT_EQ(a.json()["error"], json::Value(c.message)) << a.body;
    EXPECT_FALSE(fs::exists(root / "lib")) << "refused before the library folder is made";
  }
}

// Only a real difference is held back: depth 2 is what already runs, so naming it again is
// accepted, and "null" sends no launch choice. The Model row repeats depth 2, so that the adapter
// alone causes its refusal.
INSTANTIATE_TEST_SUITE_P(
    Table, QueuedVersion,
    ::testing::Values(QueueCase{"LoopDepth", R"({"loop_depth":3})", 400,
                                "Wait for queued songs to finish before changing loop depth"},
                      QueueCase{"Model", R"({"loop_depth":2,"lora":"/"})", 400,
                                "Wait for queued songs to finish before changing models"},
                      QueueCase{"SameDepth", R"({"loop_depth":2})", 202, ""},
                      QueueCase{"FoldersOnly", "null", 202, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(ControlRoutes, NoChangeWhileASongIsBeingGenerated) {
  const fs::path models = models_with({"lm", "dit", "decoder"});
  start();
  // Started without kRun, the fake doesn't finish this song, so it is still being generated when
  // the request arrives.
  create();
  Answer a = post("/api/settings", settings_body(models, (root / "lib").string()));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json()["error"], json::Value("A song is being generated; change the directories when it has finished"));
  EXPECT_FALSE(fs::exists(root / "lib")) << "refused before the library folder is made";
}

// The folders on disk, the runtime and the width together decide whether brevix can run; the last
// field is the expected answer.
struct InstalledCase {
  std::string name;
  std::vector<std::string> folders;  // model folders with their config
  std::string runtime;               // the recommended runtime
  std::string bits;                  // the launch option "bits", "" for none
  bool brevix;
};
void PrintTo(const InstalledCase& c, std::ostream* os) { *os << c.name; }
class Installed : public ControlRoutes, public ::testing::WithParamInterface<InstalledCase> {};

TEST_P(Installed, TellsWhichFamiliesCanRun) {
  const InstalledCase& c = GetParam();
  for (const std::string& f : c.folders) {
    fs::create_directories(root / "models" / f);
    // Nothing but an empty object as config is written, so the answer can't depend on weights or
    // on settings in that file.
    std::ofstream(root / "models" / f / "config.json") << "{}";
  }
  // Runtime and width are set before start(), so the App sees them from the beginning. An empty
  // "bits" leaves the option out altogether, which is not the same case as an option with an empty
  // value.
  launch_record.set("recommended", js(fmt::format(R"({{"runtime":"{}"}})", c.runtime)));
  if (!c.bits.empty()) launch_options.set("bits", c.bits);
  start();
  // The whole body is compared, so the other families must stay absent in every row, whatever
  // brevix gives.
  EXPECT_EQ(get("/api/models/installed").body,
            fmt::format(R"({{"brevix":{},"yue2":false,"orv10":false,"orv15":[]}})", c.brevix));
}

// Under vllm a language model in some width, dit and decoder are enough; mlx needs the drafter as
// well. A given width must match the folder: "+4" is read as 4 and finds lm-mlx-4bit, while 8 does
// not. The plain "lm" folder serves width 8, but 6 is refused even with it. Without the option,
// the width found on disk is used.
INSTANTIATE_TEST_SUITE_P(
    Table, Installed,
    ::testing::Values(InstalledCase{"Int8", {"lm-int8", "dit", "decoder"}, "vllm", "", true},
                      InstalledCase{"NoDecoder", {"lm", "dit"}, "vllm", "", false},
                      InstalledCase{"NoLanguageModel", {"dit", "decoder"}, "vllm", "", false},
                      InstalledCase{"MlxWithoutDrafter", {"lm-mlx-4bit", "dit", "decoder"}, "mlx", "4", false},
                      InstalledCase{"MlxOfTheWidth", {"lm-mlx-4bit", "drafter", "dit", "decoder"}, "mlx", "+4", true},
                      InstalledCase{"MlxOfAnotherWidth", {"lm-mlx-4bit", "drafter", "dit", "decoder"}, "mlx", "8", false},
                      InstalledCase{"MlxBf16ServesEveryWidth", {"lm", "drafter", "dit", "decoder"}, "mlx", "8", true},
                      InstalledCase{"MlxWidthOnDisk", {"lm-mlx-8bit", "drafter", "dit", "decoder"}, "mlx", "", true},
                      InstalledCase{"MlxBadWidth", {"lm", "drafter", "dit", "decoder"}, "mlx", "6", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tunewick::daemon::api
