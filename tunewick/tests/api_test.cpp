// The HTTP front end on a real loopback socket, with a scripted router.
#include "tunewick/daemon/api.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include "shared/atomic_file.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/daemon/store.hpp"

namespace tunewick::daemon::api {
namespace {

using test_support::raw_exchange;

using namespace std::chrono_literals;

class ApiTest : public ::testing::Test {
 protected:
  // What the scripted router does; tests replace it.
  std::function<Result<Reply>(const Request&)> route = [](const Request& r) {
    json::Value v = json::Value::object();
    v.set("method", r.method);
    v.set("path", r.path);
    v.set("bytes", static_cast<unsigned long long>(r.body.size()));
    return Result<Reply>(Reply::json(v));
  };
  std::atomic<bool> shutting_down{false};
  std::atomic<int> worker_stops{0};
  std::atomic<int> routed{0};
  int port = 0;
  std::future<Status> served;
  std::filesystem::path upload_folder;  // set before SetUp to write uploads to files

  void SetUp() override {
    auto listener = Listener::bind(0);
    ASSERT_TRUE(listener) << listener.error().chain_text();
    port = listener->port();
    Hooks hooks;
    hooks.dispatch = [this](const Request& r) {
      ++routed;
      return route(r);
    };
    hooks.shutting_down = [this] { return shutting_down.load(); };
    hooks.set_shutting_down = [this] { shutting_down = true; };
    hooks.stop_worker = [this] { ++worker_stops; };
    if (!upload_folder.empty()) hooks.upload_folder = [this] { return upload_folder; };
    served = std::async(std::launch::async, [l = std::move(*listener), hooks]() mutable { return serve(std::move(l), hooks); });
    httplib::Client probe("127.0.0.1", port);
    for (int i = 0; i < 100 && !probe.Get("/ready"); ++i) std::this_thread::sleep_for(10ms);
  }
  void TearDown() override {
    shutting_down = true;
    ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(served.get());
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    return c;
  }
};

TEST_F(ApiTest, AtMostSixteenRequestsAreRoutedAtOnce) {
  std::atomic<int> now{0}, peak{0};
  route = [&](const Request&) {
    int n = ++now;
    int p = peak.load();
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
    std::this_thread::sleep_for(300ms);
    --now;
    return Result<Reply>(Reply::json(json::Value("ok")));
  };
  std::vector<std::future<int>> calls;
  const auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      auto res = client().Get("/api/identity");
      return res ? res->status : -1;
    }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get(), 200);
  EXPECT_EQ(peak.load(), 16);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 600ms) << "the 17th request waited for a permit";
}

TEST_F(ApiTest, BodiesAreLimitedByPath) {
  auto c = client();
  auto exact = c.Post("/api/sessions", std::string(64'000, 'x'), "application/json");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->status, 200);
  EXPECT_NE(exact->body.find("\"bytes\":64000"), std::string::npos);

  auto over = c.Post("/api/sessions", std::string(64'001, 'x'), "application/json");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 400);
  EXPECT_EQ(over->body, R"({"error":"request too large"})");
  EXPECT_FALSE(over->has_header("Cache-Control")) << "limit refusals bypass the router's reply";

  auto cover = c.Post("/api/sessions/0123456789abcdef0123456789abcdef/cover", std::string(200'000, 'x'), "image/png");
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->status, 200);
  EXPECT_NE(cover->body.find("\"bytes\":200000"), std::string::npos);
}

TEST_F(ApiTest, AnOversizedUploadIsRefusedFromItsDeclaredLength) {
  // No body follows the headers: the refusal must come from the length alone.
  std::string answer = raw_exchange(port,
                                    "POST /api/library/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Content-Length: 300000001\r\nConnection: close\r\n\r\n");
  EXPECT_NE(answer.find("HTTP/1.1 400"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"({"error":"The audio file must be smaller than 300 MB"})"), std::string::npos) << answer;
  EXPECT_EQ(routed.load(), 1) << "only the readiness probe was routed";
}

TEST_F(ApiTest, TheGuardRefusesBeforeRouting) {
  auto c = client();
  httplib::Headers foreign_origin = {{"Origin", "https://evil.example"}};
  auto post = c.Post("/api/shutdown", foreign_origin, "null", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 403);
  EXPECT_EQ(post->body, R"({"error":"Cross-origin request refused"})");

  std::string rebound = raw_exchange(port, "GET /api/info HTTP/1.1\r\nHost: attacker.example:80\r\nConnection: close\r\n\r\n");
  EXPECT_NE(rebound.find("HTTP/1.1 403"), std::string::npos) << rebound;
  EXPECT_NE(rebound.find(R"({"error":"Host not allowed"})"), std::string::npos);
  std::string hostless = raw_exchange(port, "GET /api/info HTTP/1.0\r\n\r\n");
  EXPECT_NE(hostless.find(R"({"error":"Host header required"})"), std::string::npos) << hostless;
  EXPECT_EQ(routed.load(), 1) << "only the readiness probe was routed";
}

// The guard on the wire: what a page on another site can make a browser
// send, through a rebound host name or across origins, to any route and with
// any method, and what it must not reach.
struct WireCase {
  std::string name;
  std::string request;  // raw bytes; {port} stands for the service's port
  std::string status;   // expected status line start
  std::string body;     // expected body, or empty when the reply has none to check
  bool routed = false;  // whether the route ran
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class GuardOnTheWire : public ApiTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(GuardOnTheWire, DecidesBeforeTheRoute) {
  const WireCase& c = GetParam();
  std::string request = c.request;
  for (auto at = request.find("{port}"); at != std::string::npos; at = request.find("{port}")) {
    request.replace(at, 6, std::to_string(port));
  }
  const int before = routed.load();
  const auto begun = std::chrono::steady_clock::now();
  std::string answer = raw_exchange(port, request);
  EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
  if (!c.body.empty()) {
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.body) << answer;
  }
  EXPECT_EQ(routed.load() - before, c.routed ? 1 : 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s) << "a refusal does not wait for a body";
}

const std::string kHostRequired = R"({"error":"Host header required"})";
const std::string kHostRefused = R"({"error":"Host not allowed"})";
const std::string kCrossOrigin = R"({"error":"Cross-origin request refused"})";
const std::string kMalformed = R"({"error":"Malformed request"})";

INSTANTIATE_TEST_SUITE_P(
    Requests, GuardOnTheWire,
    ::testing::Values(
        WireCase{"RebindingGet", "GET /api/info HTTP/1.1\r\nHost: attacker.example:{port}\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 403", kHostRefused},
        WireCase{"RebindingPostWithoutOrigin",
                 "POST /api/shutdown HTTP/1.1\r\nHost: attacker.example:{port}\r\nContent-Length: 2\r\n"
                 "Connection: close\r\n\r\n{}",
                 "HTTP/1.1 403", kHostRefused},
        WireCase{"RebindingHead", "HEAD /api/info HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 403", ""},
        WireCase{"RebindingOptions",
                 "OPTIONS /api/sessions HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 403", kHostRefused},
        WireCase{"NameResolvingToLoopback",
                 "GET /api/settings HTTP/1.1\r\nHost: 127.0.0.1.nip.io:{port}\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 403", kHostRefused},
        WireCase{"MappedLoopback", "GET /api/info HTTP/1.1\r\nHost: [::ffff:127.0.0.1]:{port}\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 403", kHostRefused},
        WireCase{"LocalhostWithFinalDot", "GET /api/info HTTP/1.1\r\nHost: localhost.:{port}\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 403", kHostRefused},
        WireCase{"EmptyHost", "GET /api/info HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", "HTTP/1.1 403",
                 kHostRequired},
        WireCase{"BlankHost", "GET /api/info HTTP/1.1\r\nHost:    \r\nConnection: close\r\n\r\n", "HTTP/1.1 403",
                 kHostRequired},
        // A control byte makes the head malformed HTTP: refused before the
        // guard sees it.
        WireCase{"HostWithAControlByte", "GET /api/info HTTP/1.1\r\nHost: localhost\x01\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 400", kMalformed},
        WireCase{"HostWithEightBitBytes",
                 "GET /api/info HTTP/1.1\r\nHost: localhost\xC3\xA9:{port}\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 403", kHostRequired},
        WireCase{"TwoHosts",
                 "GET /api/info HTTP/1.1\r\nHost: localhost:{port}\r\nHost: attacker.example\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 403", kHostRefused},
        WireCase{"AbsoluteTargetOfAnotherHost", "GET http://attacker.example/api/info HTTP/1.0\r\n\r\n", "HTTP/1.1 403",
                 kHostRefused},
        WireCase{"NoHostAtAll", "GET /api/info HTTP/1.0\r\n\r\n", "HTTP/1.1 403", kHostRequired},
        WireCase{"CrossOriginPost",
                 "POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: https://evil.example\r\n"
                 "Content-Length: 2\r\nConnection: close\r\n\r\n{}",
                 "HTTP/1.1 403", kCrossOrigin},
        WireCase{"CrossOriginPostWhoseBodyNeverComes",
                 "POST /api/library/upload HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: https://evil.example\r\n"
                 "Content-Length: 100000\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 403", kCrossOrigin},
        WireCase{"CrossOriginAskingToContinue",
                 "POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: https://evil.example\r\n"
                 "Expect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 403", kCrossOrigin},
        WireCase{"CrossOriginPut",
                 "PUT /api/settings HTTP/1.1\r\nHost: localhost:{port}\r\nOrigin: http://localhost:1\r\n"
                 "Content-Length: 0\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 403", kCrossOrigin},
        WireCase{"CrossOriginPatch",
                 "PATCH /api/settings HTTP/1.1\r\nHost: localhost:{port}\r\nOrigin: null\r\n"
                 "Content-Length: 0\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 403", kCrossOrigin},
        WireCase{"CrossOriginDelete",
                 "DELETE /api/library HTTP/1.1\r\nHost: localhost:{port}\r\nOrigin: http://127.0.0.1:{port}\r\n"
                 "Connection: close\r\n\r\n",
                 "HTTP/1.1 403", kCrossOrigin},
        WireCase{"OwnOriginPost",
                 "POST /api/sessions HTTP/1.1\r\nHost: localhost:{port}\r\nOrigin: http://localhost:{port}/\r\n"
                 "Content-Length: 2\r\nConnection: close\r\n\r\n{}",
                 "HTTP/1.1 200", "", true},
        WireCase{"DesktopOriginDelete",
                 "DELETE /api/library HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: app://ui\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 200", "", true},
        WireCase{"CrossOriginGetIsARead",
                 "GET /api/info HTTP/1.1\r\nHost: [::1]:{port}\r\nOrigin: https://evil.example\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 200", "", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(ApiTest, RouteErrorsAreMappedWithTheMethod) {
  route = [](const Request&) { return Result<Reply>(fail(no_song("abc"))); };
  auto c = client();
  auto get = c.Get("/api/sessions/abc");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 404);
  EXPECT_EQ(get->body, R"({"error":"unknown session or range"})");
  EXPECT_EQ(get->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(get->get_header_value("X-Page-Version").size(), 16u);
  auto post = c.Post("/api/sessions/abc/stop", "null", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 400);
  EXPECT_EQ(post->body, R"({"error":"'abc'"})");
}

TEST_F(ApiTest, AFaultInARouteIsA500AndTheServerGoesOn) {
  route = [](const Request& r) -> Result<Reply> {
    if (r.path == "/boom") throw std::runtime_error("broken route");
    return Reply::json(json::Value(1));
  };
  auto c = client();
  auto boom = c.Get("/boom");
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 500);
  EXPECT_NE(boom->body.find("broken route"), std::string::npos);
  auto fine = c.Get("/fine");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);
}

TEST_F(ApiTest, QueryAndPathReachTheRoute) {
  std::string seen;
  route = [&](const Request& r) {
    seen = r.path + "|" + (r.query.count("since") ? r.query.at("since") : "") + "|" + r.query.at("q");
    return Result<Reply>(Reply::json(json::Value()));
  };
  // Raw, so that no client re-encodes the target.
  std::string answer = raw_exchange(port, "GET /api/sessions/x/events?since=1&since=7&q=a+b%21 HTTP/1.1\r\n"
                                          "Host: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_EQ(seen, "/api/sessions/x/events|7|a b!");
}

TEST_F(ApiTest, HeaderValuesReachTheRouteAsSent) {
  std::string seen;
  route = [&](const Request& r) {
    seen = r.header("x-filename") ? *r.header("x-filename") : "(none)";
    return Result<Reply>(Reply::json(json::Value()));
  };
  // Percent-encoded UTF-8 and an encoded percent sign: the
  // route must be able to decode the value exactly once.
  std::string answer = raw_exchange(port, "POST /x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                          "X-Filename: caf%C3%A9 100%2520 a/b.wav\r\nContent-Length: 0\r\n\r\n");
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_EQ(seen, "caf%C3%A9 100%2520 a/b.wav");
}

// Uploads written to a file as they arrive, as the service runs.
class SpooledUpload : public ApiTest {
 protected:
  void SetUp() override {
    upload_folder = std::filesystem::temp_directory_path() / ("spool-" + random_hex32());
    std::filesystem::create_directories(upload_folder);
    ApiTest::SetUp();
  }
  void TearDown() override {
    ApiTest::TearDown();
    std::filesystem::remove_all(upload_folder);
  }
  std::size_t files_left() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(upload_folder),
                                                  std::filesystem::directory_iterator()));
  }
};

TEST_F(SpooledUpload, TheRouteReadsTheBodyFromAFileThatIsGoneAfterTheReply) {
  std::string in_memory, on_disk;
  route = [&](const Request& r) {
    in_memory = r.body;
    on_disk = test_support::slurp(r.body_file);
    return Result<Reply>(Reply::json(json::Value()));
  };
  std::string bytes(3'000'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  auto answer = client().Post("/api/library/upload", bytes, "application/octet-stream");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(in_memory.empty());
  EXPECT_EQ(on_disk, bytes);
  EXPECT_EQ(files_left(), 0u);
}

TEST_F(SpooledUpload, AFileTheRouteMovedAwayStaysWhereItWent) {
  const std::filesystem::path kept = upload_folder / "kept";
  route = [&](const Request& r) {
    std::filesystem::rename(r.body_file, kept);
    return Result<Reply>(Reply::json(json::Value()));
  };
  auto answer = client().Post("/api/library/upload", "RIFF", "application/octet-stream");
  ASSERT_TRUE(answer);
  EXPECT_EQ(test_support::slurp(kept), "RIFF");
  EXPECT_EQ(files_left(), 1u);
}

TEST_F(SpooledUpload, ABodyThatGrowsPastTheLimitLeavesNoFile) {
  // Chunked, so no declared length warns the server: the limit is found
  // while the body is written.
  auto c = client();
  const int before = routed;
  std::size_t sent = 0;
  auto answer = c.Post(
      "/api/library/upload",
      [&](std::size_t, httplib::DataSink& sink) {
        static const std::string block(1 << 20, 'x');
        if (sent > 310'000'000) {
          sink.done();
          return true;
        }
        sent += block.size();
        return sink.write(block.data(), block.size());
      },
      "application/octet-stream");
  if (answer) {
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, R"({"error":"The audio file must be smaller than 300 MB"})");
  }
  EXPECT_EQ(routed.load(), before);
  EXPECT_EQ(files_left(), 0u);
}

TEST_F(ApiTest, TheFlagStopsTheServerAfterRunningRequestsFinish) {
  route = [](const Request&) {
    std::this_thread::sleep_for(500ms);
    return Result<Reply>(Reply::json(json::Value("done")));
  };
  auto running = std::async(std::launch::async, [&] { return client().Get("/slow"); });
  std::this_thread::sleep_for(100ms);
  const auto begun = std::chrono::steady_clock::now();
  shutting_down = true;
  auto answer = running.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "\"done\"");
  ASSERT_EQ(served.wait_for(3s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  EXPECT_EQ(worker_stops.load(), 1);
}

TEST(Listener, ASecondBindOfTheSamePortFails) {
  auto first = Listener::bind(0);
  ASSERT_TRUE(first);
  auto second = Listener::bind(first->port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Cannot listen on 127.0.0.1:" + std::to_string(first->port()));
}

}  // namespace
}  // namespace tunewick::daemon::api
