// The serve options: what parses, what the launch options hold, and the
// model selection they make.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/atomic_file.hpp"
#include "tunewick/args.hpp"

namespace tunewick::args {
namespace {

namespace fs = std::filesystem;

struct Parsed {
  CLI::App top{"tunewick"};
  CLI::App* command = &serve(top);
  std::string error;  // the parser's message, empty when it parsed

  explicit Parsed(std::vector<std::string> args) {
    args.insert(args.begin(), "serve");
    std::reverse(args.begin(), args.end());  // CLI11 takes the vector reversed
    try {
      top.parse(args);
    } catch (const CLI::ParseError& e) {
      error = e.what();
    }
  }
};

struct ParseCase {
  std::string name;
  std::vector<std::string> args;
  bool parses;
  std::string message;  // part of the parser's message when it fails
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ServeParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ServeParsing, AcceptsOrRefuses) {
  const ParseCase& c = GetParam();
  Parsed parsed(c.args);
  EXPECT_EQ(parsed.error.empty(), c.parses) << parsed.error;
  if (!c.parses) {
    EXPECT_NE(parsed.error.find(c.message), std::string::npos) << parsed.error;
  }
}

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

class LaunchOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("args-" + random_hex32());
    fs::create_directories(root / "real");
    fs::create_symlink(root / "real", root / "link");
    std::ofstream(root / "real" / "a.safetensors") << "x";
    before = fs::current_path();
    fs::current_path(root);
  }
  void TearDown() override {
    fs::current_path(before);
    fs::remove_all(root);
  }
  fs::path root, before;
};

TEST_F(LaunchOptions, KeepOnlyGivenFlagsInTheGroupsOrderWithAbsolutePaths) {
  Parsed parsed({"--staged", "--lora", "./link/a.safetensors", "--port", "7", "--out", "songs", "--model", "brevix",
                 "--ar-python", "python3", "--audio-python", "./link/python", "--lora-scale", "1.50"});
  ASSERT_TRUE(parsed.error.empty()) << parsed.error;
  auto options = launch_options(*parsed.command);
  ASSERT_TRUE(options) << options.error().chain_text();
  const fs::path real = fs::canonical(root);
  json::Value expected = json::Value::object();
  expected.set("model", "brevix");
  expected.set("lora", (real / "real" / "a.safetensors").string());
  expected.set("lora-scale", "1.5");
  expected.set("staged", "true");
  expected.set("out", (real / "songs").string());
  expected.set("ar-python", "python3");
  expected.set("audio-python", (fs::current_path() / "link" / "python").string());
  EXPECT_EQ(options->to_json().dump(), expected.dump());
}

TEST_F(LaunchOptions, ALoraWithoutAStrengthGetsOne) {
  Parsed parsed({"--lora", "real/a.safetensors"});
  auto options = launch_options(*parsed.command);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->to_json()["lora-scale"].dump(), R"("1")");
}

TEST_F(LaunchOptions, AnEmptyPathIsRefused) {
  Parsed parsed({"--models", ""});
  ASSERT_TRUE(parsed.error.empty()) << parsed.error;
  auto options = launch_options(*parsed.command);
  ASSERT_FALSE(options);
  EXPECT_EQ(options.error().chain_text(), "cannot make an empty path absolute");
}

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
  const char* saved;     // the saved launch choices
  std::string expected;  // "brevix", "yue2", "orv10", "orv15 <lm> <dit> <vae>" or the error
};

void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class Selection : public ::testing::TestWithParam<SelectionCase> {};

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
    got = "brevix";
  }
  EXPECT_EQ(got, c.expected);
}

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
