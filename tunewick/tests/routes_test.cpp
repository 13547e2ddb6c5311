// The router over real HTTP on loopback: what every request gets whatever
// its route (the 404 page for a path or method no route takes, a body that
// does not parse refused before any route runs, no caching), and the song
// paths it takes apart before a song route sees them.
#include "tunewick/daemon/routes.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tunewick/tests/routes_fixture.hpp"

namespace tunewick::daemon::api {
namespace {

using routes_fixture::Answer;
using routes_fixture::RoutesTest;
using test_support::js;

const char* kNotFoundPage = "<title>Error response</title>";

// ---- service-wide answers -----------------------------------------------------

struct GlobalCase {
  std::string name, method, path, body;
  int status;
  std::string expected;  // the exact body, or a part of it for the 404 page
};
void PrintTo(const GlobalCase& c, std::ostream* os) { *os << c.method << " " << c.path; }

class Global : public RoutesTest, public ::testing::WithParamInterface<GlobalCase> {};

TEST_P(Global, Answers) {
  start();
  const GlobalCase& c = GetParam();
  Answer a = call(c.method, c.path, c.body);
  EXPECT_EQ(a.status, c.status) << a.body;
  if (c.expected == kNotFoundPage) {
    if (c.method != "HEAD") {
      EXPECT_NE(a.body.find(kNotFoundPage), std::string::npos) << a.body;
    }
    EXPECT_EQ(a.header("Content-Type"), "text/html;charset=utf-8");
  } else {
    EXPECT_EQ(a.body, c.expected);
  }
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_TRUE(sent("normalize").empty()) << "no song was asked for";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Global,
    ::testing::Values(
        GlobalCase{"Identity", "GET", "/api/identity", "", 200, R"({"service":"tunewick","version":"0.3.2"})"},
        GlobalCase{"LaunchRecord", "GET", "/api/launch", "", 200, R"({"model":"brevix","loop_depth":2})"},
        GlobalCase{"PutIsNotRouted", "PUT", "/api/info", "{}", 404, kNotFoundPage},
        GlobalCase{"HeadIsNotRouted", "HEAD", "/api/identity", "", 404, kNotFoundPage},
        GlobalCase{"UnknownPath", "GET", "/api/nothing", "", 404, kNotFoundPage},
        GlobalCase{"PostToAGetRoute", "POST", "/api/identity", "", 404, kNotFoundPage},
        GlobalCase{"MalformedSongRequest", "POST", "/api/sessions", "{\"caption\":", 400,
                   R"({"error":"parse error at line 1, column 12: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"})"},
        GlobalCase{"SongListing", "GET", "/api/sessions", "", 200, R"({"sessions":[],"more":false})"},
        GlobalCase{"SongListingBadSort", "GET", "/api/sessions?sort=rating", "", 400,
                   R"({"error":"Invalid history sort"})"},
        GlobalCase{"PromptsBeforeAnySave", "GET", "/api/prompts", "", 200, R"({"prompts":[]})"},
        GlobalCase{"PromptOfSpaces", "POST", "/api/prompts", R"({"action":"save","caption":"  "})", 400,
                   R"({"error":"A prompt needs a description"})"},
        // Owned by parts this service does not have yet: no fake success.
        GlobalCase{"Shutdown", "POST", "/api/shutdown", "", 202, R"({"shutting_down":true})"},
        GlobalCase{"LibraryBeforeAnyAction", "GET", "/api/library", "", 200,
                   R"({"workspaces":[{"id":"default","name":""}],"playlists":[]})"},
        GlobalCase{"ProfileReportBeforeAnyRun", "GET", "/api/profile/report.md", "", 400,
                   R"({"error":"No saved performance report"})"},
        GlobalCase{"ProfileBeforeAnyRun", "GET", "/api/profile", "", 200, "null"},
        GlobalCase{"HistoryBeforeAnyRun", "GET", "/api/profile/history", "", 200, "[]"},
        GlobalCase{"UploadByGet", "GET", "/api/library/upload", "", 404, kNotFoundPage},
        GlobalCase{"EmptyUpload", "POST", "/api/library/upload", "", 400,
                   R"({"error":"The audio file must be smaller than 300 MB"})"},
        GlobalCase{"DesktopNeedsABool", "POST", "/api/desktop", R"({"close_to_tray":"yes"})", 400,
                   R"({"error":"close_to_tray must be true or false"})"},
        GlobalCase{"NoSavedAddOn", "GET", "/api/cover", "", 200, R"({"ready":false,"folder":null,"python":null})"},
        GlobalCase{"AddOnFolderNotAText", "POST", "/api/cover/setup", R"({"folder":3})", 200,
                   R"({"ready":false,"folder":null,"python":null})"}),
    [](const auto& info) { return info.param.name; });

// ---- song paths ---------------------------------------------------------------

struct PathCase {
  std::string name, method, path;
  int status;
  std::string error;  // "" for the 404 page
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.method << " " << c.path; }
class SongPath : public RoutesTest, public ::testing::WithParamInterface<PathCase> {};

const std::string kUnknown = "0123456789abcdef0123456789abcdef";

TEST_P(SongPath, IsRefused) {
  start();
  const PathCase& c = GetParam();
  Answer a = call(c.method, c.path, "");
  EXPECT_EQ(a.status, c.status) << a.body;
  if (c.error.empty()) {
    EXPECT_NE(a.body.find(kNotFoundPage), std::string::npos) << a.body;
  } else {
    EXPECT_EQ(a.json()["error"], json::Value(c.error));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SongPath,
    ::testing::Values(PathCase{"TrailingSlash", "GET", "/api/sessions/" + kUnknown + "/", 404, ""},
                      PathCase{"UpperCaseId", "GET", "/api/sessions/0123456789ABCDEF0123456789abcdef", 404, ""},
                      PathCase{"UnknownAction", "GET", "/api/sessions/" + kUnknown + "/lyrics", 404, ""},
                      PathCase{"SecondSlash", "GET", "/api/sessions/" + kUnknown + "/events/", 404, ""},
                      PathCase{"ShortId", "GET", "/api/sessions/0123", 404, ""},
                      PathCase{"UnknownSongGet", "GET", "/api/sessions/" + kUnknown + "/events", 404,
                               "unknown session or range"},
                      PathCase{"UnknownSongControl", "POST", "/api/sessions/" + kUnknown + "/stop", 400, "'" + kUnknown + "'"},
                      PathCase{"UnknownSongPostLooksUpFirst", "POST", "/api/sessions/" + kUnknown + "/events", 400,
                               "'" + kUnknown + "'"},
                      PathCase{"UnknownSongCover", "GET", "/api/sessions/" + kUnknown + "/cover", 404,
                               "unknown session or range"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RoutesTest, PostOfAnActionWithoutAPostRouteIsNotFoundAfterTheLookup) {
  start();
  std::string id = create();
  Answer a = post(fmt::format("/api/sessions/{}/events", id), "{}");
  EXPECT_EQ(a.status, 404);
  EXPECT_NE(a.body.find(kNotFoundPage), std::string::npos);
}

}  // namespace
}  // namespace tunewick::daemon::api
