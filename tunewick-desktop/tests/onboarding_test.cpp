// The setup page's snapshot and the checks and writes of a setup choice,
// against a settings file and models folders of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shared/atomic_file.hpp"
#include "shared/catalogue/addons.hpp"
#include "shared/settings.hpp"
#include "shared/tests/support.hpp"
#include "tunewick-desktop/download_folder.hpp"
#include "tunewick-desktop/onboarding.hpp"

namespace tunewick_desktop::launch {
namespace {

namespace fs = std::filesystem;
namespace json = tunewick::json;
using tunewick::test_support::js;
using tunewick::test_support::slurp;

// SetUp points the settings, the data folder and the home at a fresh folder and makes its "work"
// subfolder the working folder, so the functions under test read and write only there. The members
// are public because the lambdas of the refusal table receive the fixture from outside and read
// its root.
class Onboarding : public ::testing::Test {
 public:
  void SetUp() override {
    // The random part keeps tests running at the same time out of each other's folders.
    root = fs::temp_directory_path() / ("desktop-onboarding-" + tunewick::random_hex32());
    fs::create_directories(root / "work");
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    // Relative folder names in the tests resolve against root/work. The old working folder is kept
    // so that TearDown can return to it.
    before = fs::current_path();
    fs::current_path(root / "work");
  }
  void TearDown() override {
    // Leave the folder before deleting it; otherwise the process would be left in a working folder
    // that no longer exists, and the next current_path() would throw.
    fs::current_path(before);
    fs::remove_all(root);
  }
  // Takes raw text, so a test can store values of the wrong type or leave keys out. A test that
  // does not call this starts with no settings file at all. The temporary stream closes at the end
  // of the statement, so the text is on the disk before the next call reads it.
  void settings(const std::string& text) {
    fs::create_directories(root / "config" / "tunewick");
    std::ofstream(root / "config" / "tunewick" / "settings.json") << text;
  }
  std::string settings_text() const { return slurp(root / "config" / "tunewick" / "settings.json"); }
  // Creates the parents too, so "work/~/lib" works, and calling it for an existing folder does no
  // harm.
  fs::path folder(const std::string& name) {
    fs::create_directories(root / name);
    return root / name;
  }
  // A models folder whose SheetSage2 environment is complete: its marker,
  // its interpreter and every listed file at its size (sparse).
  fs::path with_sheetsage(const std::string& name) {
    const fs::path models = folder(name);
    tunewick::addons::Addons sheet;
    // Only this add-on is switched on, so selects() passes just the components it needs and the
    // rest are not created.
    sheet.sheetsage2 = true;
    for (const auto& component : tunewick::addons::components()) {
      if (!sheet.selects(component)) continue;
      for (const auto& file : component.files) {
        const fs::path path = models / component.directory / file.path;
        fs::create_directories(path.parent_path());
        // The file has to exist before resize_file() can stretch it. It then has the listed size
        // but holds only zero bytes, so this setup counts as ready by names and sizes, not by
        // digests.
        std::ofstream(path).close();
        fs::resize_file(path, file.size);
      }
    }
    // The interpreter is an empty file, which is enough because the check does not run it.
    fs::create_directories(models / "sheetsage2" / ".venv" / "bin");
    std::ofstream(models / "sheetsage2" / ".venv" / "bin" / "python").close();
    std::ofstream(models / "sheetsage2" / "ready").close();
    return models;
  }
  fs::path root;
  fs::path before;
};

// The two launches differ in what a save demands when a folder is given: this one is refused if
// its model files are missing there, while kBrevix is accepted with an empty folder. That makes
// kBrevix the choice for tests about something else.
const json::Value kOrvane = js(R"({"model": "orvane-1.5", "orv_lm": "4B", "orv_dit": "sft"})");
const json::Value kBrevix = js(R"({"model": "brevix"})");

TEST_F(Onboarding, WithoutSettingsTheSnapshotSaysSoInItsOrder) {
  // The argument is handed back as "running". No settings file exists at this point, so this is
  // the state of a first start.
  const json::Value snapshot = onboarding(false);
  std::vector<std::string> keys;
  for (const auto& [key, value] : *snapshot.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "audio_models", "audio_pin", "saved_engine", "hardware",
                                            "recommended", "settings", "models", "download_folder"}));
  EXPECT_EQ(snapshot["running"], json::Value(false));
  // The pin is written out here and again in the "audiocpp_engine_not_ready" row below; both must
  // follow when it changes.
  EXPECT_EQ(snapshot["audio_pin"], json::Value("97ec89001d49"));
  EXPECT_TRUE(snapshot["saved_engine"].is_null());
  EXPECT_TRUE(snapshot["models"].is_null());
  EXPECT_TRUE(snapshot["download_folder"].is_null());
  // Comparing the dumped text fixes the order of the keys too, and that absent settings appear as
  // null or false instead of being left out.
  EXPECT_EQ(snapshot["settings"].dump(),
            R"({"models":null,"mlx_bits":null,"managed_sheet":false,"launch":null,"onboarded":false,"language":null})");
  EXPECT_TRUE(snapshot["hardware"].is_object());
  EXPECT_TRUE(snapshot["audio_models"].is_object());
}

TEST_F(Onboarding, TheSnapshotShowsTheSavedChoicesAndTheFolder) {
  const fs::path models = folder("models");
  // The stored SheetSage2 place is exactly the models folder plus "sheetsage2", and this is what
  // makes "managed_sheet" true. That subfolder is never created here, so the flag says where the
  // add-on is kept, not that it is ready.
  settings(json::Value(json::Object{{"models", json::Value(models.string())},
                                    {"sheetsage2", json::Value((models / "sheetsage2").string())},
                                    {"mlx_bits", json::Value(8)},
                                    {"launch", kBrevix},
                                    {"onboarded", json::Value("yes")},
                                    {"interface_language", json::Value("ko")}})
               .dump());
  const json::Value snapshot = onboarding(true);
  EXPECT_EQ(snapshot["running"], json::Value(true));
  const json::Value& saved = snapshot["settings"];
  EXPECT_EQ(saved["models"], json::Value(models.string()));
  EXPECT_EQ(saved["mlx_bits"], json::Value(8));
  EXPECT_EQ(saved["managed_sheet"], json::Value(true));
  EXPECT_EQ(saved["launch"]["model"], json::Value("brevix"));
  EXPECT_EQ(saved["onboarded"], json::Value(false));  // only the JSON value true counts
  // Stored as "interface_language", shown to the page as "language".
  EXPECT_EQ(saved["language"], json::Value("ko"));
  EXPECT_EQ(snapshot["models"]["path"], json::Value(models.string()));
  EXPECT_EQ(snapshot["models"]["exists"], json::Value(true));
}

// A download's folder (typed, never saved) is in the snapshot until a setup
// choice is saved, whatever that choice's folder; a refused choice keeps it.
TEST_F(Onboarding, TheFolderADownloadWentIntoStaysOfferedUntilAChoiceIsSaved) {
  settings(R"({"models": "/saved/models", "onboarded": true})");
  // Only the note of the download is written. The settings keep "/saved/models", so the snapshot
  // shows both folders side by side.
  ASSERT_TRUE(download_folder::remember("typed models"));
  const std::string typed = (root / "work" / "typed models").string();
  EXPECT_EQ(onboarding(false)["download_folder"], json::Value(typed)) << "made absolute against the working folder";
  EXPECT_EQ(onboarding(false)["settings"]["models"], json::Value("/saved/models"));
  // The folder does not exist, so the save is refused, and a refused save must not clear the note.
  EXPECT_FALSE(save_setup((root / "missing").string(), kBrevix, false));
  EXPECT_EQ(onboarding(false)["download_folder"], json::Value(typed));
  // The chosen folder is not the typed one; any accepted save ends the offer of the download's
  // folder.
  ASSERT_TRUE(save_setup(folder("chosen").string(), kBrevix, false));
  EXPECT_TRUE(onboarding(false)["download_folder"].is_null());
  // A note that does not read is none.
  std::ofstream(download_folder::note_path()) << "{\"path\": 7";
  // The text breaks off before its closing brace. The snapshot must show null for it and not fail
  // as a whole.
  EXPECT_TRUE(onboarding(false)["download_folder"].is_null());
}

TEST_F(Onboarding, AFolderIsTrimmedAndMadeAbsoluteWithoutExpandingATilde) {
  folder("work/models");
  // Spaces and the tab are cut from both ends, then "models" is joined to the working folder,
  // giving root/work/models. The folder must exist first, since a missing one is refused.
  ASSERT_TRUE(save_setup("  models \t", kBrevix, false));
  EXPECT_EQ(tunewick::settings::read()["models"], json::Value((root / "work" / "models").string()));
  folder("work/~/lib");
  // HOME is the test's root, so an expanded tilde would mean root/lib, which does not exist, and
  // the save would be refused. It succeeds only because "~" is taken as a plain folder name under
  // root/work.
  ASSERT_TRUE(save_setup("~/lib", kBrevix, false));
  EXPECT_EQ(tunewick::settings::read()["models"], json::Value((root / "work" / "~" / "lib").string()));
  EXPECT_EQ(tunewick::settings::read()["onboarded"], json::Value(true));
}

TEST_F(Onboarding, WithoutAFolderOnlyTheLaunchChoicesAreSaved) {
  settings(R"({"models": "/kept", "sheetsage2": "/kept/sheetsage2"})");
  // A blank folder means "leave it as it is". Without one the model files and SheetSage2 are not
  // checked either: this launch and the true flag are accepted although "/kept" holds nothing for
  // them.
  ASSERT_TRUE(save_setup("   ", kOrvane, true));
  const json::Value saved = tunewick::settings::read();
  EXPECT_EQ(saved["models"], json::Value("/kept"));
  EXPECT_EQ(saved["sheetsage2"], json::Value("/kept/sheetsage2"));
  EXPECT_EQ(saved["launch"]["model"], json::Value("orvane-1.5"));
  EXPECT_EQ(saved["onboarded"], json::Value(true));
  // No folder at all is accepted in the same way as a blank one.
  ASSERT_TRUE(save_setup(std::nullopt, kBrevix, false));
}

// The folder and the message are functions because both can depend on the fixture's root, which is
// made in SetUp, after the table has been built. They run inside the test, so a row may also
// create files there.
struct RefusalCase {
  const char* name;
  std::function<std::optional<std::string>(Onboarding&)> folder;
  json::Value launch;
  bool sheetsage2;
  std::function<std::string(Onboarding&)> message;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
class SetupRefusals : public Onboarding, public ::testing::WithParamInterface<RefusalCase> {};

// A refusal has to leave the settings byte for byte as they were. Comparing the raw text also
// catches a rewrite that only changes the spacing or the key order.
TEST_P(SetupRefusals, NothingIsWritten) {
  settings(R"({"models": "/kept", "onboarded": true})");
  const std::string before_text = settings_text();
  auto saved = save_setup(GetParam().folder(*this), GetParam().launch, GetParam().sheetsage2);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().chain_text(), GetParam().message(*this));
  EXPECT_EQ(settings_text(), before_text);
}

// Wraps a fixed folder text for rows that do not need the fixture. The text is captured by value,
// as the lambda outlives this call.
auto given(std::string text) {
  return [text](Onboarding&) { return std::optional<std::string>(text); };
}
// The same for a fixed message.
auto says(std::string text) {
  return [text](Onboarding&) { return text; };
}

// From "audiocpp_engine_not_ready" on, the rows pass the test's root: it exists, so the folder
// check succeeds, but it holds no models or engine, so the later readiness checks must refuse. The
// launch row passes an empty folder, so its refusal can come only from the launch choices.
INSTANTIATE_TEST_SUITE_P(
    Table, SetupRefusals,
    ::testing::Values(
        RefusalCase{"audiocpp_without_folder", given(" "), js(R"({"model": "audiocpp", "audiocpp": "m"})"), false,
                    says("Choose an audio.cpp model directory first")},
        RefusalCase{"missing_folder", given("nowhere"), kBrevix, false,
                    [](Onboarding& t) { return "No folder at " + (t.root / "work" / "nowhere").string(); }},
        RefusalCase{"file_not_folder", [](Onboarding& t) {
                      // Made when the test runs, with "work" as the working folder, so the
                      // relative name "plain" finds it. Existing is not enough; a folder is
                      // required.
                      std::ofstream(t.root / "work" / "plain").close();
                      return std::optional<std::string>("plain");
                    },
                    kBrevix, false, [](Onboarding& t) { return "No folder at " + (t.root / "work" / "plain").string(); }},
        RefusalCase{"launch_choices", given(""), js(R"({"model": "brevix", "loop_depth": 9})"), false,
                    [](Onboarding&) {
                      // The expected words come from checked_launch() itself, so the row checks
                      // that save_setup() passes its error on unchanged and does not repeat the
                      // wording.
                      return tunewick::settings::checked_launch(js(R"({"model": "brevix", "loop_depth": 9})"))
                          .error()
                          .chain_text();
                    }},
        RefusalCase{"audiocpp_engine_not_ready",
                    [](Onboarding& t) { return std::optional<std::string>(t.root.string()); },
                    js(R"({"model": "audiocpp", "audiocpp": "m", "audiocpp_version": "97ec89001d49"})"), false,
                    says("Complete setup for the selected audio.cpp model first")},
        RefusalCase{"orvane_files_missing", [](Onboarding& t) { return std::optional<std::string>(t.root.string()); },
                    kOrvane, false, says("Complete setup for the selected music model first")},
        RefusalCase{"yue2_missing", [](Onboarding& t) { return std::optional<std::string>(t.root.string()); },
                    js(R"({"model": "yue2"})"), false, says("Complete setup for the selected music model first")},
        RefusalCase{"sheetsage2_not_ready", [](Onboarding& t) { return std::optional<std::string>(t.root.string()); },
                    kBrevix, true, says("Complete the SheetSage2 download and setup first")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Onboarding, AReadySheetSage2IsStoredInItsStandardPlace) {
  // Every part of the environment is needed here: asking for SheetSage2 with an incomplete one is
  // the last refusal in the table above.
  const fs::path models = with_sheetsage("models");
  ASSERT_TRUE(save_setup(models.string(), kBrevix, true)) << "";
  EXPECT_EQ(tunewick::settings::read()["sheetsage2"], json::Value((models / "sheetsage2").string()));
  EXPECT_EQ(onboarding(false)["settings"]["managed_sheet"], json::Value(true));
  // Not asked for: the stored place stays.
  ASSERT_TRUE(save_setup(folder("other").string(), kBrevix, false));
  // The second save moves the models folder to "other", yet the stored place still points into the
  // first one.
  EXPECT_EQ(tunewick::settings::read()["sheetsage2"], json::Value((models / "sheetsage2").string()));
}

// "records" says whether the save must leave a "pending_model" entry holding the launch before and
// the launch asked for.
struct SwitchCase {
  const char* name;
  const char* current;  // the settings before
  json::Value launch;
  bool records;
};
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }
class Switches : public Onboarding, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(Switches, AModelChangeOfAnOnboardedSetupIsRecorded) {
  settings(GetParam().current);
  // No folder is passed, so the models folder already in the settings decides, and no model files
  // have to exist.
  ASSERT_TRUE(save_setup(std::nullopt, GetParam().launch, false));
  const json::Value saved = tunewick::settings::read();
  EXPECT_EQ(saved.contains("pending_model"), GetParam().records) << saved.dump();
  // What is stored is the checked form of the launch, so the expectation goes through
  // checked_launch() too and does not compare with the raw row.
  EXPECT_EQ(saved["launch"], *tunewick::settings::checked_launch(GetParam().launch));
  if (GetParam().records) {
    // These values belong to the one row that records, from "sft" to "turbo". Another recording
    // row with a different change would need them moved into the table.
    EXPECT_EQ(saved["pending_model"]["previous"]["launch"]["orv_dit"], json::Value("sft"));
    EXPECT_EQ(saved["pending_model"]["requested"]["launch"]["orv_dit"], json::Value("turbo"));
  }
}

// A record needs a changed model, an onboarded setup and a stored models folder. The first row has
// all three. The others each lack one: a loop depth going from 1 to 2 is not a model change, the
// third is not onboarded, and the fourth has no models folder.
INSTANTIATE_TEST_SUITE_P(
    Table, Switches,
    ::testing::Values(
        SwitchCase{"dit_changed", R"({"models": "/m", "onboarded": true, "launch": {"model": "orvane-1.5", "orv_lm": "4B", "orv_dit": "sft"}})",
                   js(R"({"model": "orvane-1.5", "orv_lm": "4B", "orv_dit": "turbo"})"), true},
        SwitchCase{"loop_depth_only", R"({"models": "/m", "onboarded": true, "launch": {"model": "brevix", "loop_depth": 1}})",
                   js(R"({"model": "brevix", "loop_depth": 2})"), false},
        SwitchCase{"first_save", R"({"models": "/m", "launch": {"model": "orvane-1.5", "orv_lm": "4B", "orv_dit": "sft"}})",
                   js(R"({"model": "orvane-1.5", "orv_lm": "4B", "orv_dit": "turbo"})"), false},
        SwitchCase{"onboarded_without_folder", R"({"onboarded": true, "launch": {"model": "orvane-1.5", "orv_dit": "sft"}})",
                   js(R"({"model": "orvane-1.5", "orv_lm": "4B", "orv_dit": "turbo"})"), false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tunewick_desktop::launch
