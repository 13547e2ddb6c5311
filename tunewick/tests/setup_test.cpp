// `tunewick setup` run as a user runs it: add-on families and SheetSage2
// fetched from the loopback hub by the test's catalogue, their environments
// made by the stand-in uv, what the settings keep afterwards, and a second
// run that finds everything ready.
#include <sstream>

#include "tunewick/tests/download_fixture.hpp"

namespace tunewick::test_download {
namespace {

using test_support::occurrences;
using test_support::slurp;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SettingUp : public Downloading {
 protected:
  void SetUp() override {
    Downloading::SetUp();
    gpu();  // automatic set-up prepares environments for an NVIDIA card
  }

  // The default models folder of this user.
  fs::path default_models() const { return root / "data" / "tunewick" / "models"; }

  // The stand-in uv's record: the arguments of each call.
  std::vector<std::string> uv_calls() const {
    // Read afresh at each call, so that a count taken before a run can be compared with one taken
    // after it.
    std::vector<std::string> calls;
    std::istringstream lines(slurp(root / "uv.log"));
    for (std::string line; std::getline(lines, line);) {
      // The log holds one JSON document a line; a line that does not parse is passed over and does
      // not fail the test.
      auto entry = json::parse(line);
      if (!entry) continue;
      std::string args;
      // Joined with single spaces, so ["sync","--extra","orv15"] becomes "sync --extra orv15" and
      // a test can look for several arguments in a row. Each entry must hold an "args" list of
      // texts, as both are dereferenced unchecked.
      for (const json::Value& arg : *(*entry)["args"].as_array()) args += (args.empty() ? "" : " ") + *arg.as_string();
      calls.push_back(args);
    }
    return calls;
  }
  // Counts by part of the text: "--extra orv15" also matches a call that goes on with "--extra
  // vllm", and the part "sync" counts all sync calls, since they begin with it.
  std::size_t syncs_with(const std::string& part) const {
    std::size_t found = 0;
    for (const std::string& call : uv_calls()) found += call.starts_with("sync") && has(call, part);
    return found;
  }
};

TEST_F(SettingUp, AnOrvaneSetUpFetchesAndPreparesOnceAndRecordsTheChoice) {
  catalogue(orvane_entries());
  const Ran first = run("first", {"setup", "--model", "orvane-1.5"});
  ASSERT_EQ(first.code, 0) << first.err;
  // A set-up of a family without --json keeps standard output empty and reports on standard error,
  // unlike the plain set-up further down, which prints the Python path.
  EXPECT_EQ(first.out, "");
  EXPECT_TRUE(first.err.ends_with("Selected components are ready.\n")) << first.err;
  EXPECT_TRUE(has(first.err, "Preparing the orv15 environment…\n")) << first.err;
  // The whole content is compared, so a file cut short would fail as well as a missing one.
  EXPECT_EQ(slurp(default_models() / "orv15/orvane-v15-xl-sft/model.safetensors"), std::string(200000, 'w'));
  EXPECT_EQ(syncs_with("--extra orv15"), 1u);
  const json::Value saved = settings();
  // Neither a folder nor a DiT or VAE was named on the command line, so these lines pin down the
  // defaults that the set-up picks and writes down.
  EXPECT_EQ(saved["models"], json::Value(default_models().string())) << saved.dump();
  EXPECT_EQ(saved["launch"]["model"], json::Value("orvane-1.5")) << saved.dump();
  EXPECT_EQ(saved["launch"]["orv_dit"], json::Value("xl-sft")) << saved.dump();
  EXPECT_EQ(saved["launch"]["orv_vae"], json::Value("official")) << saved.dump();

  // The second run only checks: nothing is fetched, uv is not asked again.
  const std::size_t fetched = requests("/resolve/").size();
  // Both logs go on growing across runs, so the second run is judged by the counts staying where
  // the first left them.
  const std::size_t calls = uv_calls().size();
  const Ran second = run("second", {"setup", "--model", "orvane-1.5"});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(requests("/resolve/").size(), fetched);
  EXPECT_EQ(uv_calls().size(), calls);
  EXPECT_FALSE(has(second.err, "Preparing")) << second.err;
  EXPECT_EQ(settings(), saved);
}

TEST_F(SettingUp, EveryNamedDiTIsInstalledAndTheFirstNamedOneRuns) {
  std::vector<Entry> entries = orvane_entries("sft");
  // Only the last entry of the turbo list joins the complete sft one, so the parts the two lists
  // share are not entered twice; the file checked at the end of the test comes from it.
  entries.push_back(orvane_entries("turbo").back());
  catalogue(entries);
  const Ran ran = run("two", {"setup", "--model", "orvane-1.5", "--orv-dit", "sft", "--orv-dit", "turbo", "--json"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  auto result = json::parse(ran.out);
  ASSERT_TRUE(result) << ran.out;
  std::string keys;
  // Puts the names in the order of the output, each followed by a space, so a member that is
  // missing, added or moved fails the comparison.
  for (const auto& [key, value] : *result->as_object()) keys += key + " ";
  EXPECT_EQ(keys, "ready orv_lm orv_dit orv_vae model models yue2 sheetsage2 python ");
  // The result does not follow the order of naming: sft was named first, yet turbo stands first
  // here. The saved launch checked below does depend on it and takes sft.
  EXPECT_EQ((*result)["orv_dit"].dump(), R"(["turbo","sft"])");
  EXPECT_EQ((*result)["models"], json::Value(default_models().string()));
  EXPECT_EQ((*result)["yue2"], json::Value(false));
  // With --json the closing sentence is left out even of standard error.
  EXPECT_FALSE(has(ran.err, "Selected components are ready.")) << ran.err;
  EXPECT_EQ(settings()["launch"]["orv_dit"], json::Value("sft")) << settings().dump();
  EXPECT_TRUE(fs::exists(default_models() / "orv15/orvane-v15-turbo/model.safetensors"));
}

// settings is a format text: "{}" takes the models folder and doubled braces stand for single
// ones. error is null for a case that succeeds.
struct SavedCase {
  const char* name;
  const char* settings;  // before the set-up
  int code;
  const char* error;      // the whole standard error's last line, when failing
};
void PrintTo(const SavedCase& c, std::ostream* os) { *os << c.name; }

// SettingUp is already a test fixture, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class SavedChoices : public SettingUp, public ::testing::WithParamInterface<SavedCase> {};

// With a models folder already chosen the set-up changes no setting; a
// saved launch that is no object fails it, once its files are in place.
TEST_P(SavedChoices, AreLeftAsTheyWere) {
  const SavedCase& c = GetParam();
  // The third text of an entry is the folder below the models folder that its files go to, so the
  // second one installs yue2/vae/config.json.
  catalogue({{"yue2", "o/yue2", "yue2", {{"model.safetensors", "yue"}}},
             {"yue2", "o/yue2-vae", "yue2/vae", {{"config.json", "{}"}}}});
  // fmt::runtime is needed because the format is not known when compiling. ALaunchThatIsText has
  // no "{}", and fmt lets the folder go unused there.
  const std::string before = fmt::format(fmt::runtime(c.settings), models().string());
  save_settings(before);
  const Ran ran = run("yue2", {"setup", "--model", "yue2", "--models", models().string()});
  EXPECT_EQ(ran.code, c.code) << ran.err;
  EXPECT_EQ(slurp(models() / "yue2/vae/config.json"), "{}") << "installed either way";
  if (c.error) {
    EXPECT_TRUE(ran.err.ends_with(std::string("Error: ") + c.error + "\n")) << ran.err;
  }
  // Compared as JSON values, so the test is about the settings themselves and not about how the
  // file is laid out.
  EXPECT_EQ(settings(), *json::parse(before));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SavedChoices,
    ::testing::Values(SavedCase{"AFolderAlreadyChosen", R"({{"models":"{}","launch":{{"mode":"auto"}}}})", 0, nullptr},
                      SavedCase{"ALaunchThatIsText", R"({{"launch":"yue2"}})", 1, "Invalid saved launch settings"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SheetCase {
  const char* name;
  const char* flag;  // --json or --quiet
};
void PrintTo(const SheetCase& c, std::ostream* os) { *os << c.name; }

class SheetSage : public SettingUp, public ::testing::WithParamInterface<SheetCase> {};

TEST_P(SheetSage, GetsItsOwnEnvironmentAndNamesWhatItsRequirementsLeaveOpen) {
  // The requirement lines each try a different form. torch has no version, torchaudio has a
  // comment after it and mir_eval has just a lower bound, so all three count as open. transformers
  // and pretty_midi are fixed with "==", and the line that begins with "--" is an option, not a
  // package; none of these may appear in the note.
  catalogue({{"sheetsage2", "o/sheetsage2", "sheetsage2/SheetSage2",
              {{"infer.py", "print('transcribe')\n"},
               {"requirements.txt", "torch\ntorchaudio  # the audio loader\ntransformers==4.46.3\nmir_eval>=0.7\n"
                                    "pretty_midi==0.2.10\n--extra-index-url https://example.invalid/simple\n"}}},
             {"sheetsage2", "o/mert", "sheetsage2/MERT-v2-FullSong", {{"config.json", "{}"}}}});
  const Ran ran = run("sheet", {"setup", "--sheetsage2", "--models", models().string(), GetParam().flag});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(slurp(models() / "sheetsage2/ready"), "ready");
  EXPECT_EQ(settings()["sheetsage2"], json::Value((models() / "sheetsage2").string()));
  EXPECT_FALSE(has(ran.err, "Selected components are ready."));
  // The names stand in the order of the requirements file, without bounds or comments.
  const std::string note =
      "SheetSage2's requirements leave torch, torchaudio, mir_eval unpinned: uv installed the versions the package "
      "index offered, so that code is trusted as the index serves it.\n";
  // --quiet silences the note too, so both streams are empty; the files and the setting checked
  // above are still required.
  if (std::string(GetParam().flag) == "--quiet") {
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.out, "");
    return;
  }
  EXPECT_TRUE(ran.err.ends_with(note)) << ran.err;
  auto result = json::parse(ran.out);
  ASSERT_TRUE(result) << ran.out;
  EXPECT_EQ((*result)["sheetsage2"], json::Value(true));
  EXPECT_EQ((*result)["yue2"], json::Value(false));
  EXPECT_EQ((*result)["models"], json::Value(models().string()));
  // find gives null for a member that is absent, which is different from one that is there and
  // empty. yue2 and sheetsage2 are reported either way.
  EXPECT_EQ((*result).find("model"), nullptr) << "no family was named";
}

INSTANTIATE_TEST_SUITE_P(Table, SheetSage,
                         ::testing::Values(SheetCase{"Json", "--json"}, SheetCase{"Quiet", "--quiet"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingUp, APlainSetUpPreparesThePythonEnvironmentAndPrintsIt) {
  const Ran first = run("first", {"setup"});
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_TRUE(first.out.starts_with("Python: ")) << first.out;
  // Cuts the 8 characters of "Python: " from the front and the newline from the end, 9 in all:
  // "Python: /x\n" has 11, so 2 are kept, "/x". The fatal check above guarantees that the text is
  // long enough for this.
  const std::string python = first.out.substr(8, first.out.size() - 9);
  EXPECT_TRUE(fs::is_regular_file(python)) << python;
  const Ran second = run("second", {"setup"});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  const Ran json = run("json", {"setup", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  // The whole output is compared: when no component is named the result has these two members and
  // no others.
  EXPECT_EQ(json.out, R"({"ready":true,"python":")" + python + "\"}\n");
  EXPECT_FALSE(fs::exists(settings_file())) << "no setting is changed";
  // Counts all syncs over the three runs of this test, so the second and third found the
  // environment ready.
  EXPECT_EQ(syncs_with("sync"), 1u) << "prepared once";
}

TEST_F(SettingUp, TheVllmVariantOfOrvanePreparesItsOwnEnvironment) {
  catalogue(orvane_entries());
  const Ran ran = run("vllm", {"setup", "--model", "orvane-1.5", "--lm-backend", "vllm", "--json"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  // Read together with the next line: one sync has both extras and there is one sync in total, so
  // they are the same call.
  EXPECT_EQ(syncs_with("--extra orv15 --extra vllm"), 1u);
  EXPECT_EQ(syncs_with("sync"), 1u) << "the plain orv15 environment is not made";
  EXPECT_TRUE(has(ran.out, "/orv15-vllm/")) << ran.out;
}

struct RefusalCase {
  const char* name;
  const char* settings;
  std::vector<std::string> args;
  const char* error;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class SetUpRefused : public SettingUp, public ::testing::WithParamInterface<RefusalCase> {};

// The settings are saved first because a refusal can depend on them: DrafterOfAnotherFamily names
// no model in its arguments and is refused for the saved yue2.
TEST_P(SetUpRefused, BeforeAnythingIsFetchedOrPrepared) {
  save_settings(GetParam().settings);
  std::vector<std::string> args = {"setup"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const Ran ran = run("refused", args);
  EXPECT_EQ(ran.code, 1);
  // Standard error is compared whole, so no progress may be printed ahead of the refusal.
  EXPECT_EQ(ran.err, std::string("Error: ") + GetParam().error + "\n");
  // Not even a listing may be asked of the hub.
  EXPECT_TRUE(hub.seen().empty());
  EXPECT_TRUE(uv_calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetUpRefused,
    ::testing::Values(RefusalCase{"DrafterOfAnotherFamily", R"({"launch":{"model":"yue2"}})", {"--with-drafter"},
                                  "A drafter requires Brevix"},
                      RefusalCase{"VllmWithoutOrvane", "{}", {"--lm-backend", "vllm"},
                                  "--lm-backend vllm prepares the vLLM environment of Orvane 1.5; name it with --model "
                                  "orvane-1.5"},
                      RefusalCase{"OrvaneOptionsOnYuE2", "{}", {"--model", "yue2", "--orv-lm", "4B"},
                                  "Orvane options require --model orvane-1.5"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of DrafterOfAnotherFamily: the same yue2 is saved, but --model on the command
// line outweighs it. The exit code is not checked; the listing request shows that the run got past
// that refusal.
TEST_F(SettingUp, ADrafterOfTheProductModelIsNotRefused) {
  save_settings(R"({"launch":{"model":"yue2"}})");
  const Ran ran = run("drafter", {"setup", "--with-drafter", "--model", "brevix", "--models", models().string()});
  EXPECT_FALSE(has(ran.err, "A drafter requires Brevix")) << ran.err;
  EXPECT_FALSE(requests("/api/models/org/models/tree/").empty()) << "it went on to list the product repository";
}

// Each case ends in a failure by design, as its published files hold a drafter's configuration
// without the weights. missing therefore also tells which drafter was chosen.
struct DrafterCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<HubFile> published;
  std::vector<HubFile> installed;  // in the models folder before the set-up
  std::vector<std::string> fetched;  // the files asked of the hub, in order
  const char* missing;               // the file the finishing step misses
};
void PrintTo(const DrafterCase& c, std::ostream* os) { *os << c.name; }

class DrafterStep : public SettingUp, public ::testing::WithParamInterface<DrafterCase> {};

// The drafter step fetches the language model only when none is ready, and
// the drafter that goes with it; a drafter the hub publishes without its
// weights is missed by the finishing step, which then changes no setting.
TEST_P(DrafterStep, FetchesOnlyWhatTheDrafterNeeds) {
  const DrafterCase& c = GetParam();
  hub.publish("org/models", c.published);
  for (const HubFile& file : c.installed) {
    fs::create_directories((models() / file.path).parent_path());
    ASSERT_TRUE(write_atomic(models() / file.path, file.content));
  }
  std::vector<std::string> args = {"setup", "--with-drafter", "--models", models().string()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Ran ran = run("drafter", args);
  EXPECT_EQ(ran.code, 1);
  EXPECT_TRUE(ran.err.ends_with("Error: Missing " + (models() / c.missing).string() + "\n")) << ran.err;
  std::vector<std::string> fetched;
  for (const auto& seen : requests("/resolve/")) {
    // The request is decoded and then cut after "/resolve/main/", which is 14 characters long, so
    // that ".../resolve/main/lm/config.json" leaves "lm/config.json".
    const std::string target = decoded(seen.target);
    fetched.push_back(target.substr(target.find("/resolve/main/") + 14));
  }
  // Order and number count: a file fetched twice, or one from dit or decoder, fails here.
  EXPECT_EQ(fetched, c.fetched);
  // The lock file is left in place when the run ends, even after a failure.
  EXPECT_TRUE(fs::exists(models() / ".tunewick-setup.lock"));
  EXPECT_FALSE(fs::exists(settings_file())) << slurp(settings_file());
}

// dit and decoder are published although no case may fetch them; they show that the drafter step
// leaves the rest of the product alone.
const std::vector<HubFile> kProduct = {{"lm/config.json", "{}"},         {"lm/model.safetensors", "lm"},
                                       {"drafter/config.json", "{}"},    {"dit/model.safetensors", "dit"},
                                       {"decoder/model.safetensors", "c"}};
// The positions matter: ThePlainDrafterWhenItIsNot picks 0, 1, 3, 4 and 5 to leave out
// drafter-fp8/config.json, so an entry inserted or moved here changes that case.
const std::vector<HubFile> kFp8 = {{"lm-fp8/config.json", "{}"},      {"lm-fp8/model.safetensors", "fp8"},
                                   {"drafter-fp8/config.json", "{}"}, {"drafter/config.json", "{}"},
                                   {"dit/model.safetensors", "dit"},  {"decoder/model.safetensors", "c"}};

// AReadyLanguageModel has both the configuration and the weights in place, so the drafter's
// configuration is the one file left to fetch. The last two cases ask for the same precision and
// differ in whether the hub has an fp8 drafter; without one the plain drafter is taken next to the
// fp8 language model.
INSTANTIATE_TEST_SUITE_P(
    Table, DrafterStep,
    ::testing::Values(
        DrafterCase{"NoLanguageModelYet", {}, kProduct, {}, {"lm/config.json", "lm/model.safetensors", "drafter/config.json"},
                    "drafter/model.safetensors"},
        DrafterCase{"AReadyLanguageModel",
                    {},
                    kProduct,
                    {{"lm/config.json", "{}"}, {"lm/model.safetensors", "mine"}},
                    {"drafter/config.json"},
                    "drafter/model.safetensors"},
        DrafterCase{"TheFp8DrafterWhenPublished",
                    {"--precision", "fp8"},
                    kFp8,
                    {},
                    {"lm-fp8/config.json", "lm-fp8/model.safetensors", "drafter-fp8/config.json"},
                    "drafter-fp8/model.safetensors"},
        DrafterCase{"ThePlainDrafterWhenItIsNot",
                    {"--precision", "fp8"},
                    {kFp8[0], kFp8[1], kFp8[3], kFp8[4], kFp8[5]},
                    {},
                    {"lm-fp8/config.json", "lm-fp8/model.safetensors", "drafter/config.json"},
                    "drafter/model.safetensors"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tunewick::test_download
