/*
 * Follows a Hub from its settings to its answers: Hub::make takes endpoint, repository and token
 * from the environment, url and list_url build addresses from them, and list and get send the
 * requests. Failures are told apart by the typed detail that find looks up in the Error:
 * Cancelled, Refused, Unreachable or Redirected. The servers run on loopback addresses. HubServer
 * records what it was sent, so tests can check headers and targets, while FileServer plays
 * scripted steps such as silence or redirects. Tests that stall it call release once the call
 * under test has returned.
 */
#include "shared/text.hpp"
#include "shared/fetch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shared/tests/file_server.hpp"
#include "shared/tests/hub_server.hpp"
#include "shared/tests/runtime_support.hpp"

namespace tunewick::fetch {
namespace {

using testing::HubServer;
using testing::ScopedEnv;
using testing::TempDir;

// Fills the fields by hand instead of calling Hub::make, so no endpoint or token from the
// environment gets in. The revision keeps its default, main.
Hub local_hub(const HubServer& server, Source source, std::string repository,
              std::optional<std::string> token = std::nullopt) {
  Hub hub;
  hub.endpoint = server.endpoint();
  hub.repository = std::move(repository);
  hub.token = std::move(token);
  hub.source = source;
  return hub;
}

// Reads at most 1 MiB. A failed read is recorded as a test failure and gives an empty string, so
// the caller's comparison still runs.
std::string body(Response& response) {
  auto text = response.read_all(1 << 20);
  EXPECT_TRUE(text) << text.error().chain_text();
  return text ? *text : "";
}

// --- the hub from the environment -------------------------------------------

TEST(HubMake, EndpointsFromTheEnvironment) {
  // The two trailing slashes must go, or joining a path would double them. MODELSCOPE_DOMAIN is a
  // bare host name and gets its scheme from Hub::make.
  ScopedEnv env{{"HF_ENDPOINT", std::string("https://mirror.example//")},
                {"MODELSCOPE_DOMAIN", std::string("hub.example.cn")},
                {"TUNEWICK_MODEL_REPOSITORY", std::nullopt}};
  // The empty second argument is a token override that asks for no token, which keeps the
  // machine's own tokens out of this test.
  Hub hf = Hub::make(Source::huggingface, "");
  EXPECT_EQ(hf.endpoint, "https://mirror.example");
  EXPECT_EQ(hf.repository, kDefaultRepository);
  EXPECT_EQ(hf.revision, "main");
  EXPECT_EQ(Hub::make(Source::modelscope, "").endpoint, "https://hub.example.cn");
  // Blank counts as unset for the endpoint: the built-in one is used.
  env.set("HF_ENDPOINT", "  ");
  env.set("MODELSCOPE_DOMAIN", std::nullopt);
  env.set("TUNEWICK_MODEL_REPOSITORY", "me/mine");
  EXPECT_EQ(Hub::make(Source::huggingface, "").endpoint, kHuggingFaceEndpoint);
  EXPECT_EQ(Hub::make(Source::modelscope, "").endpoint, kModelScopeEndpoint);
  EXPECT_EQ(Hub::make(Source::modelscope, "").repository, "me/mine");
}

struct TokenCase {
  std::string name;
  // No value means no override was given and the search goes on; a blank one ends it with no
  // token.
  std::optional<std::string> override_token;
  std::optional<std::string> hf_token;
  std::optional<std::string> token_file;  // content of the file HF_TOKEN_PATH names
  std::optional<std::string> home_token;  // content of ~/.cache/huggingface/token
  std::optional<std::string> expected;
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class Tokens : public ::testing::TestWithParam<TokenCase> {};

TEST_P(Tokens, FirstThatApplies) {
  const TokenCase& c = GetParam();
  TempDir dir;
  // HOME points into the temporary folder and HF_HOME is cleared, so a real token of the user
  // running the test is not picked up.
  ScopedEnv env{{"HF_TOKEN", c.hf_token}, {"HF_HOME", std::nullopt}, {"HOME", dir.path().string()},
                {"HF_TOKEN_PATH", std::nullopt}};
  // Without this content HF_TOKEN_PATH stays unset, which is what lets the search reach the file
  // below HOME.
  if (c.token_file) {
    testing::write_file(dir / "named-token", *c.token_file);
    env.set("HF_TOKEN_PATH", (dir / "named-token").string());
  }
  if (c.home_token) testing::write_file(dir / ".cache/huggingface/token", *c.home_token);
  EXPECT_EQ(Hub::make(Source::huggingface, c.override_token).token, c.expected);
}

// The order is override, HF_TOKEN, the file HF_TOKEN_PATH names, then the file below HOME, each
// stripped of surrounding white space: "env\n" becomes "env". Blank values differ in effect. A
// blank HF_TOKEN is passed over and the file is read, but a blank named file ends the search, so
// NamedFileOnly gets no token although the home file holds one.
INSTANTIATE_TEST_SUITE_P(
    Sources, Tokens,
    ::testing::Values(TokenCase{"OverrideWins", " given ", "env", "file", "home", "given"},
                      TokenCase{"BlankOverrideMeansNone", "  ", "env", "file", "home", std::nullopt},
                      TokenCase{"Environment", std::nullopt, "env\n", "file", "home", "env"},
                      TokenCase{"BlankEnvironmentReadsTheFile", std::nullopt, "   ", "file\n", "home", "file"},
                      TokenCase{"NamedFileOnly", std::nullopt, std::nullopt, "  ", "home", std::nullopt},
                      TokenCase{"HomeFile", std::nullopt, std::nullopt, std::nullopt, "home\n", "home"},
                      TokenCase{"Nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The Hugging Face token file is there, yet a ModelScope hub must come out without a token, or one
// hub's secret would be sent to the other.
TEST(HubMake, ModelScopeHasNoTokenFile) {
  TempDir dir;
  testing::write_file(dir / ".cache/huggingface/token", "home");
  ScopedEnv env{{"HOME", dir.path().string()}, {"MODELSCOPE_API_TOKEN", std::nullopt}, {"HF_TOKEN_PATH", std::nullopt},
                {"HF_HOME", std::nullopt}};
  EXPECT_FALSE(Hub::make(Source::modelscope).token);
  env.set("MODELSCOPE_API_TOKEN", " ms ");
  EXPECT_EQ(Hub::make(Source::modelscope).token, std::optional<std::string>("ms"));
}

TEST(HubUrl, PathsArePercentEncoded) {
  Hub hf;
  hf.endpoint = "https://h";
  hf.repository = "org/models";
  // Slashes of the file path stay as separators here, while "-" and "." are encoded too.
  EXPECT_EQ(hf.url("weights/a b-c.bin"), "https://h/org/models/resolve/main/weights/a%20b%2Dc%2Ebin");
  EXPECT_EQ(hf.list_url(), "https://h/api/models/org/models/tree/main?recursive=true");
  Hub ms = hf;
  ms.source = Source::modelscope;
  // ModelScope takes the path as a query value, so its slash becomes %2F. The revision sent is
  // master, although the copied hub holds main.
  EXPECT_EQ(ms.url("weights/a b-c.bin"),
            "https://h/api/v1/models/org/models/repo?Revision=master&FilePath=weights%2Fa%20b%2Dc%2Ebin");
  EXPECT_EQ(ms.list_url(), "https://h/api/v1/models/org/models/repo/files?Revision=master&Recursive=true");
  // Encoding goes byte by byte: the two UTF-8 bytes of one letter give two escapes. By default
  // even "~" and "_" are escaped; the second argument, used in the next line, lists characters to
  // leave alone, and "+" is not among them.
  EXPECT_EQ(text::percent_encode("\xC3\xA9~_"), "%C3%A9%7E%5F");
  EXPECT_EQ(text::percent_encode("1.2+rc~x", "-._~"), "1.2%2Brc~x");
}

TEST(HubUrl, EverySegmentIsEncodedSoNothingStartsAQueryOrFragment) {
  Hub hf;
  hf.endpoint = "https://h";
  hf.repository = "org/we?ird#name";
  // The slash separates two segments and stays, whereas the "%2F" is literal text: its percent
  // sign becomes %25, giving %252F, so a server decoding once gets the original characters back.
  hf.revision = "abc/My Set%2F";
  EXPECT_EQ(hf.url("a?b#c%d.gguf"),
            "https://h/org/we%3Fird%23name/resolve/abc/My%20Set%252F/a%3Fb%23c%25d%2Egguf");
  EXPECT_EQ(hf.list_url(), "https://h/api/models/org/we%3Fird%23name/tree/abc/My%20Set%252F?recursive=true");
  Hub ms = hf;
  ms.source = Source::modelscope;
  // The revision set above does not show up for ModelScope, which still asks for master; only the
  // repository needs encoding here.
  EXPECT_EQ(ms.list_url(),
            "https://h/api/v1/models/org/we%3Fird%23name/repo/files?Revision=master&Recursive=true");
}

// --- against the local hub --------------------------------------------------

TEST(HubList, HuggingFaceListing) {
  HubServer server;
  auto files = local_hub(server, Source::huggingface, "org/models").list();
  ASSERT_TRUE(files) << files.error().chain_text();
  ASSERT_EQ(files->size(), 3u);
  // JSON null marks a digest the hub did not give. The three files cover a git id alone, both
  // digests, and none at all.
  EXPECT_EQ((*files)[0].to_json().dump(),
            R"({"path":"config.json","size":20,"sha256":null,"git_oid":"2222222222222222222222222222222222222222"})");
  EXPECT_EQ((*files)[1].to_json().dump(),
            R"({"path":"weights/a b-c.bin","size":20,"sha256":"4444444444444444444444444444444444444444444444444444444444444444",)"
            R"("git_oid":"3333333333333333333333333333333333333333"})");
  EXPECT_EQ((*files)[2].to_json().dump(), R"({"path":"notes.txt","size":3,"sha256":null,"git_oid":null})");
}

TEST(HubList, ModelScopeListing) {
  HubServer server;
  auto files = local_hub(server, Source::modelscope, "org/models").list();
  ASSERT_TRUE(files) << files.error().chain_text();
  ASSERT_EQ(files->size(), 2u);
  // The same config.json that has a git id in the Hugging Face listing has none here, so this file
  // can be checked by size only.
  EXPECT_EQ((*files)[0].to_json().dump(), R"({"path":"config.json","size":20,"sha256":null,"git_oid":null})");
  EXPECT_EQ((*files)[1].sha256, std::optional<std::string>(std::string(64, '4')));
  EXPECT_EQ(server.seen().back().target, "/api/v1/models/org/models/repo/files?Revision=master&Recursive=true");
}

TEST(HubList, ListingsThatSayNothing) {
  HubServer server;
  // An empty list is an error, so a caller cannot mistake it for a repository with nothing left to
  // fetch.
  auto empty = local_hub(server, Source::huggingface, "org/empty").list();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().chain_text(), server.endpoint() + " lists no files for org/empty");
  auto garbage = local_hub(server, Source::huggingface, "org/garbage").list();
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "The hub's file list could not be read");
  // The message above is the general one; the parser's own reason must follow it in the chain.
  EXPECT_GT(garbage.error().chain().size(), 1u);
}

// The token decides more than the request: the wording of a refusal depends on whether one was
// sent.
struct StatusCase {
  std::string name;
  std::string repository;
  std::optional<std::string> token;
  std::string message;  // with {} for the endpoint
  bool refused;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class HubStatuses : public ::testing::TestWithParam<StatusCase> {};

TEST_P(HubStatuses, ListAndGetGiveTheSameError) {
  const StatusCase& c = GetParam();
  HubServer server;
  Hub hub = local_hub(server, Source::huggingface, c.repository, c.token);
  std::string expected = c.message;
  // Each message must contain "{}": without it find returns npos and replace throws
  // std::out_of_range.
  expected.replace(expected.find("{}"), 2, server.endpoint());
  // Mapping both results to an int gives them one type, so they fit in one list. Both requests are
  // done before the loop body first runs.
  for (auto result : {hub.list().map([](auto&&) { return 0; }), hub.get(hub.url("config.json")).map([](auto&&) { return 0; })}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain_text(), expected);
    const Refused* refused = result.error().find<Refused>();
    EXPECT_EQ(refused != nullptr, c.refused);
    if (refused) {
      // The detail records whether a token was sent, not the token itself.
      EXPECT_EQ(refused->token, c.token.has_value());
      EXPECT_EQ(refused->repository, c.repository);
    }
    // The token must not turn up in any link of the error chain, since such text ends up on
    // screens and in logs.
    if (c.token) {
      EXPECT_EQ(result.error().chain_text().find(*c.token), std::string::npos);
    }
  }
}

// 401, 403 and 404 all count as a refusal. Without a token the advice is that one is needed; with
// a token it is that this one may lack the right. A 500 says nothing about access, so it carries
// no Refused detail and no advice.
INSTANTIATE_TEST_SUITE_P(
    Answers, HubStatuses,
    ::testing::Values(
        StatusCase{"NotFoundWithoutToken", "org/gone", std::nullopt,
                   "{} did not give access to org/gone (HTTP 404). The repository is private or does not exist there; a "
                   "token is needed.",
                   true},
        StatusCase{"NotFoundWithToken", "org/gone", "hf_secret123",
                   "{} did not give access to org/gone (HTTP 404). The token may not be allowed to read this repository.",
                   true},
        StatusCase{"Unauthorised", "org/locked", "hf_secret123",
                   "{} did not give access to org/locked (HTTP 401). The token may not be allowed to read this "
                   "repository.",
                   true},
        StatusCase{"Forbidden", "org/forbidden", std::nullopt,
                   "{} did not give access to org/forbidden (HTTP 403). The repository is private or does not exist "
                   "there; a token is needed.",
                   true},
        StatusCase{"ServerError", "org/broken", "hf_secret123", "{} answered HTTP 500", false}),
    [](const auto& info) { return info.param.name; });

TEST(HubGet, FromAnOffset) {
  HubServer server;
  for (Source source : {Source::huggingface, Source::modelscope}) {
    Hub hub = local_hub(server, source, "org/models", "tok");
    auto whole = hub.get(hub.url("weights/a b-c.bin"));
    ASSERT_TRUE(whole) << whole.error().chain_text();
    EXPECT_EQ(whole->status(), 200);
    EXPECT_EQ(body(*whole), HubServer::kContent);
    // The content is 20 bytes long, so starting at 15 leaves the last five, and the status is 206
    // instead of 200.
    auto rest = hub.get(hub.url("weights/a b-c.bin"), 15);
    ASSERT_TRUE(rest) << rest.error().chain_text();
    EXPECT_EQ(rest->status(), 206);
    EXPECT_EQ(body(*rest), "fghij");
    // Offset 0 is treated like no offset: no Range header is sent.
    auto from_zero = hub.get(hub.url("config.json"), 0);
    ASSERT_TRUE(from_zero);
    EXPECT_EQ(server.seen().back().range, "");
    EXPECT_EQ(server.seen().back().authorization, "Bearer tok");
  }
}

TEST(HubGet, TheTokenStaysWithTheHubsHost) {
  HubServer hub_server;
  HubServer storage("127.0.0.2");  // another host on the loopback network
  hub_server.redirect_to(storage.endpoint());
  Hub hub = local_hub(hub_server, Source::huggingface, "org/models", "hf_secret123");

  // The hub answers this with a redirect to the storage host, which must get the request without
  // the token. The hub's own record shows that the token was sent on the first hop.
  auto moved = hub.get(hub.url("elsewhere.bin"));
  ASSERT_TRUE(moved) << moved.error().chain_text();
  EXPECT_EQ(body(*moved), HubServer::kContent);
  ASSERT_EQ(storage.seen().size(), 1u);
  EXPECT_EQ(storage.seen()[0].authorization, "");
  EXPECT_EQ(hub_server.seen().back().authorization, "Bearer hf_secret123");

  // A redirect that stays on the hub's host keeps the token; dropping it there would break private
  // repositories.
  auto same_host = hub.get(hub.url("here.bin"));
  ASSERT_TRUE(same_host);
  EXPECT_EQ(hub_server.seen().back().target, "/org/models/resolve/main/config.json");
  EXPECT_EQ(hub_server.seen().back().authorization, "Bearer hf_secret123");
}

TEST(HubGet, AClosedPortIsUnreachable) {
  Hub hub;
  // The test relies on nothing listening on this port.
  hub.endpoint = "http://127.0.0.1:9";
  hub.repository = "org/models";
  hub.token = "hf_secret123";
  auto result = hub.get(hub.url("config.json"));
  ASSERT_FALSE(result);
  const Unreachable* detail = result.error().find<Unreachable>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->endpoint, "http://127.0.0.1:9");
  // rfind with position 0 tests for a prefix. The rest of the message is the reason for the failed
  // connection, whose wording is left open.
  EXPECT_EQ(result.error().message().rfind("Could not reach http://127.0.0.1:9: ", 0), 0u) << result.error().message();
  EXPECT_EQ(result.error().message().find("hf_secret123"), std::string::npos);
  EXPECT_FALSE(Hub::reachable("http://127.0.0.1:9/"));
}

// The repository asked for does not exist on this server, and the answer still proves that the
// host can be reached. The probe has only an address to go by, so no token is sent.
TEST(HubReachable, AnyAnswerCounts) {
  HubServer server;
  EXPECT_TRUE(Hub::reachable(server.endpoint() + "/api/models/org/gone/tree/main"));
  EXPECT_EQ(server.seen().back().authorization, "");
}

// --- a hub that stalls, trickles or sends requests elsewhere -------------------

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FileServer;

// Must equal the path and query that list_url builds, as the server is scripted by request target.
const std::string kListingTarget = "/api/models/org/models/tree/main?recursive=true";
const std::string kListing = R"([{"type": "file", "path": "a.bin", "size": 3}, {"type": "file", "path": "b.bin", "size": 4}])";

// Leaves source, revision and token at their defaults, which makes list ask for kListingTarget.
Hub hub_at(const FileServer& server) {
  Hub hub;
  hub.endpoint = server.endpoint();
  hub.repository = "org/models";
  return hub;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(HubList, ATrickledListingEndsAtItsTimeLimit) {
  FileServer server;
  // About 9 s of listing, a byte every 100 ms.
  server.put(kListingTarget, kListing, {FileServer::trickle(100ms)});
  const auto start = Clock::now();
  // The limit covers the listing as a whole. With a byte arriving every 100 ms the connection is
  // not idle for long, so a limit on silence alone would not end this.
  auto files = hub_at(server).list(nullptr, 1500ms);
  const auto took = Clock::now() - start;
  server.release();
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), "The hub's file list could not be read") << files.error().chain_text();
  // The lower bound proves that the limit passed in was waited for, with 100 ms of slack for
  // timers. The upper one lies well below the time the whole listing would need.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 6s) << seconds(took) << " s";
}

// Selects which of the three waiting calls of Hub a case makes.
enum class Asking { list, get, probe };

struct StopCase {
  const char* name;
  Asking asking;
  FileServer::Step step;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class HubStops : public ::testing::TestWithParam<StopCase> {};

// The caller's stop flag ends every wait on the hub within a fraction of a
// second, whatever the hub does meanwhile.
TEST_P(HubStops, WithinASecondOfTheFlag) {
  const StopCase& c = GetParam();
  FileServer server;
  // All three targets get the same step, so the case's asking alone decides which of them is used.
  server.put(kListingTarget, kListing, {c.step});
  server.put("a.bin", "abc", {c.step});
  server.put("/", "hub", {c.step});
  const Hub hub = hub_at(server);
  std::atomic<bool> stop{false};
  // Not atomic: the stopper thread writes it, and it is read only after join, which orders the two
  // accesses.
  Clock::time_point stopped_at;
  std::thread stopper([&] {
    // Waiting for the request first makes sure the flag goes up during the wait; raised earlier,
    // it could be noticed before anything was sent.
    server.wait_for_requests(1);
    std::this_thread::sleep_for(300ms);  // well inside the wait
    stopped_at = Clock::now();
    stop = true;
  });
  bool cancelled = false;
  bool answered = false;
  switch (c.asking) {
    case Asking::list: {
      auto files = hub.list(&stop);
      answered = files.has_value();
      cancelled = !files && files.error().find<Cancelled>();
      break;
    }
    case Asking::get: {
      auto response = hub.get(hub.url("a.bin"), std::nullopt, &stop);
      answered = response.has_value();
      cancelled = !response && response.error().find<Cancelled>();
      break;
    }
    // reachable returns a plain bool and carries no error, so for a stopped probe "no" is all that
    // can be checked.
    case Asking::probe:
      answered = Hub::reachable(server.endpoint() + "/", &stop);
      cancelled = !answered;
      break;
  }
  // Taken before join, so that the time spent waiting for the thread is not counted.
  const auto ended = Clock::now();
  stopper.join();
  server.release();
  EXPECT_FALSE(answered);
  EXPECT_TRUE(cancelled);
  EXPECT_LT(ended - stopped_at, 1s) << seconds(ended - stopped_at) << " s after the flag";
}

// Silence tests the wait for the first byte. The trickle tests the reading of a body, where data
// keeps arriving and the flag has to be noticed between the bytes.
INSTANTIATE_TEST_SUITE_P(
    Waits, HubStops,
    ::testing::Values(StopCase{"ListingWithNoHead", Asking::list, FileServer::silent()},
                      StopCase{"ListingByteByByte", Asking::list, FileServer::trickle(100ms)},
                      StopCase{"FileWithNoHead", Asking::get, FileServer::silent()},
                      StopCase{"ProbeWithNoHead", Asking::probe, FileServer::silent()}),
    [](const auto& info) { return std::string(info.param.name); });

// An unused port of another loopback host: a host that refuses.
std::string refusing_host() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which lets the system choose a free one; getsockname then reads back which
  // it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);  // bound, never listened on: connections are refused
  return "http://127.0.0.2:" + std::to_string(ntohs(addr.sin_port));
}

struct RedirectCase {
  const char* name;
  std::string location;    // "{host}" stands for a refusing host
  // For one redirect the script has a single entry; for a loop it needs more entries than the
  // client is willing to follow.
  std::size_t redirects;   // answers that redirect, before the file is served
  std::string to;          // the origin named; "{host}" and "{hub}" stand for those
  std::string reason;      // a part of the reason
};

void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class FailedRedirects : public ::testing::TestWithParam<RedirectCase> {};

// Replaces the first occurrence of each placeholder and leaves a text without them as it is.
std::string filled(std::string text, const std::string& host, const std::string& hub) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{host}", host}, {"{hub}", hub}}) {
    if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
  }
  return text;
}

// The hub answered, so a redirect that cannot be followed is said at once
// for what it is: no unreachable hub, nothing of the address's path or query.
TEST_P(FailedRedirects, AreSaidAtOnceAndNotTakenForAnUnreachableHub) {
  const RedirectCase& c = GetParam();
  FileServer server;
  const std::string host = refusing_host();
  // The hub's address is passed as empty because no location uses "{hub}"; the loop names its
  // target by path alone.
  const std::vector<FileServer::Step> script(c.redirects, FileServer::redirect(filled(c.location, host, "")));
  server.put("a.bin", "abc", script);
  const Hub hub = hub_at(server);
  const auto start = Clock::now();
  auto response = hub.get(hub.url("a.bin"));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().find<Unreachable>(), nullptr) << response.error().chain_text();
  const Redirected* detail = response.error().find<Redirected>();
  ASSERT_NE(detail, nullptr) << response.error().chain_text();
  EXPECT_EQ(detail->from, server.endpoint());
  // Only the origin is kept: for "{host}/blob/a.bin?signature=secret" the detail names the host
  // and port and drops the rest.
  EXPECT_EQ(detail->to, filled(c.to, host, server.endpoint()));
  EXPECT_NE(detail->reason.find(c.reason), std::string::npos) << detail->reason;
  EXPECT_EQ(response.error().message(), server.endpoint() + " sent the request on to " + detail->to +
                                            ", which failed: " + detail->reason);
  // The query of a redirect may hold a signature that grants access, so it must not reach the
  // message.
  EXPECT_EQ(response.error().message().find("secret"), std::string::npos);
  // A redirect that cannot be followed has to fail without a long wait or many repeats.
  EXPECT_LT(took, 5s);
}

// The first target refuses the connection. The second has a scheme that must not be followed, or a
// hub could make the client read local files. The third leads back to the address just asked for,
// 20 times, so the client has to give up on its own count, and the origin it names is the hub
// itself.
INSTANTIATE_TEST_SUITE_P(
    Hub, FailedRedirects,
    ::testing::Values(
        RedirectCase{"ToAHostThatRefuses", "{host}/blob/a.bin?signature=secret", 1, "{host}", "Couldn't connect"},
        RedirectCase{"ToAFile", "file:///etc/passwd", 1, "file://", "\"file\" not supported"},
        RedirectCase{"RoundAndRound", "/org/models/resolve/main/a.bin", 20, "{hub}", "redirects"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Errors, CancelledIsRecognisedByType) {
  Error e = cancelled();
  // Adds an outer message, as callers do on the way up. The typed detail must still be found below
  // it, and the original text stays last in the chain.
  e.context("Downloading the models");
  EXPECT_NE(e.find<Cancelled>(), nullptr);
  EXPECT_EQ(e.chain().back(), "The download was stopped; what arrived is kept and will be continued");
}

}  // namespace
}  // namespace tunewick::fetch
