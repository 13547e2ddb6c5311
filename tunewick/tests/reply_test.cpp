/*
 * Checks how failures and files turn into HTTP replies. A table of errors goes through
 * Reply::from_error, and status, body and content type are compared for each. The HTML error page
 * is compared as whole text, since its layout is part of the result. File replies are turned into
 * a Response, whose open file the drain helper reads back, so that the test can compare the bytes
 * even after the file's name has been removed.
 */
#include "tunewick/daemon/reply.hpp"

#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "shared/atomic_file.hpp"
#include "tunewick/daemon/engine.hpp"
#include "tunewick/daemon/store.hpp"
#include "tunewick/daemon/web_files.hpp"

namespace tunewick::daemon {
namespace {

namespace fs = std::filesystem;

// One row of the table: an error and the kind of request go in, a status and a body must come out.
// The post flag matters for a missing song, where the same error is 404 on a GET and 400 on a
// POST.
struct Mapping {
  const char* name;
  Error error;
  bool post;
  int status;
  const char* body;  // nullptr: the HTML page
};

// GoogleTest calls this to name a failing case; without it the parameter would be printed as raw
// bytes.
void PrintTo(const Mapping& m, std::ostream* os) { *os << m.name; }

class MappingTest : public ::testing::TestWithParam<Mapping> {};

TEST_P(MappingTest, ChoosesStatusAndBody) {
  const Mapping& m = GetParam();
  Reply reply = Reply::from_error(m.error, m.post);
  EXPECT_EQ(reply.status, m.status);
  // A null body marks the cases answered with the HTML page, where only the type is checked; the
  // page's text has a test of its own. The two content types differ in the space after the
  // semicolon, and the comparison is exact.
  if (m.body) {
    EXPECT_EQ(reply.body, m.body);
    EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
  } else {
    EXPECT_EQ(reply.content_type, "text/html;charset=utf-8");
  }
}

Error kind(ErrorKind k, const char* text) { return Error::of(k, text); }

// The status follows what kind of failure lies underneath, while the text shown is normally the
// outermost context: "Saving the song" hides "disk full". A full disk or used-up quota is the
// exception, where the system's reason is added and the status is 507; another system error such
// as EACCES stays at 400 without its reason. For a worker error the flag decides: "bad options" is
// 400 with true and 502 with false. The SheetSage2 conflict also carries "install":true in its
// body.
INSTANTIATE_TEST_SUITE_P(
    Table, MappingTest,
    ::testing::Values(Mapping{"not_found", kind(ErrorKind::not_found, "Not found"), false, 404, nullptr},
                      Mapping{"no_song_get", no_song("abc"), false, 404, R"({"error":"unknown session or range"})"},
                      Mapping{"no_song_post", no_song("abc"), true, 400, R"({"error":"'abc'"})"},
                      Mapping{"not_ready", worker_error("Models are not ready yet", true), true, 503,
                              R"({"error":"Models are not ready yet"})"},
                      Mapping{"warming", kind(ErrorKind::not_ready, "The models are warming up"), false, 503,
                              R"({"error":"The models are warming up"})"},
                      Mapping{"warmup_failed", kind(ErrorKind::not_ready, "Model warmup failed; check the service log and restart"),
                              false, 503, R"({"error":"Model warmup failed; check the service log and restart"})"},
                      Mapping{"unavailable", kind(ErrorKind::not_ready, "Model executor is unavailable; restart the service"), true,
                              503, R"({"error":"Model executor is unavailable; restart the service"})"},
                      Mapping{"sheetsage", kind(ErrorKind::conflict, "Install SheetSage2 first"), true, 409,
                              R"({"error":"Install SheetSage2 first","install":true})"},
                      Mapping{"worker_invalid", worker_error("bad options", true), true, 400, R"({"error":"bad options"})"},
                      Mapping{"worker_failed", worker_error("bad options", false), true, 502, R"({"error":"bad options"})"},
                      Mapping{"outer_message_only", Error("disk full").context("Saving the song"), true, 400,
                              R"({"error":"Saving the song"})"},
                      Mapping{"anything_else", Error("Choose BF16, 8-bit or 4-bit"), true, 400,
                              R"({"error":"Choose BF16, 8-bit or 4-bit"})"},
                      // Context added by the layers above keeps the status
                      // the failure itself calls for.
                      Mapping{"no_song_under_context_get", no_song("abc").context("Reading the song"), false, 404,
                              R"({"error":"unknown session or range"})"},
                      Mapping{"no_song_under_context_post", no_song("abc").context("Reading the song"), true, 400,
                              R"({"error":"'abc'"})"},
                      Mapping{"not_found_under_context", kind(ErrorKind::not_found, "Not found").context("Routing"), true, 404,
                              nullptr},
                      Mapping{"not_ready_under_context", worker_error("Models are not ready", true).context("Starting the group"),
                              true, 503, R"({"error":"Starting the group"})"},
                      Mapping{"worker_failed_under_context", worker_error("out of memory", false).context("Painting the cover"),
                              false, 502, R"({"error":"Painting the cover"})"},
                      // A full disk says what could not be written and why.
                      Mapping{"no_space", Error::system(ENOSPC).context("Cannot append to events.jsonl"), true, 507,
                              R"({"error":"Cannot append to events.jsonl: No space left on device"})"},
                      Mapping{"no_quota", Error::system(EDQUOT).context("Cannot write song.json"), false, 507,
                              R"({"error":"Cannot write song.json: Disk quota exceeded"})"},
                      Mapping{"other_system_error", Error::system(EACCES).context("Cannot write song.json"), false, 400,
                              R"({"error":"Cannot write song.json"})"},
                      Mapping{"timeout", kind(ErrorKind::timeout, "The model worker did not answer pcm within 10 s"), false,
                              504, R"({"error":"The model worker did not answer pcm within 10 s"})"},
                      // Words alone decide nothing.
                      Mapping{"words_of_a_missing_song", Error("No song abc"), false, 400, R"({"error":"No song abc"})"},
                      Mapping{"words_of_not_ready", Error("Models are not ready"), true, 400,
                              R"({"error":"Models are not ready"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reply, TheErrorPageIsTheSmallHtmlDocument) {
  Reply page = Reply::http_error(404);
  EXPECT_EQ(page.body,
            "<!DOCTYPE HTML>\n<html lang=\"en\">\n    <head>\n        <meta charset=\"utf-8\">\n"
            "        <title>Error response</title>\n    </head>\n    <body>\n        <h1>Error response</h1>\n"
            "        <p>Error code: 404</p>\n        <p>Message: Not Found.</p>\n"
            "        <p>Error code explanation: 404 - Nothing matches the given URI.</p>\n    </body>\n</html>\n");
  // Another status brings its own explanation into the same page; here one sentence is enough to
  // show it.
  EXPECT_NE(Reply::http_error(413).body.find("413 - Entity is too large."), std::string::npos);
}

// The body of a response, read from its file when it has one.
std::string drain(const Response& res) {
  if (!res.file) return res.body;
  std::string body(res.file->length(), '\0');
  // Reads through the open descriptor and not by name, so it works when the file has already been
  // removed. It starts at the offset the response gives and leaves the descriptor's own position
  // alone.
  const ssize_t n = ::pread(res.file->fd(), body.data(), body.size(), static_cast<off_t>(res.file->offset()));
  // A failed read gives an empty body and a short one is cut to what arrived, so either shows up
  // as a mismatch in the caller's comparison.
  body.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return body;
}

// A missing header and an empty one look the same here. Where absence is the point, the test asks
// res.header itself and expects null.
std::string header(const Response& res, std::string_view name) {
  const std::string* value = res.header(name);
  return value ? *value : std::string();
}

TEST(Reply, FileRepliesStreamAndMayRemoveTheirFile) {
  // The random part keeps test runs that share the temporary folder out of each other's way.
  fs::path dir = fs::temp_directory_path() / ("reply-" + random_hex32());
  fs::create_directories(dir);
  std::string bytes(10'000, '\0');
  // The cast keeps the low byte, so i = 37 gives 259 and is stored as 3. As 7 is odd, each run of
  // 256 bytes holds all byte values, zero and newline among them, which would expose any handling
  // as text.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  // The file is written anew in each round, since the first round removes it.
  for (bool remove : {true, false}) {
    fs::path file = dir / "range.f32";
    // The stream is a temporary that closes at the end of this statement, so all bytes are in the
    // file before the reply opens it.
    std::ofstream(file, std::ios::binary) << bytes;
    Response res = Reply::file_reply(file, "application/octet-stream", remove).response();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(header(res, "Cache-Control"), "no-store");
    EXPECT_EQ(header(res, "X-Page-Version"), web_files::page_version());
    EXPECT_FALSE(res.header("Content-Disposition"));
    EXPECT_EQ(drain(res), bytes);
    // With remove set, the name is gone while res is still held, yet drain has just read the whole
    // content: on POSIX systems an open descriptor keeps a removed file's data.
    EXPECT_EQ(fs::exists(file), !remove);
  }
  // The file was never there. The reply becomes a 500 with the system's own words as its body, and
  // without the Cache-Control header that a served file gets.
  Response missing = Reply::file_reply(dir / "gone.f32", "audio/flac", true).response();
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "No such file or directory");
  EXPECT_FALSE(missing.header("Cache-Control"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tunewick::daemon
