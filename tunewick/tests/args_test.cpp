// The serve options: what parses, what the launch options hold, and the
// model selection they make.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/atomic_file.hpp"
#include "tunewick/client/args.hpp"

namespace tunewick::args {
namespace {

namespace fs = std::filesystem;

// Feeds argument lists to the tunewick command line and checks whether they parse, what
// launch_options() and serve_line() make of a serve command, and which model model_selection()
// picks. The first half builds the serve command alone through Parsed, which adds the word serve
// itself; the second half builds the whole command tree through Tree, where a list begins with the
// command's name. Both turn the parser's exception into the text in error, so a test can look
// there before it uses the parsed command. The help tests at the end walk the same tree but parse
// nothing.
struct Parsed {
  CLI::App top{"tunewick"};
  // serve() adds the command to top and returns a pointer to it, so top has to be declared, and
  // therefore constructed, before this member. The pointer is usable only while this Parsed lives.
  CLI::App* command = &serve(top);
  std::string error;  // the parser's message, empty when it parsed

  // The list is taken by value because it is changed in place: {"--port", "0"} becomes {"serve",
  // "--port", "0"} and then {"0", "--port", "serve"}, which the parser consumes from the back.
  explicit Parsed(std::vector<std::string> args) {
    args.insert(args.begin(), "serve");
    std::reverse(args.begin(), args.end());  // CLI11 takes the vector reversed
    // A refusal becomes text here, so constructing a Parsed from bad arguments still succeeds and
    // the test decides what that means. Only parse errors are caught; another kind of exception
    // leaves the constructor and fails the test.
    try {
      top.parse(args);
    } catch (const CLI::ParseError& e) {
      error = e.what();
    }
  }
};

struct ParseCase {
  // Becomes the suffix of the test's name, so it must be unique within its table and made of
  // letters and digits, as GoogleTest demands.
  std::string name;
  std::vector<std::string> args;
  bool parses;
  std::string message;  // part of the parser's message when it fails
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in a
// failure, where it would otherwise dump the bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ServeParsing : public ::testing::TestWithParam<ParseCase> {};

// The comparison works both ways: a row fails when good arguments are refused and also when bad
// ones are accepted. The message is looked up only for refusals, so rows that parse leave it
// empty.
TEST_P(ServeParsing, AcceptsOrRefuses) {
  const ParseCase& c = GetParam();
  Parsed parsed(c.args);
  EXPECT_EQ(parsed.error.empty(), c.parses) << parsed.error;
  if (!c.parses) {
    // This is a substring search, so a fragment such as "--kv-cache" is enough to match a message
    // about --kv-cache-memory-bytes, and the rest of the parser's wording is left open.
    EXPECT_NE(parsed.error.find(c.message), std::string::npos) << parsed.error;
  }
}

// Many rows sit on a limit. Port 0 parses and 65536 does not; a LoRA strength of 0 is refused
// while 2 is accepted, so the range is open below and closed above; 18446744073709551615 is 2^64 -
// 1, so the cache size has to be read as an unsigned 64-bit number. The other rows cover options
// that need or exclude one another: --lora-scale needs --lora, and --upstream-port excludes
// --model but goes with --port.
INSTANTIATE_TEST_SUITE_P(
    Table, ServeParsing,
    ::testing::Values(ParseCase{"PortZero", {"--port", "0"}, true, ""},
                      ParseCase{"PortTooLarge", {"--port", "65536"}, false, "--port"},
                      ParseCase{"LoopDepthZero", {"--loop-depth", "0"}, false, "--loop-depth"},
                      ParseCase{"LoopDepthThree", {"--loop-depth", "3"}, true, ""},
                      ParseCase{"DitTwice", {"--orv-dit", "sft", "--orv-dit", "turbo"}, false, "--orv-dit"},
                      ParseCase{"UnknownModel", {"--model", "other"}, false, "--model"},
                      ParseCase{"LoraScaleZero", {"--lora", "a", "--lora-scale", "0"}, false,
                                "Expected LoRA strength in (0, 2]"},
                      ParseCase{"LoraScaleAboveTwo", {"--lora", "a", "--lora-scale", "2.5"}, false,
                                "Expected LoRA strength in (0, 2]"},
                      ParseCase{"LoraScaleTwo", {"--lora", "a", "--lora-scale", "2"}, true, ""},
                      ParseCase{"LoraScaleWithoutLora", {"--lora-scale", "1"}, false, "--lora"},
                      ParseCase{"AudioCppWithBits", {"--audiocpp", "x", "--bits", "4"}, false, "excludes"},
                      ParseCase{"AudioCppWithOut", {"--audiocpp", "x", "--out", "/o"}, true, ""},
                      ParseCase{"AudioCppVersionAlone", {"--audiocpp-version", "b1"}, false, "--audiocpp"},
                      ParseCase{"LoraWithCommands", {"--lora", "a", "--commands", "c.json"}, false, "excludes"},
                      ParseCase{"UpstreamWithCommands", {"--upstream-port", "9", "--commands", "c.json"}, false,
                                "excludes"},
                      ParseCase{"UpstreamWithModel", {"--upstream-port", "9", "--model", "yue2"}, false, "excludes"},
                      ParseCase{"UpstreamWithPort", {"--upstream-port", "9", "--port", "10"}, true, ""},
                      ParseCase{"KvCacheNegative", {"--kv-cache-memory-bytes", "-1"}, false, "--kv-cache"},
                      ParseCase{"KvCacheLargest", {"--kv-cache-memory-bytes", "18446744073709551615"}, true, ""},
                      ParseCase{"PortNegative", {"--port", "-1"}, false, "--port"},
                      ParseCase{"GpuShareNotANumber", {"--gpu-memory-utilization", "half"}, false, "--gpu-memory"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// Gives each test a fresh folder as its working directory, so that relative paths in the arguments
// have a known meaning. It holds real/a.safetensors and link, a symbolic link to real, which tell
// a resolved path from one that was merely made absolute.
class LaunchOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at the same time out of each other's
    // folders.
    root = fs::temp_directory_path() / ("args-" + random_hex32());
    fs::create_directories(root / "real");
    fs::create_symlink(root / "real", root / "link");
    std::ofstream(root / "real" / "a.safetensors") << "x";
    // The old directory has to be read before the next line changes it, since TearDown returns
    // there.
    before = fs::current_path();
    fs::current_path(root);
  }
  void TearDown() override {
    // The working directory belongs to the whole process, so it is restored for later tests, and
    // this happens before the folder it points to is deleted.
    fs::current_path(before);
    // remove_all deletes the symbolic link itself and does not follow it.
    fs::remove_all(root);
  }
  fs::path root, before;
};

// The flags are given in a scrambled order, and the expected object lists them in the order
// launch_options() produces: model, lora, lora-scale, staged, out and then the two interpreters.
// --port was given too but is absent from the result, and flags that were not given do not appear
// with defaults.
TEST_F(LaunchOptions, KeepOnlyGivenFlagsInTheGroupsOrderWithAbsolutePaths) {
  Parsed parsed({"--staged", "--lora", "./link/a.safetensors", "--port", "7", "--out", "songs", "--model", "brevix",
                 "--ar-python", "python3", "--audio-python", "./link/python", "--lora-scale", "1.50"});
  ASSERT_TRUE(parsed.error.empty()) << parsed.error;
  auto options = launch_options(*parsed.command);
  ASSERT_TRUE(options) << options.error().chain_text();
  // The temporary directory may itself be reached through a symbolic link, so the expected paths
  // start from the resolved root and not from root.
  const fs::path real = fs::canonical(root);
  json::Value expected = json::Value::object();
  expected.set("model", "brevix");
  // The argument went through link, yet the path under real is expected: the LoRA file has its
  // symbolic links resolved.
  expected.set("lora", (real / "real" / "a.safetensors").string());
  // Given as 1.50 and kept as the text "1.5", so two spellings of one strength give the same
  // option. Values are stored as text throughout, which is why --staged becomes "true" and not a
  // JSON boolean.
  expected.set("lora-scale", "1.5");
  expected.set("staged", "true");
  // songs does not exist at this point; an output folder need not exist to be made absolute.
  expected.set("out", (real / "songs").string());
  // A bare name without a slash stays as it is, so it can still be looked up as a command. Making
  // it absolute would turn it into a file in the working directory.
  expected.set("ar-python", "python3");
  // An interpreter given as a path becomes absolute and loses its "./", but link is kept, unlike
  // in the LoRA path. A Python virtual environment depends on this, because its interpreter is
  // often a link whose own location identifies the environment.
  expected.set("audio-python", (fs::current_path() / "link" / "python").string());
  // The dumped texts are compared, so the order of the keys counts as well as their values.
  EXPECT_EQ(options->to_json().dump(), expected.dump());
}

// No --lora-scale is given, and the result still carries one, as the text "1" rather than a
// number. Code that reads the launch options can therefore rely on a strength wherever there is a
// LoRA.
TEST_F(LaunchOptions, ALoraWithoutAStrengthGetsOne) {
  Parsed parsed({"--lora", "real/a.safetensors"});
  auto options = launch_options(*parsed.command);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->to_json()["lora-scale"].dump(), R"("1")");
}

// The parser accepts the empty value, as the first assertion shows, so the refusal has to come
// from launch_options(), at the step that makes paths absolute.
TEST_F(LaunchOptions, AnEmptyPathIsRefused) {
  Parsed parsed({"--models", ""});
  ASSERT_TRUE(parsed.error.empty()) << parsed.error;
  auto options = launch_options(*parsed.command);
  ASSERT_FALSE(options);
  EXPECT_EQ(options.error().chain_text(), "cannot make an empty path absolute");
}

// The ports travel in fields of their own and stay out of the options. Port 0 must come through as
// 0 and not be taken for a port that was not given.
TEST_F(LaunchOptions, TheServeLineCarriesBothPortsApart) {
  Parsed parsed({"--port", "0", "--upstream-port", "24001", "--out", "o"});
  auto line = serve_line(*parsed.command);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->port, 0);
  EXPECT_EQ(line->upstream_port, 24001);
  EXPECT_FALSE(line->options.to_json().contains("port"));
  EXPECT_FALSE(line->options.to_json().contains("upstream-port"));
}

struct SelectionCase {
  std::string name;
  std::vector<std::string> args;
  // JSON text that the test parses without checking, so it has to be valid. "null" stands for no
  // saved choices.
  const char* saved;     // the saved launch choices
  std::string expected;  // "brevix", "yue2", "orv10", "orv15 <lm> <dit> <vae>" or the error
};

void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class Selection : public ::testing::TestWithParam<SelectionCase> {};

// Reduces the result to one word, or to the error's text when there is no selection, so that one
// string comparison serves successes and refusals alike.
TEST_P(Selection, FromFlagsThenSavedChoices) {
  const SelectionCase& c = GetParam();
  Parsed parsed(c.args);
  ASSERT_TRUE(parsed.error.empty()) << parsed.error;
  auto selection = model_selection(*parsed.command, *json::parse(c.saved));
  std::string got;
  if (!selection) {
    got = selection.error().chain_text();
  } else if (selection->yue2) {
    got = "yue2";
  } else if (selection->orv10) {
    got = "orv10";
  } else if (selection->orv15) {
    got = "orv15";
  } else {
    // Brevix has no member of its own to test here; it is what remains when none of the other
    // three is set.
    got = "brevix";
  }
  EXPECT_EQ(got, c.expected);
}

// The first rows show the precedence: a saved yue2 is used when no flag is given, and --model
// brevix overrides it. An Orvane option alone is enough to select orv15, but next to --model yue2
// it is an error. Such conflicts parse without complaint and are found only by model_selection(),
// which is why their texts stand in expected.
INSTANTIATE_TEST_SUITE_P(
    Table, Selection,
    ::testing::Values(
        SelectionCase{"Nothing", {}, "null", "brevix"},
        SelectionCase{"SavedYue2", {}, R"({"model":"yue2"})", "yue2"},
        SelectionCase{"FlagOverSaved", {"--model", "brevix"}, R"({"model":"yue2"})", "brevix"},
        SelectionCase{"OrvaneOptionsAlone", {"--orv-lm", "0.6B"}, "null", "orv15"},
        SelectionCase{"OrvaneOptionsWithYue2", {"--model", "yue2", "--orv-lm", "4B"}, "null",
                      "Orvane options require --model orvane-1.5"},
        SelectionCase{"PrecisionOnYue2", {"--model", "yue2", "--precision", "int8"}, "null",
                      "LM precision only applies to Brevix"},
        SelectionCase{"SavedAudioCpp", {}, R"({"model":"audiocpp"})",
                      "Use the audio.cpp installer for GGUF weights, or choose a native --model"},
        SelectionCase{"Orvane10", {"--model", "orvane-1.0"}, "null", "orv10"}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tunewick::args

namespace tunewick::args {
namespace {

// The whole tree, parsed as the program parses its arguments.
struct Tree {
  // parser() builds the tree afresh for each Tree, so nothing parsed in one test can show up in
  // another.
  std::unique_ptr<CLI::App> top = parser();
  std::string error;  // the parser's message, empty when it parsed

  // Unlike Parsed, nothing is put in front: the list has to start with a command such as "run".
  explicit Tree(std::vector<std::string> args) {
    std::reverse(args.begin(), args.end());
    try {
      top->parse(args);
    } catch (const CLI::ParseError& e) {
      error = e.what();
    }
  }
  // The deepest command that was chosen.
  const CLI::App& command() const {
    // Without arguments, CLI11's get_subcommands() returns only the subcommands that were parsed,
    // not those that exist. For {"service", "start"} the walk goes from the root to service to
    // start and stops there. If no command was parsed, the root itself is returned.
    const CLI::App* at = top.get();
    while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
    return *at;
  }
};

// Uses the same rows as ServeParsing but needs a fixture of its own, because GoogleTest ties a set
// of parameters to one suite and these lists go to Tree.
class TreeParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(TreeParsing, AcceptsOrRefuses) {
  const ParseCase& c = GetParam();
  Tree tree(c.args);
  EXPECT_EQ(tree.error.empty(), c.parses) << tree.error;
  if (!c.parses) {
    EXPECT_NE(tree.error.find(c.message), std::string::npos) << tree.error;
  }
}

// Several rows guard values that begin with a minus sign: "-2" after --at and "-3" after
// --duration must be read as values and not as unknown options. The seed rows mark the signed
// 64-bit range, where -2^63 parses and 2^63 is refused. Repeating --orv-dit is allowed for
// download, although serve refuses it. A limit of 0 is valid and means no limit, while -1 is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Table, TreeParsing,
    ::testing::Values(
        ParseCase{"TwoGivenPlans", {"run", "--plan-caption", "x", "--plan", "p.txt", "desc"}, false, "excludes"},
        ParseCase{"CaptionPromptWithoutAPlan", {"run", "--plan-caption-prompt", "desc"}, false,
                  "--plan-caption-prompt"},
        ParseCase{"CaptionPromptWithAPlan", {"run", "--plan-caption-prompt", "--plan", "p.txt", "desc"}, true, ""},
        ParseCase{"PlanFromWithASeed", {"plan", "--from", "abc", "--seed", "1"}, false, "excludes"},
        ParseCase{"PlanFromWithAFile", {"plan", "--from", "abc", "-o", "p.txt"}, true, ""},
        ParseCase{"DownloadRepeatsDits", {"download", "--orv-dit", "sft", "--orv-dit", "turbo"}, true, ""},
        ParseCase{"ConcurrencyFive", {"run", "--concurrency", "5"}, false, "--concurrency"},
        ParseCase{"ConcurrencyFour", {"run", "--concurrency", "4"}, true, ""},
        ParseCase{"NegativeKeptSeconds", {"retake", "abc", "--at", "-2"}, true, ""},
        ParseCase{"RetakeNeedsAt", {"retake", "abc"}, false, "--at"},
        ParseCase{"NegativeDuration", {"run", "--duration", "-3", "desc"}, true, ""},
        ParseCase{"SmallestSeed", {"run", "--seed", "-9223372036854775808"}, true, ""},
        ParseCase{"SeedBeyondItsRange", {"run", "--seed", "9223372036854775808"}, false, "--seed"},
        ParseCase{"TwoShowFields", {"show", "x", "--score", "--lyrics"}, false, "excludes"},
        ParseCase{"UnknownPromptAction", {"prompt", "drop", "x"}, false, "action"},
        ParseCase{"PromptSave", {"prompt", "save", "a calm song"}, true, ""},
        ParseCase{"AllRows", {"list", "--limit", "0"}, true, ""},
        ParseCase{"NegativeLimit", {"list", "--limit", "-1"}, false, "--limit"},
        ParseCase{"StartWithServiceOptions", {"service", "start", "--port", "23770", "--staged"}, true, ""},
        ParseCase{"StopTakesNoServiceOptions", {"service", "stop", "--staged"}, false, "--staged"},
        ParseCase{"PsTakesNoArguments", {"ps", "extra"}, false, "extra"},
        ParseCase{"ListAndShowReports", {"profile", "--list", "--show", "latest"}, false, "excludes"},
        ParseCase{"UploadNeedsAFile", {"upload"}, false, "file"},
        ParseCase{"OneCommandOnly", {"ps", "list"}, false, "list"},
        ParseCase{"JsonOnAReport", {"hardware", "--json"}, true, ""},
        ParseCase{"UnknownSource", {"setup", "--source", "elsewhere"}, false, "--source"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// Runs model_selection() on commands other than serve, which proves that the shared model options
// behave the same under setup and download. A default-constructed Value is passed where there are
// no saved choices.
TEST(TreeSelection, TheModelSourceGroupKeepsEveryDit) {
  Tree download({"download", "--orv-dit", "sft", "--orv-dit", "turbo"});
  auto selection = model_selection(download.command(), json::Value());
  ASSERT_TRUE(selection) << selection.error().chain_text();
  ASSERT_TRUE(selection->orv15);
  // The flags came as sft, turbo and the list comes back as turbo, sft, so its order is not that
  // of the command line.
  EXPECT_EQ(selection->orv15->dits(), (std::vector<std::string>{"turbo", "sft"}));

  Tree yue2({"setup", "--model", "yue2", "--orv-lm", "4B"});
  EXPECT_EQ(model_selection(yue2.command(), json::Value()).error().chain_text(),
            "Orvane options require --model orvane-1.5");
  Tree size({"setup", "--orv-lm", "0.6B"});
  // Flags and saved choices are merged option by option: the size 0.6B comes from the flag, and
  // turbo fills in the DiT that no flag named.
  auto small = model_selection(size.command(), *json::parse(R"({"orv_dit":"turbo"})"));
  ASSERT_TRUE(small && small->orv15);
  EXPECT_EQ(small->orv15->lm(), "0.6B");
  EXPECT_EQ(small->orv15->dits(), std::vector<std::string>{"turbo"});
  Tree precision({"download", "--model", "yue2", "--precision", "int8"});
  EXPECT_EQ(model_selection(precision.command(), json::Value()).error().chain_text(),
            "LM precision only applies to Brevix");
  // modelscope is a source the parser knows, so the arguments parse; the refusal depends on its
  // combination with the chosen model and comes from model_selection().
  Tree modelscope({"download", "--model", "yue2", "--source", "modelscope"});
  EXPECT_EQ(model_selection(modelscope.command(), json::Value()).error().chain_text(),
            "Orvane and YuE2 weights are available from Hugging Face. Use --source huggingface");
}

// There is no name field, so the instantiation gives no name function and GoogleTest numbers the
// tests. PrintTo writes the command line, such as "tunewick service start", to tell them apart in
// a failure.
struct HelpCase {
  std::vector<std::string> command;
  std::vector<std::string> listed;  // what its help must name
};
void PrintTo(const HelpCase& c, std::ostream* os) {
  *os << "tunewick";
  for (const std::string& part : c.command) *os << ' ' << part;
}
class Help : public ::testing::TestWithParam<HelpCase> {};

// Goes down the tree by name and searches that command's own help text. An empty command list
// stays at the root and checks the program's general help.
TEST_P(Help, ListsEveryOption) {
  std::unique_ptr<CLI::App> top = parser();
  CLI::App* command = top.get();
  // get_subcommand() throws when the name does not exist, so a renamed or removed command fails
  // its row here instead of giving a null pointer.
  for (const std::string& name : GetParam().command) command = command->get_subcommand(name);
  const std::string help = command->help();
  for (const std::string& name : GetParam().listed) EXPECT_NE(help.find(name), std::string::npos) << name << "\n" << help;
}

// Options are written as CLI11 prints them, with the short and long names joined by a comma,
// because the test searches the printed text.
const std::vector<std::string> kClient = {"--json", "-q,--quiet"};
// Appends whole groups to a command's own entries: {"--with-drafter"} with kClient, kModels and
// kSource gives 1 + 2 + 4 + 4 = 11 texts. An entry may occur twice without harm, since it is
// merely searched for twice.
std::vector<std::string> with(std::vector<std::string> own, std::vector<std::vector<std::string>> groups) {
  for (const auto& group : groups) own.insert(own.end(), group.begin(), group.end());
  return own;
}
const std::vector<std::string> kLyrics = {"--lyrics", "--lyrics-file"};
const std::vector<std::string> kAudio = {"--score-output", "--score-format", "-o,--output", "--format"};
const std::vector<std::string> kInputs = {"description", "--example", "--duration", "--seed", "--score",
                                          "--plan-caption", "--plan-caption-file", "--plan", "--cover"};
const std::vector<std::string> kModels = {"--model", "--orv-lm", "--orv-vae", "--orv-dit"};
const std::vector<std::string> kSource = {"--sheetsage2", "--models", "--source", "--precision"};
// Shared by serve and service start. An option added to both belongs here, so that neither help
// text can lose it unnoticed.
const std::vector<std::string> kServiceGroup = {
    "--port", "--audiocpp", "--audiocpp-version", "--backend", "--lm-backend", "--lora", "--lora-scale",
    "--loop-depth", "--bits", "--draft-text", "--draft-music", "--precision", "--staged", "--fixed-window",
    "--models", "--target", "--drafter", "--dit", "--decoder", "--out", "--audio-device", "--lm-device",
    "--ar-python", "--audio-python", "--commands", "--kv-cache-memory-bytes", "--gpu-memory-utilization"};

// Besides option names, the rows hold positional arguments such as "song" and sentences from the
// descriptions and footers. Rewording one of those sentences in the program means changing it here
// too.
INSTANTIATE_TEST_SUITE_P(
    Commands, Help,
    ::testing::Values(
        HelpCase{{}, {"-V,--version", "setup", "hardware", "update", "download", "serve", "service", "run",
                              "plan", "profile", "examples", "prompt", "list", "show", "score", "ps", "pause", "stop",
                              "resume", "retake", "export", "upload", "edit", "sheetsage2",
                              "TUNEWICK_HOST selects the service."}},
        HelpCase{{"setup"}, with({"--with-drafter"}, {kClient, kModels, kSource})},
        HelpCase{{"hardware"}, kClient},
        HelpCase{{"update"}, kClient},
        HelpCase{{"download"}, with({"--dry-run", "Repeat to install multiple weights"}, {kClient, kModels, kSource})},
        HelpCase{{"serve"}, with({"--upstream-port", "Inference and its hyperparameters remain in Python."},
                                           {kModels, kServiceGroup})},
        HelpCase{{"service"}, {"start", "stop"}},
        HelpCase{{"service", "start"},
                 with({"Startup flags apply to this launch, not future defaults."}, {kClient, kModels, kServiceGroup})},
        HelpCase{{"service", "stop"}, kClient},
        HelpCase{{"run"},
                 with({"--abc", "--whole-song", "--plan-caption-prompt", "--concurrency"}, {kClient, kLyrics, kAudio, kInputs})},
        HelpCase{{"plan"}, with({"--from", "-o,--output", "Lines starting with # are ignored."},
                                          {kClient, kLyrics, kInputs})},
        HelpCase{{"profile"}, with({"--yes", "--samples", "--device", "--bits", "--mode", "--concurrency",
                                              "--full", "--list", "--show", "--compare", "-o,--output", "--save"},
                                             {kClient})},
        HelpCase{{"examples"}, with({"--language", "--style", "--mine"}, {kClient})},
        HelpCase{{"prompt"}, with({"action", "value", "--name", "--language", "--style"}, {kClient, kLyrics})},
        HelpCase{{"list"}, with({"--limit", "Maximum rows; 0 for all"}, {kClient})},
        HelpCase{{"show"}, with({"song", "--score", "--lyrics", "--caption"}, {kClient})},
        HelpCase{{"score"}, with({"song", "-o,--output", "--format"}, {kClient})},
        HelpCase{{"ps"}, kClient},
        HelpCase{{"pause"}, with({"song"}, {kClient})},
        HelpCase{{"stop"}, with({"song"}, {kClient})},
        HelpCase{{"resume"}, with({"song"}, {kClient, kAudio})},
        HelpCase{{"retake"}, with({"song", "--at", "--seed"}, {kClient, kAudio})},
        HelpCase{{"export"}, with({"song"}, {kClient, kAudio})},
        HelpCase{{"upload"}, with({"file"}, {kClient})},
        HelpCase{{"edit"}, with({"song", "--title", "--description"}, {kClient, kLyrics})},
        HelpCase{{"sheetsage2"}, with({"folder", "MERT-v2-FullSong/"}, {kClient})}));

}  // namespace
}  // namespace tunewick::args
