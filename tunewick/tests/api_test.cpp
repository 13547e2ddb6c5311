// The HTTP front end on a real loopback socket, with a scripted router.
#include "tunewick/daemon/api.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include "shared/atomic_file.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/daemon/store.hpp"
#include "tunewick/tests/api_fixture.hpp"
#include "tunewick/tests/service_fixture.hpp"

namespace tunewick::daemon::api {
namespace {

using test_api::ApiTest;
using test_api::body_of;
using test_api::kTooLarge;
using test_api::Wire;
using test_support::raw_exchange;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A body in the chunked framing, in pieces of `piece` bytes.
std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    out += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  return out + "0\r\n\r\n";
}

std::string head_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n\r\n")); }

// The threads of this process.
std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

// Requests that a route holds until the test lets them go.
class Holding {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    ++entered_;
    ++inside_;
    peak_ = std::max(peak_, inside_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_ || passes_ > 0; });
    if (!open_) --passes_;
    --inside_;
    changed_.notify_all();
  }
  // Whether `count` requests have come in, waiting up to `limit`.
  bool entered(int count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return entered_ >= count; });
  }
  void let_one_go() {
    std::lock_guard lock(mutex_);
    ++passes_;
    changed_.notify_all();
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0, inside_ = 0, peak_ = 0, passes_ = 0;
  bool open_ = false;
};

TEST_F(ApiTest, AtMostSixteenRequestsAreRoutedAtOnce) {
  Holding held;
  route = [&](const Request&) {
    held.enter();
    return Result<Reply>(Reply::json(json::Value("ok")));
  };
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      auto res = client().Get("/api/identity");
      return res ? res->status : -1;
    }));
  }
  ASSERT_TRUE(held.entered(16));
  EXPECT_FALSE(held.entered(17, 300ms)) << "a 17th request was routed while 16 were";
  held.let_one_go();
  EXPECT_TRUE(held.entered(17)) << "the 17th request took the freed permit";
  held.open();
  for (auto& c : calls) EXPECT_EQ(c.get(), 200);
  EXPECT_EQ(held.peak(), 16);
}

// Requests that wait for the model worker hold the permits and threads of
// a lane of their own: while every one of them waits, the routes that need
// no worker answer at once, and so do those that can do without it; one
// that cannot waits its turn among the worker's.
TEST_F(ApiTest, RoutesThatWaitForTheWorkerHoldUpOnlyEachOther) {
  Holding held;
  const std::string song = "/api/sessions/0123456789abcdef0123456789abcdef";
  route = [&](const Request& r) {
    if (r.path != "/api/identity" && r.path != "/api/sessions") held.enter();
    return Result<Reply>(Reply::json(json::Value(r.path)));
  };
  quick = [&](const Request& r) -> std::optional<Result<Reply>> {
    if (r.path.ends_with("/events") || r.query.contains("kept")) return Result<Reply>(Reply::json(json::Value("quick")));
    return std::nullopt;
  };
  std::vector<std::future<int>> waiting;
  for (int i = 0; i < 32; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] {
      auto res = client().Get((song + "/wav").c_str());
      return res ? res->status : -1;
    }));
  }
  ASSERT_TRUE(held.entered(16));
  EXPECT_FALSE(held.entered(17, 300ms)) << "the worker's lane holds 16 at once";

  for (const std::string& path : {std::string("/api/identity"), std::string("/api/sessions"), song + "/events?since=0",
                                  song + "/pcm?start=0&end=10&kept=1"}) {
    const auto asked = Clock::now();
    auto res = client().Get(path.c_str());
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_LT(Clock::now() - asked, 1s) << path;
  }
  auto computed = std::async(std::launch::async, [&] {
    auto res = client().Get((song + "/pcm?start=0&end=10").c_str());
    return res ? res->body : std::string();
  });
  EXPECT_EQ(computed.wait_for(300ms), std::future_status::timeout) << "a range to compute waits for the worker's lane";
  held.open();
  EXPECT_EQ(computed.get(), json::Value(song + "/pcm").dump());
  for (auto& w : waiting) EXPECT_EQ(w.get(), 200);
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
  EXPECT_EQ(routed.load(), 0);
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
  EXPECT_EQ(routed.load(), 0);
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
        // An absolute target names the host it is for, and a server must
        // take it: its authority is held to the same rule as the Host
        // header, and its path is routed.
        WireCase{"AbsoluteTargetOfAnotherHostBesideALocalHost",
                 "GET http://attacker.example:{port}/api/info HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                 "Connection: close\r\n\r\n",
                 "HTTP/1.1 403", kHostRefused},
        WireCase{"AbsoluteTargetOfThisHost",
                 "GET http://127.0.0.1:{port}/api/identity?x=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                 "Connection: close\r\n\r\n",
                 "HTTP/1.1 200", R"({"method":"GET","path":"/api/identity","bytes":0})", true},
        WireCase{"AbsoluteTargetWithoutHost", "GET HTTP://localhost:{port}/api/info HTTP/1.0\r\n\r\n", "HTTP/1.1 200",
                 R"({"method":"GET","path":"/api/info","bytes":0})", true},
        WireCase{"AbsoluteTargetWithoutPath", "GET http://localhost:{port} HTTP/1.0\r\n\r\n", "HTTP/1.1 200",
                 R"({"method":"GET","path":"/","bytes":0})", true},
        WireCase{"AbsoluteTargetPostFromItsOwnPage",
                 "POST http://localhost:{port}/api/sessions HTTP/1.1\r\nHost: localhost:{port}\r\n"
                 "Origin: http://localhost:{port}\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
                 "HTTP/1.1 200", R"({"method":"POST","path":"/api/sessions","bytes":2})", true},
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

TEST_F(ApiTest, TheFlagStopsTheServerAfterRunningRequestsFinish) {
  Holding held;
  route = [&](const Request& r) {
    if (r.path == "/slow") held.enter();
    return Result<Reply>(Reply::json(json::Value("done")));
  };
  // An idle keep-alive connection does not hold the shutdown up.
  Wire idle(port);
  ASSERT_TRUE(idle.send("GET /fast HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_EQ(idle.response().rfind("HTTP/1.1 200", 0), 0u);

  auto running = std::async(std::launch::async, [&] { return client().Get("/slow"); });
  ASSERT_TRUE(held.entered(1));
  const auto begun = Clock::now();
  shutting_down = true;
  ASSERT_TRUE(test_support::eventually([&] { return worker_stops.load() == 1; }, 2s)) << "the shutdown began";
  EXPECT_LT(Clock::now() - begun, 1s);
  EXPECT_TRUE(idle.closed_within(2s)) << "the idle connection was closed at once";
  EXPECT_EQ(served.wait_for(200ms), std::future_status::timeout) << "the running request holds the server";
  held.open();
  auto answer = running.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "\"done\"");
  EXPECT_EQ(answer->get_header_value("Connection"), "close");
  ASSERT_EQ(served.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(worker_stops.load(), 1);
}

TEST_F(ApiTest, AnIdleKeepAliveConnectionIsClosedAfterItsTimeOut) {
  Wire wire(port);
  ASSERT_TRUE(wire.send("GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_EQ(wire.response().rfind("HTTP/1.1 200", 0), 0u);
  // The same connection carries the next request.
  ASSERT_TRUE(wire.send("GET /b HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_EQ(wire.response().rfind("HTTP/1.1 200", 0), 0u);
  const auto idle_since = Clock::now();
  EXPECT_TRUE(wire.closed_within(10s));
  const auto idle = Clock::now() - idle_since;
  EXPECT_GE(idle, 4s);
  EXPECT_LT(idle, 7s);
  EXPECT_EQ(routed.load(), 2);
}

// Loops and route threads look for more work for a moment after each
// request; once the requests stop, the server sleeps, even with a
// keep-alive connection open that its loops keep an eye on.
TEST_F(ApiTest, AServerAtRestTakesNoProcessor) {
  auto c = client();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(c.Get("/busy"));
  Wire idle(port);
  ASSERT_TRUE(idle.send("GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_EQ(idle.response().rfind("HTTP/1.1 200", 0), 0u);
  auto processor = [] {
    rusage used{};
    ::getrusage(RUSAGE_SELF, &used);
    return std::chrono::seconds(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
           std::chrono::microseconds(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
  };
  std::this_thread::sleep_for(200ms);
  const auto before = processor();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(processor() - before, 100ms) << "a loop or a route thread went on spinning";
}

// Clients that send a byte now and then: none of them may cost a thread or
// a permit, the service goes on answering everybody else at once, and each
// is cut off once its head or body falls below the minimum pace.
TEST_F(ApiTest, SlowClientsCostNoThreadAndAreCutOff) {
  const std::string kIdentity = "GET /api/identity HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  // Once an answer came, the server has all the threads it will have.
  ASSERT_EQ(raw_exchange(port, kIdentity).rfind("HTTP/1.1 200", 0), 0u);
  const std::size_t threads_before = thread_count();
  std::vector<std::unique_ptr<Wire>> heads, bodies;
  for (int i = 0; i < 200; ++i) {
    heads.push_back(std::make_unique<Wire>(port));
    ASSERT_TRUE(heads.back()->send("GET /api/info HTTP/1.1\r\nHost: localhost\r\nX-Slow: "));
  }
  for (int i = 0; i < 32; ++i) {
    bodies.push_back(std::make_unique<Wire>(port));
    ASSERT_TRUE(bodies.back()->send("POST /api/sessions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 64000\r\n\r\n{"));
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      for (auto& wire : heads) wire->send("s");
      for (auto& wire : bodies) wire->send(" ");
      std::this_thread::sleep_for(100ms);
    }
  });

  std::vector<Clock::duration> answered;
  for (int i = 0; i < 5; ++i) {
    const auto begun = Clock::now();
    const std::string answer = raw_exchange(port, kIdentity);
    answered.push_back(Clock::now() - begun);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  }
  // An answer that waited for a thread a slow client held would come only
  // once that client is cut off, after its two seconds of grace; a busy
  // machine's answers take a fraction of that.
  std::sort(answered.begin(), answered.end());
  EXPECT_LT(answered[2], 500ms) << "the median answer";
  EXPECT_LT(answered.back(), 1s) << "the slowest answer";
  EXPECT_LE(thread_count(), threads_before + 1) << "only the test's own trickling thread was added";
  EXPECT_EQ(routed.load(), 6);

  for (auto& wire : heads) EXPECT_TRUE(wire->closed_within(15s)) << "a head below the minimum pace";
  for (auto& wire : bodies) {
    std::string sent;
    EXPECT_TRUE(wire->closed_within(15s, &sent)) << "a body below the minimum pace";
    EXPECT_EQ(sent.rfind("HTTP/1.1 400", 0), 0u) << sent;
    EXPECT_EQ(body_of(sent), R"({"error":"request too large"})");
  }
  trickling = false;
  trickle.join();
  EXPECT_EQ(routed.load(), 6) << "no cut-off request was routed";
}

TEST_F(ApiTest, ABodyStillArrivingHoldsNoUploadPermit) {
  Wire slow(port);
  ASSERT_TRUE(slow.send("POST /api/library/upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\nRIFF"));
  const auto begun = Clock::now();
  auto answer = client().Post("/api/library/upload", "RIFFWAVE", "audio/wav");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_LT(Clock::now() - begun, 1s);
  // The slow one is routed when its body is whole.
  ASSERT_TRUE(slow.send(std::string(996, 'x')));
  const std::string late = slow.response();
  EXPECT_EQ(late.rfind("HTTP/1.1 200", 0), 0u) << late;
  EXPECT_NE(late.find(R"("bytes":1000)"), std::string::npos) << late;
}

// An upload that waits for the one upload permit holds none of its lane's
// permits meanwhile: with one upload routed and more waiting their turn,
// the other routes of the worker's lane are still answered.
class UploadsInTurn : public ApiTest {
 protected:
  void SetUp() override {
    upload_folder = std::filesystem::temp_directory_path() / ("turns-" + random_hex32());
    std::filesystem::create_directories(upload_folder);
    ApiTest::SetUp();
  }
  void TearDown() override {
    ApiTest::TearDown();
    std::filesystem::remove_all(upload_folder);
  }
  // The bodies written whole to their files, of `size` bytes.
  std::size_t bodies_of(std::uintmax_t size) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(upload_folder, ec)) {
      n += std::filesystem::file_size(entry.path(), ec) == size;
    }
    return n;
  }
};

TEST_F(UploadsInTurn, AWaitingUploadLeavesTheWorkersLaneFree) {
  Holding held;
  route = [&](const Request& r) {
    if (r.path == "/api/library/upload") held.enter();
    return Result<Reply>(Reply::json(json::Value(r.path)));
  };
  auto first = std::async(std::launch::async, [&] {
    auto res = client().Post("/api/library/upload", "RIFF", "audio/wav");
    return res ? res->status : -1;
  });
  ASSERT_TRUE(held.entered(1));
  // More uploads than the lane has permits, each read whole and waiting.
  const std::string waiting = "POST /api/library/upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 8\r\n\r\nRIFFWAVE";
  std::vector<std::unique_ptr<Wire>> uploads;
  for (int i = 0; i < 16; ++i) {
    uploads.push_back(std::make_unique<Wire>(port));
    ASSERT_TRUE(uploads.back()->send(waiting));
  }
  ASSERT_TRUE(test_support::eventually([&] { return bodies_of(8) == uploads.size(); })) << "every body arrived";

  auto other = std::async(std::launch::async, [&] {
    auto res = client().Get("/api/sessions/0123456789abcdef0123456789abcdef/wav");
    return res ? res->status : -1;
  });
  // The worker's own wait is seconds; a lane held by waiting uploads would
  // keep this request until the first upload ends, which it never does here.
  EXPECT_EQ(other.wait_for(5s), std::future_status::ready) << "the worker's lane was held by waiting uploads";
  EXPECT_EQ(held.peak(), 1) << "one upload at a time";
  held.open();
  EXPECT_EQ(other.get(), 200);
  EXPECT_EQ(first.get(), 200);
  for (auto& upload : uploads) EXPECT_EQ(upload->response().rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(held.peak(), 1);
}

// Requests sent one after another without waiting for the answers: each
// gets its own answer, in order, whatever its body's framing; a request
// that closes the connection is the last one answered.
struct PipelineCase {
  std::string name;
  std::string sent;                  // every request, in one write
  std::vector<std::string> answers;  // the bodies answered, in order
  bool closes = false;               // the connection ends after the last answer
};

void PrintTo(const PipelineCase& c, std::ostream* os) { *os << c.name; }

class Pipelined : public ApiTest, public ::testing::WithParamInterface<PipelineCase> {};

TEST_P(Pipelined, EachRequestGetsItsOwnAnswerInOrder) {
  const PipelineCase& c = GetParam();
  Wire wire(port);
  ASSERT_TRUE(wire.send(c.sent));
  for (const std::string& expected : c.answers) EXPECT_EQ(body_of(wire.response(5s)), expected);
  if (c.closes) {
    std::string more;
    EXPECT_TRUE(wire.closed_within(5s, &more));
    EXPECT_EQ(more, "") << "nothing answered after the closing request";
    return;
  }
  // Nothing was left over, and the connection carries the next request,
  // even one that arrives in two pieces.
  EXPECT_FALSE(wire.answered());
  ASSERT_TRUE(wire.send("GET /api/later HTTP/1.1\r\nHo"));
  ASSERT_TRUE(wire.send("st: localhost\r\n\r\n"));
  EXPECT_EQ(body_of(wire.response(5s)), R"({"method":"GET","path":"/api/later","bytes":0})");
}

std::string get_request(const std::string& path, const std::string& headers = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n{}\r\n", path, headers);
}

std::string echoed(const std::string& method, const std::string& path, std::size_t bytes = 0) {
  return fmt::format(R"({{"method":"{}","path":"{}","bytes":{}}})", method, path, bytes);
}

INSTANTIATE_TEST_SUITE_P(
    OneWrite, Pipelined,
    ::testing::Values(
        PipelineCase{"ThreeGets", get_request("/api/identity") + get_request("/api/info") + get_request("/api/models/installed"),
                     {echoed("GET", "/api/identity"), echoed("GET", "/api/info"),
                      echoed("GET", "/api/models/installed")}},
        PipelineCase{"APostThenAGet",
                     "POST /api/sessions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}" +
                         get_request("/api/info"),
                     {echoed("POST", "/api/sessions", 2), echoed("GET", "/api/info")}},
        PipelineCase{"AChunkedPostThenAGet",
                     "POST /api/sessions HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         chunked(std::string(5000, 'c'), 1000) + get_request("/api/info"),
                     {echoed("POST", "/api/sessions", 5000), echoed("GET", "/api/info")}},
        PipelineCase{"ARefusalWithoutABodyThenAGet",
                     "GET /api/info HTTP/1.1\r\nHost: attacker.example\r\n\r\n" + get_request("/api/identity"),
                     {R"({"error":"Host not allowed"})", echoed("GET", "/api/identity")}},
        PipelineCase{"ManyGets",
                     [] {
                       std::string all;
                       for (int i = 0; i < 50; ++i) all += get_request(fmt::format("/api/{}", i));
                       return all;
                     }(),
                     [] {
                       std::vector<std::string> all;
                       for (int i = 0; i < 50; ++i) all.push_back(echoed("GET", fmt::format("/api/{}", i)));
                       return all;
                     }()},
        // Whatever follows a body of unreadable framing may be that body:
        // nothing after it is answered.
        PipelineCase{"AnUnreadableFramingEndsThem",
                     "POST /api/sessions HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" +
                         get_request("/api/info"),
                     {R"({"error":"Malformed request"})"}, true},
        PipelineCase{"CloseEndsThem", get_request("/api/identity", "Connection: close\r\n") + get_request("/api/info"),
                     {echoed("GET", "/api/identity")}, true},
        PipelineCase{"AnHttp10RequestEndsThem", "GET /api/identity HTTP/1.0\r\nHost: localhost\r\n\r\n" + get_request("/api/info"),
                     {echoed("GET", "/api/identity")}, true}),
    [](const auto& info) { return info.param.name; });

// How a body is framed decides what the route gets, and the path's limit
// holds whatever the framing.
struct FramingCase {
  std::string name;
  std::string request;  // head and body as sent
  std::string status;   // expected status line start
  std::string body;     // expected answer body
  bool routed = true;
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class Framing : public ApiTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, DecidesTheBody) {
  const FramingCase& c = GetParam();
  const auto begun = Clock::now();
  const std::string answer = raw_exchange(port, c.request);
  EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
  EXPECT_EQ(body_of(answer), c.body);
  EXPECT_EQ(routed.load(), c.routed ? 1 : 0);
  EXPECT_LT(Clock::now() - begun, 3s) << "nothing waited for a body that does not come";
}

std::string post(const std::string& path, const std::string& headers, const std::string& body) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n{}\r\n{}", path, headers, body);
}

std::string answered_bytes(const std::string& path, std::size_t bytes) {
  return fmt::format(R"({{"method":"POST","path":"{}","bytes":{}}})", path, bytes);
}

const std::string kUnsupportedCoding =
    R"({"error":"This transfer coding is not supported; send the body chunked or with a Content-Length"})";

INSTANTIATE_TEST_SUITE_P(
    Bodies, Framing,
    ::testing::Values(
        FramingCase{"NoLengthIsAnEmptyBody", post("/api/shutdown", "", ""), "HTTP/1.1 200",
                    answered_bytes("/api/shutdown", 0)},
        FramingCase{"LengthZero", post("/api/shutdown", "Content-Length: 0\r\n", ""), "HTTP/1.1 200",
                    answered_bytes("/api/shutdown", 0)},
        FramingCase{"ChunkedIsDecoded",
                    post("/api/sessions", "Transfer-Encoding: chunked\r\n", chunked(std::string(50'000, 'c'), 4096)),
                    "HTTP/1.1 200", answered_bytes("/api/sessions", 50'000)},
        FramingCase{"ChunkedUpToTheLimit",
                    post("/api/sessions", "Transfer-Encoding: chunked\r\n", chunked(std::string(64'000, 'c'), 10'000)),
                    "HTTP/1.1 200", answered_bytes("/api/sessions", 64'000)},
        FramingCase{"ChunkedPastTheLimit",
                    post("/api/sessions", "Transfer-Encoding: chunked\r\n", chunked(std::string(64'001, 'c'), 10'000)),
                    "HTTP/1.1 400", kTooLarge, false},
        FramingCase{"OneChunkPastTheLimit",
                    post("/api/sessions", "Transfer-Encoding: chunked\r\n", "1000000\r\n"), "HTTP/1.1 400", kTooLarge,
                    false},
        FramingCase{"ContinueWithinTheLimitIsLikeAnyOther",
                    post("/api/sessions", "Expect: 100-continue\r\nContent-Length: 2\r\n", "{}"),
                    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200", answered_bytes("/api/sessions", 2)},
        FramingCase{"ContinueOverTheLimitIsRefusedAtOnce",
                    post("/api/sessions", "Expect: 100-continue\r\nContent-Length: 64001\r\n", ""), "HTTP/1.1 400",
                    kTooLarge, false},
        // The path decides, whatever the method: a GET of the upload path
        // has the upload's limit too.
        FramingCase{"AGetOfTheUploadPathHasTheUploadLimit",
                    fmt::format("GET /api/library/upload HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                "Content-Length: 100000\r\n\r\n{}",
                                std::string(100'000, 'u')),
                    "HTTP/1.1 200", R"({"method":"GET","path":"/api/library/upload","bytes":100000})"},
        FramingCase{"CoverOverItsLimit", post("/api/sessions/0123456789abcdef0123456789abcdef/cover",
                                              "Content-Length: 32000001\r\n", ""),
                    "HTTP/1.1 400", kTooLarge, false},
        FramingCase{"MalformedLength", post("/api/sessions", "Content-Length: 12abc\r\n", "{}"), "HTTP/1.1 400",
                    R"({"error":"Malformed request"})", false},
        // A body whose framing is not chunked last has no length anyone
        // can agree on; a coding the server does not decode is refused
        // rather than handed on undecoded.
        FramingCase{"ChunkedNotLast",
                    post("/api/sessions", "Transfer-Encoding: chunked, gzip\r\n", chunked("{}", 2)),
                    "HTTP/1.1 400", R"({"error":"Malformed request"})", false},
        FramingCase{"ACodingWithoutChunked", post("/api/sessions", "Transfer-Encoding: gzip\r\n", "{}"),
                    "HTTP/1.1 400", R"({"error":"Malformed request"})", false},
        FramingCase{"ChunkedTwice",
                    post("/api/sessions", "Transfer-Encoding: chunked, chunked\r\n", chunked("{}", 2)),
                    "HTTP/1.1 400", R"({"error":"Malformed request"})", false},
        FramingCase{"UnknownCodingBeforeChunked",
                    post("/api/sessions", "Transfer-Encoding: gzip, chunked\r\n", chunked("{}", 2)),
                    "HTTP/1.1 501", kUnsupportedCoding, false},
        FramingCase{"UnknownCodingInAnEarlierHeader",
                    post("/api/sessions", "Transfer-Encoding: x-private\r\nTransfer-Encoding: chunked\r\n",
                         chunked("{}", 2)),
                    "HTTP/1.1 501", kUnsupportedCoding, false},
        FramingCase{"ChunkedInAnyCaseAndWithEmptyElements",
                    post("/api/sessions", "Transfer-Encoding: , Chunked ,\r\n", chunked("{}", 2)), "HTTP/1.1 200",
                    answered_bytes("/api/sessions", 2)}),
    [](const auto& info) { return info.param.name; });

TEST_F(ApiTest, ContinueIsAnsweredBeforeTheBodyIsSent) {
  Wire wire(port);
  ASSERT_TRUE(wire.send("POST /api/sessions HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(wire.read_until("\r\n\r\n", 3s), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(wire.send("hello"));
  const std::string answer = wire.response();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(body_of(answer), answered_bytes("/api/sessions", 5));
}

// Downloads are files: a single range is answered as a part of it.
struct RangeCase {
  std::string name;
  std::string range;    // the Range header, "" for none
  std::string status;   // expected status line start
  std::string content_range;  // expected Content-Range, "" for none
  std::size_t first = 0, length = 0;  // the part of the file in the body
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class Ranges : public ApiTest, public ::testing::WithParamInterface<RangeCase> {
 protected:
  void SetUp() override {
    file = std::filesystem::temp_directory_path() / ("ranges-" + random_hex32());
    bytes.resize(100'000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + i / 256);
    std::ofstream(file, std::ios::binary) << bytes;
    route = [this](const Request&) { return Result<Reply>(Reply::file_reply(file, "audio/mpeg", false)); };
    ApiTest::SetUp();
  }
  void TearDown() override {
    ApiTest::TearDown();
    std::filesystem::remove(file);
  }
  std::filesystem::path file;
  std::string bytes;
};

TEST_P(Ranges, AnswerThePartAsked) {
  const RangeCase& c = GetParam();
  Wire wire(port);
  const std::string range = c.range.empty() ? "" : "Range: " + c.range + "\r\n";
  // Two requests on one connection: the framing of the first must be exact.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(wire.send("GET /api/sessions/x/mp3 HTTP/1.1\r\nHost: localhost\r\n" + range + "\r\n"));
    const std::string answer = wire.response();
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << head_of(answer);
    const std::string head = head_of(answer);
    if (c.content_range.empty()) {
      EXPECT_EQ(head.find("Content-Range"), std::string::npos) << head;
    } else {
      EXPECT_NE((head + "\r\n").find("\r\nContent-Range: " + c.content_range + "\r\n"), std::string::npos) << head;
    }
    EXPECT_NE((head + "\r\n").find(fmt::format("\r\nContent-Length: {}\r\n", c.length)), std::string::npos) << head;
    EXPECT_TRUE(body_of(answer) == bytes.substr(c.first, c.length)) << "the body is the part asked for";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Download, Ranges,
    ::testing::Values(RangeCase{"NoRange", "", "HTTP/1.1 200", "", 0, 100'000},
                      RangeCase{"FirstBytes", "bytes=0-9", "HTTP/1.1 206", "bytes 0-9/100000", 0, 10},
                      RangeCase{"Middle", "bytes=1000-1999", "HTTP/1.1 206", "bytes 1000-1999/100000", 1000, 1000},
                      RangeCase{"OpenEnded", "bytes=99990-", "HTTP/1.1 206", "bytes 99990-99999/100000", 99'990, 10},
                      RangeCase{"LastBytes", "bytes=-500", "HTTP/1.1 206", "bytes 99500-99999/100000", 99'500, 500},
                      RangeCase{"PastTheEndIsCut", "bytes=99000-200000", "HTTP/1.1 206", "bytes 99000-99999/100000",
                                99'000, 1000},
                      RangeCase{"StartPastTheEnd", "bytes=100000-", "HTTP/1.1 416", "bytes */100000", 0, 0},
                      RangeCase{"EmptySuffix", "bytes=-0", "HTTP/1.1 416", "bytes */100000", 0, 0},
                      RangeCase{"SeveralRangesGetTheWholeFile", "bytes=0-1,5-6", "HTTP/1.1 200", "", 0, 100'000},
                      RangeCase{"BackwardsGetsTheWholeFile", "bytes=500-100", "HTTP/1.1 200", "", 0, 100'000},
                      RangeCase{"OtherUnitGetsTheWholeFile", "items=0-5", "HTTP/1.1 200", "", 0, 100'000}),
    [](const auto& info) { return info.param.name; });

// The real service at a low open-file limit, with more idle keep-alive
// connections than its table holds: it closes the longest idle of them to
// answer a new client at once, instead of keeping the client waiting in the
// kernel's queue until idle connections time out.
class FullTable : public test_service::Serve {};

TEST_F(FullTable, ANewClientIsAnsweredWhileIdleConnectionsFillTheTable) {
  auto service = serve("full");
  const int port = service->announced_port();
  ASSERT_NE(port, 0) << service->output();
  // Asked again at every connection, so it may be lowered now: 256
  // descriptors leave room for 64 connections.
  const rlimit files{256, 256};
  ASSERT_EQ(::prlimit(service->pid(), RLIMIT_NOFILE, &files, nullptr), 0);

  const std::string identity = "GET /api/identity HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<Wire>> flood;
  for (int i = 0; i < 200; ++i) {
    flood.push_back(std::make_unique<Wire>(port));
    ASSERT_TRUE(flood.back()->connected());
    ASSERT_TRUE(flood.back()->send(identity));
  }
  // The time-out of an idle connection is seconds: a client that waits for
  // one takes seconds more than one answered at once.
  const auto flooded = Clock::now();
  auto left = [&] {
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(flooded + 3s - Clock::now()));
  };
  std::size_t answered = 0;
  for (auto& wire : flood) answered += wire->response(left()).rfind("HTTP/1.1 200", 0) == 0;
  EXPECT_EQ(answered, flood.size()) << "every client of the flood, within 3 s";
  const auto asked = Clock::now();
  const std::string info = raw_exchange(port, "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_LT(Clock::now() - asked, 3s);
  EXPECT_EQ(info.rfind("HTTP/1.1 200", 0), 0u) << info;
  // Those closed to make room had had their answers, the longest idle
  // first; the table never holds more than it may. (An idle time-out would
  // close them all, but only seconds later.)
  auto still_open = [&] {
    std::size_t open = 0;
    for (auto& wire : flood) open += !wire->answered();
    return open;
  };
  EXPECT_TRUE(test_support::eventually([&] { return still_open() <= 64; }, 3s)) << still_open();
  EXPECT_TRUE(flood.front()->closed());
  EXPECT_FALSE(flood.back()->closed());
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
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
