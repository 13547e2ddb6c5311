// Where the loop depth of a launch comes from.
#include "tunewick/daemon/launch.hpp"

#include <gtest/gtest.h>

namespace tunewick::daemon::launch {
namespace {

struct DepthCase {
  const char* name;
  bool given;
  unsigned value;
  std::optional<std::string_view> env;
  const char* saved;  // the saved launch object, JSON
  std::string expected;  // "<depth> <source>" or the error
};
void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }
class CoreDepthTable : public ::testing::TestWithParam<DepthCase> {};

TEST_P(CoreDepthTable, TakesTheFirstSourceThatIsSet) {
  const DepthCase& c = GetParam();
  auto r = core_depth(c.given, c.value, c.env, *json::parse(c.saved));
  EXPECT_EQ(r ? std::to_string(r->depth) + " " + r->source : r.error().chain_text(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CoreDepthTable,
    ::testing::Values(
        DepthCase{"flag_wins", true, 1, "3", R"({"loop_depth": 2})", "1 cli"},
        DepthCase{"env", false, 0, "3", R"({"loop_depth": 1})", "3 env"},
        DepthCase{"env_with_plus", false, 0, "+1", "null", "1 env"},
        DepthCase{"env_zero", false, 0, "0", "null", "TUNEWICK_LOOP_DEPTH must be 1, 2 or 3"},
        DepthCase{"env_four", false, 0, "4", "null", "TUNEWICK_LOOP_DEPTH must be 1, 2 or 3"},
        DepthCase{"env_negative", false, 0, "-1", "null", "TUNEWICK_LOOP_DEPTH must be 1, 2 or 3"},
        DepthCase{"env_spaces", false, 0, " 2", "null", "TUNEWICK_LOOP_DEPTH must be 1, 2 or 3"},
        DepthCase{"env_empty", false, 0, "", R"({"loop_depth": 1})", "TUNEWICK_LOOP_DEPTH must be 1, 2 or 3"},
        DepthCase{"env_word", false, 0, "two", "null", "TUNEWICK_LOOP_DEPTH must be 1, 2 or 3"},
        DepthCase{"settings", false, 0, std::nullopt, R"({"loop_depth": 1})", "1 settings"},
        DepthCase{"settings_float", false, 0, std::nullopt, R"({"loop_depth": 2.0})", "Saved loop_depth must be 1, 2 or 3"},
        DepthCase{"settings_null", false, 0, std::nullopt, R"({"loop_depth": null})", "Saved loop_depth must be 1, 2 or 3"},
        DepthCase{"settings_text", false, 0, std::nullopt, R"({"loop_depth": "2"})", "Saved loop_depth must be 1, 2 or 3"},
        DepthCase{"default", false, 0, std::nullopt, R"({"mode": "auto"})", "2 default"},
        DepthCase{"no_saved_launch", false, 0, std::nullopt, "null", "2 default"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tunewick::daemon::launch
