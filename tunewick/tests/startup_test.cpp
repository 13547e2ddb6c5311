// The display line of a model-load event.
#include "tunewick/service/startup.hpp"

#include <gtest/gtest.h>

namespace tunewick::service::startup {
namespace {

struct LineCase {
  const char* name;
  const char* event;
  std::optional<std::string> line;
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ModelLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ModelLine, Reads) {
  auto event = json::parse(GetParam().event);
  ASSERT_TRUE(event);
  EXPECT_EQ(model_line(*event), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModelLine,
    ::testing::Values(
        LineCase{"loading", R"({"status":"loading","name":"lm","backend":"vllm","path":"/m/lm","seconds":2})",
                 "Loading lm [vllm] — /m/lm"},
        LineCase{"loaded_with_seconds", R"({"status":"loaded","name":"lm","backend":"vllm","path":"/m/lm","seconds":1.236})",
                 "Loaded lm [vllm] in 1.24 s — /m/lm"},
        LineCase{"negative_seconds_are_left_out", R"({"status":"loaded","name":"dit","backend":"torch","path":"/d","seconds":-1})",
                 "Loaded dit [torch] — /d"},
        LineCase{"text_seconds_are_left_out", R"({"status":"loaded","name":"dit","backend":"torch","path":"/d","seconds":"3"})",
                 "Loaded dit [torch] — /d"},
        LineCase{"failed", R"({"status":"failed","name":"dit","backend":"torch","seconds":0.5,"error":"no memory"})",
                 "Failed to load dit [torch] in 0.50 s: no memory"},
        LineCase{"missing_and_non_text_fields", R"({"status":"loading","name":7})", "Loading unknown [unknown] — unknown"},
        LineCase{"control_characters_become_spaces", "{\"status\":\"failed\",\"name\":\"a\\tb\",\"backend\":\"x\\u0085y\",\"error\":\"one\\ntwo\\u001b[2J\"}",
                 "Failed to load a b [x y]: one two [2J"},
        LineCase{"other_status", R"({"status":"ready","name":"lm"})", std::nullopt},
        LineCase{"no_status", R"({"name":"lm"})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tunewick::service::startup
