// The release check against a local feed, and the update choices in a real
// settings file.
#include "shared/update.hpp"

#include <httplib.h>

#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "shared/settings.hpp"
#include "shared/tests/http_thread.hpp"
#include "shared/tests/runtime_support.hpp"

namespace tunewick::update {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A release feed on 127.0.0.1: "/manifest" and "/latest" answer what the test
// sets (404 when unset); the headers of each request are recorded.
class FeedServer {
 public:
  FeedServer() {
    // The server runs this handler on threads of its own while the test thread sets answers and
    // reads the records, so the lock covers the whole body. The group in the pattern yields the
    // route without its slash, which is the key used in answers_. The route is recorded before the
    // lookup, so asked_ also holds the ones that end in 404.
    server_.Get(R"(/(manifest|latest))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      asked_.push_back(req.matches[1].str());
      accept_ = req.get_header_value("Accept");
      agent_ = req.get_header_value("User-Agent");
      auto answer = answers_.find(req.matches[1].str());
      if (answer == answers_.end()) {
        res.status = 404;
        return;
      }
      res.status = answer->second.first;
      res.set_content(answer->second.second, "application/json");
    });
    // Binding comes before the thread starts, so port_ is known when the constructor returns and
    // url() works at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tunewick::test_support::listen_in_thread(server_);
  }
  // stop() ends the listening loop, without which join() would wait forever; without the join,
  // destroying a joinable thread would end the program.
  ~FeedServer() {
    server_.stop();
    thread_.join();
  }
  void answer(const std::string& route, int status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[route] = {status, std::move(body)};
  }
  std::string url(const std::string& route) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + route; }
  // The third part is a prefix to which the expected answers append the version, hence the v at
  // its end.
  Feed feed() const { return Feed{url("manifest"), url("latest"), "https://releases.example/tag/v"}; }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::string accept() {
    std::lock_guard lock(mutex_);
    return accept_;
  }
  std::string agent() {
    std::lock_guard lock(mutex_);
    return agent_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> asked_;
  std::string accept_;
  std::string agent_;
};

// A settings folder of the test's own.
struct Settings {
  TempDir dir;
  // env must follow dir, because members are initialised in declaration order and this line uses
  // dir.path(). TUNEWICK_UPDATE_URL is given no value so that an address set on the developer's
  // machine cannot replace the local feed.
  ScopedEnv env{{"XDG_CONFIG_HOME", dir.path().string()}, {"TUNEWICK_UPDATE_URL", std::nullopt}};
  std::filesystem::path file() const { return dir / "tunewick/settings.json"; }
};

// The last answer is kept for the whole process, so this must run before any
// check of this process does (ctest runs every test in a process of its own).
TEST(Status, BeforeAnyCheckSaysNotChecked) {
  Settings s;
  // Two values have the wrong type on purpose: the text "yes" leaves auto at true and the number 5
  // reads as no skipped version, while the proper boolean for auto_download is taken over.
  write_file(s.file(), R"({"check_updates": "yes", "auto_download_updates": true, "skipped_update": 5})");
  EXPECT_EQ(status().dump(), R"({"current":"0.3.2","auto":true,"auto_download":true,"skipped":null,"checked":false})");
}

// One state of the feed and what check() must make of it. The answer is compared as dumped text,
// so the order of its keys counts.
struct FeedCase {
  std::string name;
  std::optional<std::pair<int, std::string>> manifest;  // none: 404
  std::optional<std::pair<int, std::string>> latest;    // none: 404
  std::string checked;                                  // "{}" stands for the feed's address
  std::vector<std::string> asked;
  bool named_manifest = false;                          // the manifest comes from TUNEWICK_UPDATE_URL
};

// GoogleTest finds this through the argument's type and prints the case by its name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const FeedCase& c, std::ostream* os) { *os << c.name; }

class Feeds : public ::testing::TestWithParam<FeedCase> {};

TEST_P(Feeds, CheckAnswers) {
  const FeedCase& c = GetParam();
  Settings s;
  FeedServer server;
  if (c.manifest) server.answer("manifest", c.manifest->first, c.manifest->second);
  if (c.latest) server.answer("latest", c.latest->first, c.latest->second);
  if (c.named_manifest) s.env.set("TUNEWICK_UPDATE_URL", server.url("manifest"));

  json::Value result = check(server.feed());
  std::string expected = c.checked;
  // Each {} is replaced, and the loop ends because the address has no braces. An expected answer
  // must therefore not contain an empty JSON object, which would be replaced too.
  for (auto at = expected.find("{}"); at != std::string::npos; at = expected.find("{}")) {
    expected.replace(at, 2, server.url("manifest"));
  }
  EXPECT_EQ(result["checked"].dump(), expected);
  // The routes in order show whether the second address was tried, which the answer alone need not
  // tell.
  EXPECT_EQ(server.asked(), c.asked);
  EXPECT_EQ(status()["checked"].dump(), expected) << "the answer is kept for the process";
}

using Answer = std::pair<int, std::string>;

// A 404 on the manifest moves on to latest, unless the environment named the manifest: then the
// 404 is the error. A 503 does not move on either. The prerelease vv0.3.2-rc1+b.7 loses both v's
// and compares as 0.3.2, equal to the running version, so it is not available; its page address
// keeps the suffix, with + written as %2B. Notes that are present but blank give null even when
// body has text.
INSTANTIATE_TEST_SUITE_P(
    Releases, Feeds,
    ::testing::Values(
        FeedCase{"SameVersion", Answer{200, R"({"version": "v0.3.2", "notes": "Fixes"})"}, {},
                 R"({"latest":"0.3.2","available":false,"notes":"Fixes","url":"https://releases.example/tag/v0.3.2"})",
                 {"manifest"}},
        FeedCase{"TagNameAndBlankBody", Answer{200, R"({"tag_name": "  v0.4.0 ", "body": "   "})"}, {},
                 R"({"latest":"0.4.0","available":true,"notes":null,"url":"https://releases.example/tag/v0.4.0"})",
                 {"manifest"}},
        FeedCase{"BlankNotesAreNotReplacedByBody", Answer{200, R"({"version": "0.3.10", "notes": " ", "body": "b"})"},
                 {}, R"({"latest":"0.3.10","available":true,"notes":null,"url":"https://releases.example/tag/v0.3.10"})",
                 {"manifest"}},
        FeedCase{"PrereleaseCountsAsItsRelease", Answer{200, R"({"version": "vv0.3.2-rc1+b.7"})"}, {},
                 R"({"latest":"0.3.2-rc1+b.7","available":false,"notes":null,)"
                 R"("url":"https://releases.example/tag/v0.3.2-rc1%2Bb.7"})",
                 {"manifest"}},
        FeedCase{"UnreadableVersion", Answer{200, R"({"version": "next"})"}, {},
                 R"({"latest":null,"available":false,"notes":null,"url":null,)"
                 R"("error":"The release names an unreadable version next"})",
                 {"manifest"}},
        FeedCase{"VersionThatWouldLeaveItsAddress", Answer{200, R"({"version": "0.4.0-x/../../evil?a=1"})"}, {},
                 R"({"latest":null,"available":false,"notes":null,"url":null,)"
                 R"("error":"The release names an unreadable version 0.4.0-x/../../evil?a=1"})",
                 {"manifest"}},
        FeedCase{"NoVersion", Answer{200, R"({"name": "0.4.0", "version": 4})"}, {},
                 R"({"latest":null,"available":false,"notes":null,"url":null,"error":"The release names no version"})",
                 {"manifest"}},
        FeedCase{"NothingPublished", {}, {},
                 R"({"latest":null,"available":false,"notes":null,"url":null,"error":"No release is published yet"})",
                 {"manifest", "latest"}},
        FeedCase{"CodeHostRelease", {}, Answer{200, R"({"tag_name": "v1.0.0", "body": " First "})"},
                 R"({"latest":"1.0.0","available":true,"notes":"First","url":"https://releases.example/tag/v1.0.0"})",
                 {"manifest", "latest"}},
        FeedCase{"NamedManifestNotFound", {}, Answer{200, R"({"tag_name": "v1.0.0"})"},
                 R"({"latest":null,"available":false,"notes":null,"url":null,"error":"{} was not found"})",
                 {"manifest"},
                 true},
        FeedCase{"OtherStatus", Answer{503, "{}"}, {},
                 R"({"latest":null,"available":false,"notes":null,"url":null,"error":"{} answered HTTP 503"})",
                 {"manifest"}}),
    [](const auto& info) { return info.param.name; });

TEST(ReleaseCheck, FeedFailuresCarryTheirCause) {
  Settings s;
  FeedServer server;
  server.answer("manifest", 200, "<html>");
  json::Value answer = check(server.feed())["checked"];
  const std::string error = *answer["error"].as_string();
  // rfind with position 0 is a prefix test: what follows the colon is the cause, whose wording is
  // left open.
  EXPECT_EQ(error.rfind(server.url("manifest") + " did not answer with JSON: ", 0), 0u) << error;
  EXPECT_EQ(server.accept(), "application/json");
  EXPECT_EQ(server.agent(), "tunewick/0.3.2");

  // The test counts on nothing listening on this port, so that the connection itself fails instead
  // of giving a status.
  Feed closed{"http://127.0.0.1:9/manifest", "http://127.0.0.1:9/latest", "https://releases.example/tag/v"};
  const std::string unreachable = *check(closed)["checked"]["error"].as_string();
  EXPECT_EQ(unreachable.rfind("Could not reach http://127.0.0.1:9/manifest: ", 0), 0u) << unreachable;
}

TEST(ReleaseCheck, ABlankAddressFromTheEnvironmentIsNotUsed) {
  Settings s;
  s.env.set("TUNEWICK_UPDATE_URL", "  ");
  Feed feed{"http://m/manifest", "http://l/latest", "p/v"};
  EXPECT_EQ(manifest_url(feed), "http://m/manifest");
  s.env.set("TUNEWICK_UPDATE_URL", "http://mine/feed.json");
  EXPECT_EQ(manifest_url(feed), "http://mine/feed.json");
}

struct VersionCase {
  std::string name;
  std::string text;
  std::optional<std::vector<std::uint64_t>> parts;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class Versions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(Versions, ReadAsNumbers) { EXPECT_EQ(parts(GetParam().text), GetParam().parts); }

using N = std::vector<std::uint64_t>;

// A suffix from - or + on is left out, so 0.4.0-rc1 gives {0, 4, 0} and 1.0+7.8 gives {1, 0}.
// Leading v's may repeat but must be lower case. 18446744073709551615 is the largest 64-bit value;
// one more is refused instead of wrapping to 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, Versions,
    ::testing::Values(VersionCase{"Plain", "0.3.10", N{0, 3, 10}}, VersionCase{"Padded", " v1.2 ", N{1, 2}},
                      VersionCase{"ManyVs", "vvv2", N{2}}, VersionCase{"PreRelease", "0.4.0-rc1", N{0, 4, 0}},
                      VersionCase{"Build", "1.0+7.8", N{1, 0}}, VersionCase{"UpperV", "V1.0", std::nullopt},
                      VersionCase{"EmptyPiece", "1..2", std::nullopt}, VersionCase{"Empty", "", std::nullopt},
                      VersionCase{"OnlyV", "v", std::nullopt}, VersionCase{"Word", "next", std::nullopt},
                      VersionCase{"Negative", "-1", std::nullopt},
                      VersionCase{"Largest", "18446744073709551615", N{18446744073709551615ull}},
                      VersionCase{"TooLarge", "18446744073709551616", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(Newer, ComparesNumberByNumber) {
  EXPECT_TRUE(newer("0.3.10", "0.3.2"));
  EXPECT_FALSE(newer("0.3.2", "0.3.10"));
  EXPECT_FALSE(newer("1.2", "1.2.0"));
  EXPECT_FALSE(newer("1.2.0", "1.2"));
  EXPECT_TRUE(newer("1.2.0.1", "1.2"));
  EXPECT_FALSE(newer("0.4.0-rc1", "0.4.0"));
  EXPECT_TRUE(newer("0.4.0-rc1", "0.3.9"));
  EXPECT_FALSE(newer("next", "0.0.1"));
  EXPECT_FALSE(newer("1.0", "soon"));
}

// --- the update choices ---------------------------------------------------------

struct ChoiceCase {
  std::string name;
  std::string choices;
  std::string error;     // empty: saved
  std::string settings = {};  // the file afterwards, compact; empty: unchanged
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class Choices : public ::testing::TestWithParam<ChoiceCase> {};

// A refused choice must leave these exact bytes. The blanks after the colons matter: a file
// rewritten with the same values in compact form would already fail the comparison.
constexpr const char* kBefore = R"({"models": "/m", "skipped_update": "0.3.3", "check_updates": true})";

TEST_P(Choices, AreSavedWholeOrNotAtAll) {
  const ChoiceCase& c = GetParam();
  Settings s;
  write_file(s.file(), kBefore);
  auto choices = json::parse(c.choices);
  ASSERT_TRUE(choices);
  auto saved = save_choices(*choices);
  if (c.error.empty()) {
    ASSERT_TRUE(saved) << saved.error().chain_text();
    EXPECT_EQ(settings::read().dump(), c.settings);
  } else {
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().chain_text(), c.error);
    EXPECT_EQ(read_file(s.file()), kBefore);
  }
}

// A null skip removes skipped_update instead of storing null; check is accepted but not stored; a
// valid skip is kept as written, with its v. Keys already present keep their place and new ones go
// to the end. In FirstBadEntryStopsAll the valid auto comes first and yet the file stays as it
// was, so nothing may be written until the whole object has been checked.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Choices,
    ::testing::Values(
        ChoiceCase{"OffAndNoSkip", R"({"auto": false, "skip": null})", "",
                   R"({"models":"/m","check_updates":false})"},
        ChoiceCase{"SkipAsGivenWithCheck", R"({"skip": "v1.2.3", "check": true, "auto_download": true})", "",
                   R"({"models":"/m","skipped_update":"v1.2.3","check_updates":true,"auto_download_updates":true})"},
        ChoiceCase{"Empty", "{}", "", R"({"models":"/m","skipped_update":"0.3.3","check_updates":true})"},
        ChoiceCase{"AutoAsText", R"({"auto": "no"})", "auto must be true or false"},
        ChoiceCase{"AutoDownloadAsNumber", R"({"auto_download": 1})", "auto_download must be true or false"},
        ChoiceCase{"SkipAWord", R"({"skip": "soon"})", "skip must be a version or null"},
        ChoiceCase{"SkipANumber", R"({"skip": 1.2})", "skip must be a version or null"},
        ChoiceCase{"UnknownKey", R"({"colour": "red"})", "Unknown update choice colour"},
        ChoiceCase{"FirstBadEntryStopsAll", R"({"auto": false, "bogus": 1})", "Unknown update choice bogus"},
        ChoiceCase{"NotAnObject", R"(["auto"])", "The update choices must be an object"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tunewick::update
