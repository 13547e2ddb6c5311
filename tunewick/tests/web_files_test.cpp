// The page-file table as the program carries it: exact paths only, the fixed
// content types, and a version over exactly what is served.
#include "tunewick/daemon/web_files.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tunewick::daemon {
namespace {

TEST(WebFiles, TableHasTheTwentyFourFilesWithUniqueRootedPaths) {
  auto rows = web_files::table();
  ASSERT_EQ(rows.size(), 24u);
  EXPECT_EQ(rows.front().path, "/");
  EXPECT_EQ(rows.back().path, "/logo.jpg");
  std::set<std::string_view> paths;
  for (const auto& row : rows) {
    EXPECT_TRUE(row.path.starts_with("/")) << row.path;
    EXPECT_TRUE(paths.insert(row.path).second) << "twice: " << row.path;
    EXPECT_FALSE(row.file.body.empty() && row.path != "/wsb.json") << row.path;
  }
}

struct Lookup {
  const char* path;
  const char* content_type;  // nullptr: not a page file
};

class StaticFile : public testing::TestWithParam<Lookup> {};

TEST_P(StaticFile, MatchesOnlyExactPaths) {
  auto file = web_files::static_file(GetParam().path);
  if (!GetParam().content_type) {
    EXPECT_FALSE(file) << GetParam().path;
    return;
  }
  ASSERT_TRUE(file) << GetParam().path;
  EXPECT_EQ(file->content_type, GetParam().content_type);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, StaticFile,
    testing::Values(Lookup{"/", "text/html; charset=utf-8"}, Lookup{"/app.js", "text/javascript; charset=utf-8"},
                    Lookup{"/style.css", "text/css; charset=utf-8"}, Lookup{"/wsb.json", "application/json; charset=utf-8"},
                    Lookup{"/orv-examples.LICENSE", "text/plain; charset=utf-8"}, Lookup{"/orvane.png", "image/png"},
                    Lookup{"/yue-mark.svg", "image/svg+xml"}, Lookup{"/logo.jpg", "image/jpeg"},
                    Lookup{"/index.html", nullptr}, Lookup{"", nullptr}, Lookup{"/app.js/", nullptr},
                    Lookup{"/App.js", nullptr}, Lookup{"/%61pp.js", nullptr}, Lookup{"app.js", nullptr},
                    Lookup{"/app.j", nullptr}, Lookup{"/?x=1", nullptr}),
    [](const testing::TestParamInfo<Lookup>& info) { return "case" + std::to_string(info.index); });

TEST(WebFiles, EmptyListIsTwoBytesAndTheNotationLibraryIsTheBasicBuild) {
  EXPECT_EQ(web_files::static_file("/wsb.json")->body, "[]");
  auto abcjs = web_files::static_file("/abcjs.js");
  ASSERT_TRUE(abcjs);
  EXPECT_NE(abcjs->body.find("abcjs_basic v6.5.2"), std::string_view::npos);
}

}  // namespace
}  // namespace tunewick::daemon
