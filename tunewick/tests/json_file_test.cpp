// JSON files read whole and the settings merge.
#include "tunewick/daemon/json_file.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "shared/atomic_file.hpp"

namespace tunewick::daemon {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder with a random name, so that runs side by side do not meet, and
// removes it with its contents afterwards. The tests put raw bytes there, read them through
// read_json(), and point the settings location at the same folder for write_settings().
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("json-file-" + random_hex32());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path put(const char* name, std::string_view bytes) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed out.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  }
  fs::path dir;
};

TEST_F(Files, ReadJsonKeepsKeyOrderAndNumberText) {
  auto v = read_json(put("a.json", "{\"z\": 1.50, \"a\": [1e5]}\n"));
  ASSERT_TRUE(v) << v.error().chain_text();
  // The spaces are gone but 1.50 and 1e5 stay as written; conversion to a double would have lost
  // both spellings.
  EXPECT_EQ(v->dump(), R"({"z":1.50,"a":[1e5]})");
  auto null = read_json(put("null.json", "null"));
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->is_null());
}

TEST_F(Files, ReadJsonGivesTheSystemOrParserErrorWithoutContext) {
  auto missing = read_json(dir / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain_text(), "No such file or directory");

  auto empty = read_json(put("empty.json", ""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().chain().size(), 1u);
  EXPECT_NE(empty.error().message().find("line 1, column 1"), std::string::npos) << empty.error().message();

  auto broken = read_json(put("broken.json", "{\n  \"a\": 1,,\n}"));
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("line 2"), std::string::npos) << broken.error().message();
}

TEST_F(Files, WriteSettingsMergesIntoTheSettingsFile) {
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  // The first write also has to create the settings file, as the folder starts empty. In the
  // second, null removes models, and audio, which is not mentioned, stays.
  ASSERT_TRUE(write_settings(*json::parse(R"({"models": "/m", "audio": "/a"})")));
  ASSERT_TRUE(write_settings(*json::parse(R"({"models": null})")));
  std::ifstream in(dir / "tunewick" / "settings.json");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "{\n  \"audio\": \"/a\"\n}");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace tunewick::daemon
