// The page-file table as the program carries it: the rows of the page's
// file table (web/studio/files.json) in their order, exact paths only, and a
// version over exactly what is served, the one the page build computes.
#include "tunewick/daemon/web_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "shared/tests/child_process.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/daemon/ids.hpp"

namespace tunewick::daemon {
namespace {

namespace fs = std::filesystem;

TEST(WebFiles, TableHasTheRowsOfThePageFileTableWithUniqueRootedPaths) {
  const json::Value listed = test_support::js(test_support::slurp(PAGE_FILE_TABLE));
  ASSERT_TRUE(listed.as_array()) << PAGE_FILE_TABLE;
  auto rows = web_files::table();
  ASSERT_EQ(rows.size(), listed.size());
  std::set<std::string_view> paths;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const json::Value& entry = (*listed.as_array())[i];
    EXPECT_EQ(json::Value(std::string(row.path)), entry["path"]) << "row " << i;
    EXPECT_EQ(json::Value(std::string(row.file.content_type)), entry["type"]) << row.path;
    EXPECT_TRUE(row.path.starts_with("/")) << row.path;
    EXPECT_TRUE(paths.insert(row.path).second) << "twice: " << row.path;
    EXPECT_FALSE(row.file.body.empty() && row.path != "/wsb.json") << row.path;
  }
}

TEST(WebFiles, PageVersionIsSixteenLowercaseHexDigits) {
  std::string_view v = web_files::page_version();
  EXPECT_EQ(v.size(), 16u);
  EXPECT_EQ(v.find_first_not_of("0123456789abcdef"), std::string_view::npos);
  EXPECT_FALSE(web_files::static_file("/index.html"));
}

// The page build computes the version of the files it wrote on its own;
// the program's, over its compiled-in table, must be the same value.
TEST(WebFiles, PageVersionIsTheOneThePageBuildComputes) {
  const fs::path folder = fs::temp_directory_path() / ("page-version-" + new_id());
  fs::create_directories(folder);
  const char* script =
      "import { readFile } from 'node:fs/promises';\n"
      "import path from 'node:path';\n"
      "const [dir, build] = process.argv.slice(1);\n"
      "const { builtName, pageRows, pageVersion } = await import(build);\n"
      "const files = [];\n"
      "for (const row of await pageRows()) files.push({ path: row.path, body: await readFile(path.join(dir, builtName(row))) });\n"
      "console.log(pageVersion(files));\n";
  std::string printed;
  {
    // The folder first: the build runs its own main only when it is the
    // program's first argument.
    test_support::ChildProcess node(test_support::ChildSpec{
        .program = NODE_PROGRAM,
        .args = {"--input-type=module", "-e", script, PAGE_DIR, PAGE_BUILD},
        .unset = {},
        .set = {},
        .out = folder / "out.txt",
        .err = folder / "err.txt"});
    EXPECT_EQ(node.wait(), 0) << node.err();
    printed = node.out();
  }
  fs::remove_all(folder);
  EXPECT_EQ(printed, std::string(web_files::page_version()) + "\n");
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
