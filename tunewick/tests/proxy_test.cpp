// `tunewick serve --upstream-port`: the real program in front of a small
// upstream server on loopback that records what reaches it.
#include <signal.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "shared/tests/http_thread.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/daemon/web_files.hpp"
#include "tunewick/tests/service_fixture.hpp"

namespace tunewick {
namespace {

using namespace test_service;
using test_support::raw_exchange;

// What reached the upstream server.
struct Seen {
  // The target is the request line's path with its query, undecoded. A header that was not sent is
  // recorded as an empty string.
  std::string method, target, body, content_type, custom;
};

// A stand-alone server that notes each GET or POST and answers from a fixed set of replies. The
// constructor returns with the port already bound, so port() can be given to the proxy at once.
class Upstream {
 public:
  Upstream() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's own threads while the test thread reads the list, so both
        // sides take the lock. The braces release it before the answer is put together.
        std::lock_guard lock(mutex_);
        seen_.push_back({req.method, req.target, req.body, req.get_header_value("Content-Type"),
                         req.get_header_value("X-Custom")});
      }
      if (req.path == "/api/sessions/0123456789abcdef0123456789abcdef/flac") {
        res.set_header("Content-Disposition", "attachment; filename=\"x.flac\"");
        res.set_content("fLaC", "audio/flac");
      } else if (req.path == "/api/sessions/0123456789abcdef0123456789abcdef/pause") {
        res.status = 409;
        res.set_content(R"({"error":"busy"})", "application/json");
      } else {
        res.set_content(R"({"readiness":"ready"})", "application/json");
      }
    };
    // Only GET and POST are registered. A PUT or DELETE passed on under its own method would find
    // no handler and never be recorded, so the relay test can tell that the proxy turned them into
    // POST.
    server_.Get(".*", record);
    server_.Post(".*", record);
    // Binding comes before the thread starts: the system picks a free port and the number is known
    // here, without waiting for the thread.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tunewick::test_support::listen_in_thread(server_);
  }
  ~Upstream() {
    // The thread ends only when the server stops listening, so joining first would wait for ever.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  // Hands out a copy made under the lock, so the caller can walk through it while requests still
  // arrive.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

class Proxy : public Serve {
 protected:
  void SetUp() override {
    Serve::SetUp();
    port = free_port();
  }
  // Starts the program on the fixture's port with the given upstream port. It returns before the
  // program is listening, so callers first wait for the line that names the address.
  std::unique_ptr<Program> relay(int upstream) {
    return std::make_unique<Program>(root / "work", root / "proxy.log",
                                     std::vector<std::string>{"serve", "--port", std::to_string(port), "--upstream-port",
                                                              std::to_string(upstream)},
                                     env);
  }
  int port = 0;
};

const std::string kSong = "/api/sessions/0123456789abcdef0123456789abcdef";

TEST_F(Proxy, RelaysOnlyTheSongPathsAndKeepsNoUpstreamHeader) {
  Upstream upstream;
  auto proxy = relay(upstream.port());
  ASSERT_TRUE(proxy->wait_for(fmt::format("tunewick proxy at http://127.0.0.1:{}", port))) << proxy->output();
  auto c = client(port);

  auto info = c.Get("/api/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(info->body, R"({"readiness":"ready"})");
  EXPECT_EQ(info->get_header_value("Content-Type"), "application/json");
  // The upstream sends neither this header nor X-Page-Version, so both come from the proxy.
  EXPECT_EQ(info->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(info->get_header_value("X-Page-Version").size(), 16u);

  // Not relayed: answered by the proxy alone, the page from its own files.
  auto page = c.Get("/?session=1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->body, daemon::web_files::static_file("/")->body);
  // None of these paths may reach the upstream, which would have answered 200. The last has the
  // shape of a song path but no valid id.
  for (const char* path : {"/index.html", "/api/settings", "/api/library", "/api/sessions/NOT-AN-ID"}) {
    auto answer = c.Get(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 404) << path;
  }

  httplib::Headers custom{{"X-Custom", "1"}};
  // Sent as text/plain with an extra header, to show that only the body passes: the upstream sees
  // application/json and no X-Custom.
  auto stop = c.Post((kSong + "/stop").c_str(), custom, R"({"why":"enough"})", "text/plain");
  ASSERT_TRUE(stop);
  // PUT and DELETE are accepted from the client but go to the upstream as POST, with path and
  // query unchanged.
  auto put = c.Put((kSong + "/resume?x=1").c_str(), "", "application/json");
  ASSERT_TRUE(put);
  auto removed = c.Delete(kSong.c_str());
  ASSERT_TRUE(removed);

  // An upstream error status comes back as it was; an export loses its
  // download name.
  auto paused = c.Post((kSong + "/pause").c_str(), "", "application/json");
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->status, 409);
  EXPECT_EQ(paused->body, R"({"error":"busy"})");
  auto flac = c.Get((kSong + "/flac").c_str());
  ASSERT_TRUE(flac);
  EXPECT_EQ(flac->body, "fLaC");
  EXPECT_EQ(flac->get_header_value("Content-Type"), "audio/flac");
  EXPECT_FALSE(flac->has_header("Content-Disposition"));

  const std::vector<Seen> seen = upstream.seen();
  // The six are info, stop, resume, delete, pause and flac. The page and the four 404 paths are
  // missing from the list, which proves they were not relayed. Requests went out one after
  // another, so the order is fixed.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/info");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, kSong + "/stop");
  EXPECT_EQ(seen[1].body, R"({"why":"enough"})");
  EXPECT_EQ(seen[1].content_type, "application/json");
  EXPECT_EQ(seen[1].custom, "");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].target, kSong + "/resume?x=1");
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].target, kSong);

  // A relay announces nothing.
  EXPECT_FALSE(fs::exists(root / "config" / "tunewick" / "service.json"));
  ::kill(proxy->pid(), SIGTERM);
  // SIGTERM is the normal way to end the program, so it must exit with 0 and not die from the
  // signal.
  EXPECT_EQ(proxy->wait_exit(), 0) << proxy->output();
}

// The query reaches the service byte for byte: a "+" there is a space to the
// service's form decoding, and "%2B" a plus sign.
TEST_F(Proxy, RequestTargetsReachTheUpstreamAsSent) {
  Upstream upstream;
  auto proxy = relay(upstream.port());
  ASSERT_TRUE(proxy->wait_for(fmt::format("tunewick proxy at http://127.0.0.1:{}", port))) << proxy->output();

  const std::vector<std::string> targets = {
      "/api/sessions?q=rock+pop",
      "/api/sessions?q=c%2B%2B&sort=oldest",
      "/api/sessions?q=a,b;c'd",
      kSong + "/events?since=3&progress=1",
  };
  for (const std::string& target : targets) {
    // The request is written by hand because an HTTP client could encode the target again and hide
    // a change made by the proxy. "Connection: close" makes the server end the exchange after one
    // answer.
    const std::string answer = raw_exchange(
        port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", target));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << target << "\n" << answer;
  }
  const std::vector<Seen> seen = upstream.seen();
  ASSERT_EQ(seen.size(), targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(seen[i].target, targets[i]);
}

TEST_F(Proxy, BodiesOverTwoMillionBytesAreRefusedBeforeTheyAreRead) {
  Upstream upstream;
  auto proxy = relay(upstream.port());
  ASSERT_TRUE(proxy->wait_for(fmt::format("tunewick proxy at http://127.0.0.1:{}", port))) << proxy->output();

  auto c = client(port);
  // The limit itself is still allowed: 2,000,000 bytes pass and 2,000,001 are refused.
  auto exact = c.Post("/api/sessions", std::string(2'000'000, ' '), "application/json");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->status, 200);
  // Only the head is sent: the refusal must come without the body.
  const std::string over = raw_exchange(port, "POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                              "Content-Length: 2000001\r\n\r\n");
  EXPECT_EQ(over.rfind("HTTP/1.1 413", 0), 0u) << over;
  EXPECT_NE(over.find("Request Entity Too Large"), std::string::npos);
  // Only the body of exactly the limit arrived; the refused request never touched the upstream.
  EXPECT_EQ(upstream.seen().size(), 1u);
}

TEST_F(Proxy, NoUpstreamIsA502) {
  // Nothing listens on this port. The proxy must start all the same and report the missing
  // upstream for each request, as JSON.
  auto proxy = relay(free_port());
  ASSERT_TRUE(proxy->wait_for(fmt::format("tunewick proxy at http://127.0.0.1:{}", port))) << proxy->output();
  auto answer = client(port).Get("/api/info");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 502);
  EXPECT_EQ(answer->body, R"({"error":"The upstream service is unreachable"})");
}

}  // namespace
}  // namespace tunewick
