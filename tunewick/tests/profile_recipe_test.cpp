// The recipe of a new benchmark run, chosen by the command's options from an
// options document that a loopback service answers: the body it would post
// or the message that stops it first, and the recipe lines it shows.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/tests/support.hpp"
#include "tunewick/tests/cli_support.hpp"
#include "tunewick/tests/client_support.hpp"

namespace tunewick {
namespace {

using test_client::CapturedError;

// A GPU with every width and level, a llama.cpp device, one with two widths
// on vLLM, and the configured back end whose width is the configured one.
constexpr const char* kOptions = R"({"models":"/models","defaults":["01","03","07","10"],
  "samples":[{"id":"01"},{"id":"03"},{"id":"07"},{"id":"10"}],
  "devices":[
    {"id":"pytorch-0","name":"GPU X","backend":"pytorch","lm":"vllm","total_mib":24576,"unified_memory":false,
     "bits":[4,8,16],"concurrency":[1,2,4]},
    {"id":"cpp-0","name":"CPU\nforged line","backend":"cpp","lm":"cpp","bits":[4,8,16],"concurrency":[1]},
    {"id":"small-0","name":"Small","backend":"pytorch","lm":"vllm","bits":[4,8],"concurrency":[1]},
    {"id":"configured-0","name":"Commands","backend":"configured","bits":[null],"concurrency":[1]}]})";

// An empty body is what marks a case as one that must fail, so a case that goes ahead has to give
// its full expected body. The result is then matched against the error message or against stderr,
// depending on that choice.
struct RecipeCase {
  std::string name;
  std::vector<std::string> args;
  std::string body;    // the posted body, or "" when it fails
  std::string result;  // on stderr when it goes ahead; the start of the message when it fails
};

// Holds no state of its own: the test body builds a new server and client for each case, so no
// case sees another's options or output.
class Recipe : public ::testing::TestWithParam<RecipeCase> {};

TEST_P(Recipe, BodyOrMessage) {
  // Answers with the same options document whatever the case, so the cases differ only in their
  // command line.
  test_cli::HttpServer server([](httplib::Server& s) {
    s.Get("/api/profile/options", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(kOptions, "application/json");
    });
  });
  // The subcommand goes first, and the case's options follow it as they would on a real command
  // line.
  std::vector<std::string> line = {"profile"};
  line.insert(line.end(), GetParam().args.begin(), GetParam().args.end());
  test_client::Parsed parsed(line, server.address());
  // Has to exist before prepare_profile runs, since the recipe lines go to stderr during that call
  // and would otherwise be missed.
  CapturedError err;
  auto body = parsed.client->prepare_profile();
  const std::string said = err.text();
  if (GetParam().body.empty()) {
    // The result wraps an optional, so an unexpected success may still hold no body; value_or
    // gives the failure text something to dump in that case.
    ASSERT_FALSE(body) << body->value_or(json::Value()).dump();
    // Compares only as many characters as the case gives, so a case may leave out the end of a
    // message. A message shorter than that simply compares unequal.
    EXPECT_EQ(body.error().message().substr(0, GetParam().result.size()), GetParam().result) << body.error().message();
    return;
  }
  ASSERT_TRUE(body) << body.error().chain_text();
  // A success without a body is possible by type, and the dereference below would then be
  // undefined, so the test stops here.
  ASSERT_TRUE(body->has_value());
  // The expected text is parsed and dumped again, which removes the line breaks and indentation of
  // the raw literals. Array order still counts: bits 8,4,8 must give [8,4], not [4,8].
  EXPECT_EQ((*body)->dump(), test_support::js(GetParam().body).dump());
  EXPECT_NE(said.find(GetParam().result), std::string::npos) << said;
}

// Generations are samples × widths × modes × levels: the full run has 4 × 3 × 2 × 3 = 72, the
// trimmed modes 4 × 1 × 2 × 1 = 8. Without options only the full flag is posted; one chosen option
// makes an explicit selection whose other fields take defaults. A width of 32 is offered by no
// device and is an unsupported value, while 16 exists elsewhere but not on small-0 and gets the
// message naming the installed widths. The line break in the cpp device's name must show as a
// space, or the name could add a recipe line.
INSTANTIATE_TEST_SUITE_P(
    Table, Recipe,
    ::testing::Values(
        RecipeCase{"QuickRunPostsFullFalse", {}, R"({"full":false})",
                   "Device    GPU X · 24.0 GiB VRAM · pytorch (pytorch-0)\nModels    /models\n"
                   "Recipe    INT4 · stream · AR ×1\nSamples   01, 03, 07, 10 · 4 generations\n"},
        RecipeCase{"FullRunShowsEveryRow", {"--full"}, R"({"full":true})",
                   "Recipe    INT4, INT8, BF16 · stream, whole · AR ×1, 2, 4\nSamples   01, 03, 07, 10 · 72 generations"},
        RecipeCase{"DeviceAlonePostsTheDefaultSelection", {"--device", "pytorch-0"},
                   R"({"selection":{"device":"pytorch-0","samples":["01","03","07","10"],"bits":[4],"modes":["stream"],
                       "concurrency":[1]}})",
                   "Recipe    INT4 · stream · AR ×1"},
        RecipeCase{"RepeatedBitsAreDroppedInTheOrderGiven", {"--bits", "8,4,8"},
                   R"({"selection":{"device":"pytorch-0","samples":["01","03","07","10"],"bits":[8,4],"modes":["stream"],
                       "concurrency":[1]}})",
                   "Recipe    INT8, INT4 · stream"},
        RecipeCase{"LlamaCppNamesItsWidths", {"--device", "cpp-0", "--bits", "8,4,8"},
                   R"({"selection":{"device":"cpp-0","samples":["01","03","07","10"],"bits":[8,4],"modes":["stream"],
                       "concurrency":[1]}})",
                   "Device    CPU forged line · cpp (cpp-0)\nModels"},
        RecipeCase{"ConfiguredWidth", {"--device", "configured-0", "--samples", "07"},
                   R"({"selection":{"device":"configured-0","samples":["07"],"bits":[null],"modes":["stream"],
                       "concurrency":[1]}})",
                   "Recipe    configured · stream · AR ×1\nSamples   07 · 1 generations"},
        RecipeCase{"ModesAreTrimmed", {"--mode", " stream , whole ", "--bits", "+8"},
                   R"({"selection":{"device":"pytorch-0","samples":["01","03","07","10"],"bits":[8],
                       "modes":["stream","whole"],"concurrency":[1]}})",
                   "8 generations"},
        RecipeCase{"ModeCaseMatters", {"--mode", "Stream"}, "", "Unsupported --mode value Stream"},
        RecipeCase{"AnEmptySamplePart", {"--samples", "01,,03"}, "", "Unsupported --samples value "},
        RecipeCase{"NegativeBits", {"--bits", "-8"}, "", "invalid digit found in string"},
        RecipeCase{"BitsNoDeviceOffers", {"--bits", "32"}, "", "Unsupported --bits value 32"},
        RecipeCase{"ConcurrencyNotOffered", {"--concurrency", "3"}, "", "Unsupported --concurrency value 3"},
        RecipeCase{"AWidthNotInstalled", {"--device", "small-0", "--bits", "16"}, "",
                   "No 16-bit language model is installed for the pytorch backend (installed: 4, 8)."},
        RecipeCase{"AnUnknownDevice", {"--device", "nope"}, "", "No installed device and model recipe matches nope\n"}),
    [](const auto& info) { return info.param.name; });

TEST(Recipe, OptionsThatAreNotADocumentOfDevices) {
  test_cli::HttpServer server([](httplib::Server& s) {
    s.Get("/api/profile/options", [](const httplib::Request&, httplib::Response& r) {
      // Valid JSON with an object where the device list belongs, so parsing succeeds and the error
      // must come from the check of the type.
      r.set_content(R"({"devices":{}})", "application/json");
    });
  });
  test_client::Parsed parsed({"profile", "--yes"}, server.address());
  auto body = parsed.client->prepare_profile();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "Expected a JSON array from the service");
}

}  // namespace
}  // namespace tunewick
