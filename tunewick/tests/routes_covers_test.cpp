// The cover routes over real HTTP on loopback: painted and uploaded covers
// and the score add-on's check, on an App whose worker is the scriptable
// fake.
#include "tunewick/daemon/routes_covers.hpp"

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/settings.hpp"
#include "tunewick/tests/routes_fixture.hpp"

namespace tunewick::daemon::api {
namespace {

using routes_fixture::Answer;
using routes_fixture::RoutesTest;
using test_support::eventually;
using test_support::js;
using test_support::slurp;
namespace fs = std::filesystem;

// The same folder is sent twice, and only the fake worker's scripted answer changes in between, so
// the saved setting depends on the check's result and not on the request.
TEST_F(RoutesTest, AddOnSetupSavesTheFolderOnlyWhenReady) {
  start();
  Answer refused = post("/api/cover/setup", R"({"folder":"/tmp/addon"})");
  EXPECT_EQ(refused.json()["ready"], json::Value(false)) << refused.body;
  EXPECT_EQ(settings::read().find("sheetsage2"), nullptr);

  ASSERT_TRUE(app->engine()->call("script", js(R"({"cover_ready":true})")));
  Answer ready = post("/api/cover/setup", R"({"folder":"/tmp/addon"})");
  // The body is compared as text, which also fixes the order of the keys and the explicit null for
  // error.
  EXPECT_EQ(ready.body, R"({"folder":"/tmp/addon","python":"/usr/bin/python3","ready":true,"error":null})");
  EXPECT_EQ(settings::read()["sheetsage2"], json::Value("/tmp/addon"));
  EXPECT_EQ(get("/api/cover").json()["ready"], json::Value(true));
}

// The fake's picture is a PNG signature followed by two numbers. The first is the seed given to
// create, 9; the second is 0 for the draft and 48000 once the song is complete, which shows which
// of the two covers was served.
TEST_F(RoutesTest, ADraftCoverIsPaintedOnceAndTheFinalOneForTheFinishedSong) {
  start();
  std::string id = create(R"({"caption":"rain","seed":9})");
  Answer draft = get(fmt::format("/api/sessions/{}/cover", id));
  ASSERT_EQ(draft.status, 200) << draft.body;
  EXPECT_EQ(draft.header("Content-Type"), "image/png");
  EXPECT_EQ(draft.body, std::string("\x89PNG\r\n\x1a\n", 8) + "[9, 0]");
  // A second request returns the same bytes, and the count below stays at one because the draft is
  // not painted again.
  EXPECT_EQ(get(fmt::format("/api/sessions/{}/cover", id)).body, draft.body);
  EXPECT_EQ(sent("cover").size(), 1u);
  EXPECT_TRUE(sent("validate").empty()) << "a cover never makes the worker load the song";

  ASSERT_TRUE(app->engine()->call("play", json::Value::object()));
  // The song finishes asynchronously, so the test polls until its status is complete. Asking for
  // the cover earlier could still return the draft.
  ASSERT_TRUE(eventually([&] { return get(fmt::format("/api/sessions/{}/events", id)).json()["status"] == json::Value("complete"); }));
  Answer final = get(fmt::format("/api/sessions/{}/cover", id));
  EXPECT_EQ(final.body, std::string("\x89PNG\r\n\x1a\n", 8) + "[9, 48000]");
  EXPECT_TRUE(fs::exists(folder(id) / "cover-3.png"));
}

// Only the signature is real PNG data. The uploads below are accepted with it, so the rest need
// not decode as an image.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";

TEST_F(RoutesTest, UploadedCoversCountAndTheLastOneIsServed) {
  start();
  std::string id = create();
  // The digit added to the picture tells the two uploads apart when the cover is read back.
  Answer first = call("POST", fmt::format("/api/sessions/{}/cover", id), kPng + "1", {}, "image/png");
  ASSERT_EQ(first.status, 200) << first.body;
  Answer second = call("POST", fmt::format("/api/sessions/{}/cover", id), kPng + "2", {}, "image/png");
  ASSERT_EQ(second.status, 200) << second.body;
  // The link carries the upload count, so it ends in upload2 after the second upload.
  EXPECT_EQ(second.json()["cover"], json::Value(fmt::format("/api/sessions/{}/cover?v=upload2", id))) << second.body;
  Answer served = get(fmt::format("/api/sessions/{}/cover", id));
  EXPECT_EQ(served.body, kPng + "2");
  EXPECT_EQ(served.header("Content-Type"), "image/png");
  // The count is also written to the song's file. The search is for exact text, so it relies on
  // there being no space after the colon.
  EXPECT_EQ(slurp(folder(id) / "song.json").find("\"cover_version\":2") != std::string::npos, true)
      << slurp(folder(id) / "song.json");
  EXPECT_TRUE(sent("cover").empty());
}

struct CoverUploadCase {
  std::string name, type, body, error;
};
void PrintTo(const CoverUploadCase& c, std::ostream* os) { *os << c.name; }
// RoutesTest already brings the GoogleTest base class, so the parameter comes from
// WithParamInterface; TestWithParam would add that base a second time.
class CoverUpload : public RoutesTest, public ::testing::WithParamInterface<CoverUploadCase> {};

TEST_P(CoverUpload, IsRefused) {
  start();
  std::string id = create();
  const CoverUploadCase& c = GetParam();
  Answer a = call("POST", fmt::format("/api/sessions/{}/cover", id), c.body, {}, c.type.empty() ? nullptr : c.type.c_str());
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.json()["error"], json::Value(c.error));
  // A refused upload must leave no file behind in the song folder.
  EXPECT_TRUE(files_named(id, "cover-upload").empty());
}

// The type must match as a whole, so a parameter after image/png is refused even with PNG bytes,
// and the error quotes the type as sent. A type that is accepted must also fit the leading bytes:
// a JPEG start sent as image/webp is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, CoverUpload,
    ::testing::Values(CoverUploadCase{"OtherType", "image/gif", "GIF89a", "'image/gif'"},
                      CoverUploadCase{"TypeWithParameters", "image/png; q=1", kPng, "'image/png; q=1'"},
                      CoverUploadCase{"BytesOfAnotherKind", "image/png", "<svg onload=alert(1)>",
                                      "The cover must be a PNG, JPEG or WebP image of the type it names"},
                      CoverUploadCase{"JpegNamedWebp", "image/webp", "\xff\xd8\xff\xe0",
                                      "The cover must be a PNG, JPEG or WebP image of the type it names"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RoutesTest, AStoredCoverNameOutsideTheFolderIsRefused) {
  start();
  std::string id = create();
  for (const char* name : {"../session.json", "..", "/etc/passwd"}) {
    // The name is set directly on the job, without an upload, so the check under test is the one
    // made when a cover is read. The rows cover a path through the parent, the parent itself and
    // an absolute path, which would replace the folder when joined to it with std::filesystem.
    change(id, [&](Job& j) { j.song.set("cover_upload", name); });
    Answer a = get(fmt::format("/api/sessions/{}/cover", id));
    EXPECT_EQ(a.status, 400) << name;
    EXPECT_EQ(a.json()["error"], json::Value("Invalid cover path")) << name;
  }
}

}  // namespace
}  // namespace tunewick::daemon::api
