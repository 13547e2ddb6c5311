// The benchmark store's current report and the measurements folded into it.
#include "tunewick/daemon/profile.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tunewick/daemon/mod.hpp"
#include "shared/tests/support.hpp"

namespace tunewick::daemon {
namespace {

using test_support::js;

namespace fs = std::filesystem;

class ProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("profiles-" + new_id());
    auto opened = Profiles::open(root / "profiles");
    ASSERT_TRUE(opened);
    profiles.emplace(std::move(*opened));
  }
  void TearDown() override { fs::remove_all(root); }

  json::Value on_disk(const std::string& id) {
    auto doc = read_json(root / "profiles" / id / "report.json");
    EXPECT_TRUE(doc);
    return doc ? *doc : json::Value();
  }
  json::Value fact(const std::string& id, std::string_view event, std::string_view data) {
    json::Value f = js(R"({"version":1,"kind":"profile"})");
    f.set("id", id);
    f.set("event", event);
    f.set("data", js(data));
    return f;
  }

  fs::path root;
  std::optional<Profiles> profiles;
};

TEST_F(ProfilesTest, OpensWithoutCurrentReportOrFolder) {
  EXPECT_TRUE(profiles->current().is_null());
  EXPECT_FALSE(profiles->active());
  EXPECT_FALSE(fs::exists(root / "profiles"));
}

TEST_F(ProfilesTest, BeginWritesARunningReport) {
  auto id = profiles->begin(js(R"({"model":"brevix"})"));
  ASSERT_TRUE(id) << id.error().chain_text();
  EXPECT_TRUE(valid_id(*id));
  EXPECT_TRUE(profiles->active());
  json::Value report = on_disk(*id);
  EXPECT_EQ(report, profiles->current());
  std::vector<std::string> keys;
  for (const auto& [key, value] : *report.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "id", "version", "started_at", "status", "progress", "rows",
                                            "report_path", "markdown_path", "completed_samples", "resolved_samples",
                                            "total_samples", "launch"}));
  EXPECT_EQ(report["progress"], js(R"({"phase":"detect"})"));
  EXPECT_EQ(report["launch"], js(R"({"model":"brevix"})"));
}

TEST_F(ProfilesTest, PlanAndRowsAreMergedCountedAndSaved) {
  auto id = profiles->begin(json::Value::object());
  ASSERT_TRUE(id);
  ASSERT_TRUE(profiles->fact(fact(*id, "plan", R"({"suite":{"samples":[1,2,3]},
      "rows":[{"status":"pending"},{"status":"pending"}],"device":"cpu"})")));
  ASSERT_TRUE(profiles->fact(fact(*id, "row", R"({"index":1,"status":"complete","samples":[{"s":1}]})")));
  json::Value report = on_disk(*id);
  EXPECT_EQ(report["device"], json::Value("cpu"));
  EXPECT_EQ((*report["rows"].as_array())[1]["status"], json::Value("complete"));
  EXPECT_EQ(report["total_samples"], json::Value(6));
  EXPECT_EQ(report["completed_samples"], json::Value(1));
  // The pending row has resolved none, the ended one all three.
  EXPECT_EQ(report["resolved_samples"], json::Value(3));
}

TEST_F(ProfilesTest, ProgressStaysInMemory) {
  auto id = profiles->begin(json::Value::object());
  ASSERT_TRUE(id);
  ASSERT_TRUE(profiles->fact(fact(*id, "progress", R"({"phase":"restore"})")));
  EXPECT_EQ(profiles->current()["progress"], js(R"({"phase":"restore"})"));
  EXPECT_EQ(on_disk(*id)["progress"], js(R"({"phase":"detect"})"));
}

struct RefusedCase {
  const char* name;
  const char* event;
  const char* data;
  const char* message;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
class ProfilesRefuse : public ProfilesTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ProfilesRefuse, ChangesNothing) {
  auto id = profiles->begin(json::Value::object());
  ASSERT_TRUE(id);
  ASSERT_TRUE(profiles->fact(fact(*id, "plan", R"({"rows":[7]})")));
  const json::Value before = profiles->current();
  auto applied = profiles->fact(fact(*id, GetParam().event, GetParam().data));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), GetParam().message);
  EXPECT_EQ(profiles->current(), before);
}

INSTANTIATE_TEST_SUITE_P(Table, ProfilesRefuse,
                         ::testing::Values(RefusedCase{"plan_not_object", "plan", "[1]", "Invalid profile plan"},
                                           RefusedCase{"row_without_index", "row", R"({"status":"x"})", "Missing profile group index"},
                                           RefusedCase{"row_out_of_range", "row", R"({"index":1})", "Unknown profile group"},
                                           RefusedCase{"row_not_object", "row", R"({"index":0})", "Invalid profile group"},
                                           RefusedCase{"unknown_event", "sample", "{}", "Unknown benchmark event"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfilesTest, FactsOfOtherRunsAreIgnored) {
  auto id = profiles->begin(json::Value::object());
  ASSERT_TRUE(id);
  const json::Value before = profiles->current();
  EXPECT_TRUE(profiles->fact(fact(new_id(), "plan", R"({"device":"gpu"})")));
  EXPECT_TRUE(profiles->fact(fact(new_id(), "nonsense", "null")));
  EXPECT_EQ(profiles->current(), before);
}

}  // namespace
}  // namespace tunewick::daemon
