// Song ids, JSON files and the settings helper.
#include "tunewick/daemon/mod.hpp"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "shared/atomic_file.hpp"

namespace tunewick::daemon {
namespace {

namespace fs = std::filesystem;

TEST(NewId, IsAVersion4UuidInLowercaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = new_id();
    ASSERT_EQ(id.size(), 32u) << id;
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ASSERT_EQ(id[12], '4') << id;
    ASSERT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    ASSERT_TRUE(valid_id(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

struct IdCase {
  const char* name;
  std::string text;
  bool valid;
};
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }
class ValidId : public ::testing::TestWithParam<IdCase> {};

TEST_P(ValidId, AcceptsOnlyThirtyTwoLowercaseHexDigits) { EXPECT_EQ(valid_id(GetParam().text), GetParam().valid); }

INSTANTIATE_TEST_SUITE_P(
    Table, ValidId,
    ::testing::Values(IdCase{"lowercase", "0123456789abcdef0123456789abcdef", true},
                      IdCase{"uppercase", "0123456789ABCDEF0123456789ABCDEF", false},
                      IdCase{"one_upper", "0123456789abcdef0123456789abcdeF", false},
                      IdCase{"31", "0123456789abcdef0123456789abcde", false},
                      IdCase{"33", "0123456789abcdef0123456789abcdef0", false},
                      IdCase{"trailing_newline", "0123456789abcdef0123456789abcde\n", false},
                      IdCase{"hyphenated_uuid", "01234567-89ab-4def-8123-456789abcdef", false},
                      IdCase{"dots_and_slashes", "../../../../../../../../../../etc", false},
                      IdCase{"nul_inside", std::string("0123456789abcdef\0" "123456789abcdef", 32), false},
                      IdCase{"letters_past_f", "0123456789abcdeg0123456789abcdef", false},
                      // the characters just outside each accepted range, inside a valid id
                      IdCase{"slash_before_0", "0123456789abcdef/123456789abcdef", false},
                      IdCase{"colon_after_9", "0123456789abcdef:123456789abcdef", false},
                      IdCase{"backquote_before_a", "0123456789abcdef`123456789abcdef", false},
                      IdCase{"upper_G", "0123456789abcdefG123456789abcdef", false},
                      IdCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("mod-" + random_hex32());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path put(const char* name, std::string_view bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  }
  fs::path dir;
};

TEST_F(Files, ReadJsonKeepsKeyOrderAndNumberText) {
  auto v = read_json(put("a.json", "{\"z\": 1.50, \"a\": [1e5]}\n"));
  ASSERT_TRUE(v) << v.error().chain_text();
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
