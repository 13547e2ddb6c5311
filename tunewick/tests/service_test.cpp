// The client's handle on the service against small HTTP servers on loopback:
// addresses, replies turned into values or messages, the proxy left out for
// loopback hosts, probes, uploads, the shutdown request and the port watch,
// the launch-option check, and the readiness wait's answers to each state.
#include "tunewick/service/service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "shared/tests/runtime_support.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/tests/cli_support.hpp"

namespace tunewick::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

using Server = test_cli::HttpServer;

// The shortened waits let polling tests finish in milliseconds, and a test that needs a shorter
// limit sets it on the returned handle before it makes the call. `is_explicit` stays false unless
// a test passes true, and it changes what a probe says about an address held by another program.
// The error text is streamed only when the expectation fails, so a good result is never asked for
// its error.
Service handle(const std::string& address, bool is_explicit = false) {
  auto service = Service::from_host(address, is_explicit);
  EXPECT_TRUE(service) << service.error().chain_text();
  service->waits.shutdown_poll = 20ms;
  service->waits.readiness_tick = 2ms;
  service->waits.lock_retry = 20ms;
  return std::move(*service);
}

// One field serves both outcomes, so a row does not say which it expects: an `expected` that
// starts with a scheme means acceptance, other text means refusal.
struct HostCase {
  std::string name;
  std::string given;
  std::string expected;  // the address, or the start of the error
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }
class FromHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(FromHost, NormalisesOrRefuses) {
  auto service = Service::from_host(GetParam().given, true);
  // Success and refusal are folded into one string so that a single prefix check covers both. A
  // prefix is enough for the errors, whose tails the table does not spell out.
  const std::string got = service ? service->address() : service.error().chain_text();
  EXPECT_TRUE(got.starts_with(GetParam().expected)) << got;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FromHost,
    ::testing::Values(HostCase{"NoSchemeTrailingSlash", "127.0.0.1:23765/", "http://127.0.0.1:23765"},
                      HostCase{"TrailingSlashes", "http://localhost:9000///", "http://localhost:9000"},
                      HostCase{"OtherScheme", "ftp://127.0.0.1:21", "TUNEWICK_HOST must use http or https"},
                      HostCase{"UnclosedBracket", "http://[::1", "Invalid TUNEWICK_HOST: "},
                      // A loopback address without a port names the port a start would use.
                      HostCase{"LocalhostWithoutPort", "http://localhost", "http://localhost:23765"},
                      HostCase{"LoopbackWithoutPort", "127.0.0.1/", "http://127.0.0.1:23765"},
                      HostCase{"Ipv6WithoutPort", "http://[::1]", "http://[::1]:23765"},
                      HostCase{"HttpsKeepsItsPort", "https://localhost", "https://localhost"},
                      HostCase{"RemoteKeepsItsPort", "http://example.com", "http://example.com"}),
    [](const auto& info) { return info.param.name; });

TEST(Replies, BecomeValuesOrTheServicesMessage) {
  Server server([](httplib::Server& s) {
    s.Get("/missing", [](const httplib::Request&, httplib::Response& r) {
      r.status = 404;
      r.set_content(R"({"error":"No song 'x'"})", "application/json");
    });
    s.Get("/broken", [](const httplib::Request&, httplib::Response& r) {
      r.status = 500;
      r.set_content("<html>oops</html>", "text/html");
    });
    // The handler leaves the reply as it is, so the client sees a success status with an empty
    // body.
    s.Get("/empty", [](const httplib::Request&, httplib::Response&) {});
    s.Get("/text", [](const httplib::Request&, httplib::Response& r) { r.set_content("not json", "text/plain"); });
    s.Post("/echo", [](const httplib::Request& q, httplib::Response& r) {
      // Doubled braces are literal ones for fmt. The body goes in unquoted, so a request body of
      // `null` shows up as JSON null and not as a string.
      r.set_content(fmt::format(R"({{"body":{},"type":"{}"}})", q.body, q.get_header_value("Content-Type")),
                    "application/json");
    });
  });
  Service service = handle(server.address());
  EXPECT_EQ(service.call("GET", "/missing").error().chain_text(), "No song 'x'");
  // The path is registered for GET only, so the 404 comes from the HTTP library and carries no
  // JSON error. The message then falls back to the status, method and path, just as for the HTML
  // body of the 500 below.
  EXPECT_EQ(service.call("POST", "/broken").error().chain_text(), "The service answered 404 to POST /broken");
  EXPECT_EQ(service.call("GET", "/broken").error().chain_text(), "The service answered 500 to GET /broken");
  // An empty success body counts as JSON null, while a body that is there but does not parse, as
  // the next check shows, is an error.
  EXPECT_EQ(service.call("GET", "/empty").value(), json::Value());
  EXPECT_TRUE(service.call("GET", "/text").error().chain_text().starts_with("The service returned invalid JSON: "));
  EXPECT_EQ(service.call("POST", "/echo").value().dump(),
            R"({"body":null,"type":"application/json; charset=utf-8"})")
      << "a POST without a body sends JSON null";
  // An explicit empty object is sent as `{}` and is not mistaken for a missing body, which would
  // be sent as `null`.
  EXPECT_EQ(service.call("POST", "/echo", json::Value::object()).value()["body"].dump(), "{}");
}

// A plain socket server: every connection's request is kept as it came and
// gets one fixed answer. As a proxy it shows which requests went through it.
class Proxy {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one and `getsockname` reads it
  // back. The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns: the connection waits in the backlog until it is accepted.
  explicit Proxy(std::string body = R"({"via":"proxy"})") : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t size = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    // Connections are served one after another on this thread, and a second client waits until the
    // first has its answer.
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        // A failed accept is the way out of the endless loop; the destructor brings it about by
        // shutting the listening socket down.
        if (client < 0) return;
        ++connections;
        std::string request;
        char buffer[4096];
        // A request may arrive in several pieces, with the body after the headers. Reading goes on
        // until both are there, as an answer sent too early would leave `last_request` without the
        // body.
        for (;;) {
          const std::size_t head = request.find("\r\n\r\n");
          if (head != std::string::npos) {
            const std::size_t length_at = request.find("Content-Length: ");
            // The header name with its colon and space is 16 characters, and `stoul` stops at the
            // carriage return after the digits. A match beyond the headers, or none at all
            // (`npos`), fails the comparison and counts as length 0.
            const std::size_t length = length_at < head ? std::stoul(request.substr(length_at + 16)) : 0;
            // The 4 is the blank line `\r\n\r\n`. For the upload test's 8-byte body the request is
            // complete once it holds `head + 12` bytes.
            if (request.size() >= head + 4 + length) break;
          }
          const ssize_t n = ::read(client, buffer, sizeof buffer);
          // A client that closes early or a read error ends the reading; what came so far is still
          // kept and answered.
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        {
          // The request is stored before the answer is written, so a test whose call has returned
          // can read that same request from `last_request`.
          std::lock_guard lock(mutex_);
          last_ = request;
        }
        // `Connection: close` matches the single request read per connection. It keeps the client
        // from reusing the socket, and so `connections` also counts requests.
        const std::string answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                               body_.size(), body_);
        (void)::write(client, answer.data(), answer.size());
        ::close(client);
      }
    });
  }
  // The shutdown wakes the thread blocked in `accept`; without it the join would wait forever. The
  // join has to come before the members go, since the thread uses the body, the mutex and the last
  // request.
  ~Proxy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // Hands out a copy made under the lock, as the server thread may replace the text at any moment.
  // It is empty until a first request has been read.
  std::string last_request() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  // Counted on the server thread and read by the test, hence atomic.
  std::atomic<int> connections{0};

 private:
  std::string body_;
  std::mutex mutex_;
  std::string last_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(Proxies, AreLeftOutForLoopbackHostsOnly) {
  Proxy proxy;
  Server server([](httplib::Server& s) {
    s.Get("/api/info", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"via":"direct"})", "application/json");
    });
  }, "0.0.0.0");
  ScopedEnv env;
  const std::string through = fmt::format("http://127.0.0.1:{}", proxy.port());
  // Both spellings of each variable are set, so the result does not depend on which one the client
  // looks at.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.set(name, through);
  }
  // An exclusion list from the surrounding environment could keep the proxy out by itself, and the
  // test would pass for the wrong reason.
  env.set("no_proxy", std::nullopt);
  env.set("NO_PROXY", std::nullopt);
  for (const char* host : {"127.0.0.1", "localhost", "LocalHost", "127.0.0.2"}) {
    Service service = handle(server.address(host));
    EXPECT_EQ(service.call("GET", "/api/info").value().dump(), R"({"via":"direct"})") << host;
  }
  // Zero connections shows that the proxy was not even tried, which the direct answers alone would
  // not prove.
  EXPECT_EQ(proxy.connections, 0);
  // The address is from a range reserved for documentation, so no real host stands behind it. The
  // proxy answers by itself without forwarding, which makes its body proof of the way taken.
  Service remote = handle("http://192.0.2.7:8080");
  EXPECT_EQ(remote.call("GET", "/api/info").value().dump(), R"({"via":"proxy"})");
  EXPECT_EQ(proxy.connections, 1);
}

TEST(Probes, TellNothingThereFromSomethingElse) {
  const int port = test_support::free_port();
  Service nothing = handle(fmt::format("http://127.0.0.1:{}", port), true);
  // A port where nothing listens is an ordinary result for the two probes: they hold a value that
  // is false, not an error. A plain `call` reports the same situation as an error, and
  // `connection_refused` recognises it.
  EXPECT_FALSE(nothing.startup_info().value());
  EXPECT_FALSE(nothing.reachable().value());
  auto refused = nothing.call("GET", "/api/info");
  EXPECT_TRUE(connection_refused(refused.error()));
  EXPECT_EQ(refused.error().message(), fmt::format("could not reach the Tunewick service at http://127.0.0.1:{}", port));

  Server other([](httplib::Server& s) {
    s.Get(".*", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
  });
  // The long advice needs `is_explicit` to be true; the same reply on a handle made with false
  // gives only the status message.
  EXPECT_EQ(handle(other.address(), true).startup_info().error().chain_text(),
            fmt::format("{} is answered by another program, not by a Tunewick service. Choose a free port with "
                        "--port or TUNEWICK_HOST, or leave both unset and one is found.",
                        other.address()));
  EXPECT_EQ(handle(other.address(), false).startup_info().error().chain_text(),
            "The service answered 404 to GET /api/info")
      << "an address the user did not choose gets no such claim";
  // A 404 is an answer, so something listens there and the error must not count as a refused
  // connection.
  EXPECT_FALSE(connection_refused(handle(other.address()).call("GET", "/x").error()));
}

TEST(Upload, NamesTheFilePercentEncoded) {
  // Here the class stands in for the service itself, because its raw record allows the exact
  // header bytes and the end of the body to be checked.
  Proxy server(R"({"id":"0123"})");
  TempDir dir;
  write_file(dir / "Mon café.wav", "RIFF....");
  Service service = handle(fmt::format("http://127.0.0.1:{}", server.port()));
  EXPECT_EQ(service.upload(dir / "Mon café.wav").value().dump(), R"({"id":"0123"})");
  const std::string request = server.last_request();
  EXPECT_TRUE(request.starts_with("POST /api/library/upload HTTP/1.1\r\n")) << request;
  // The space becomes `%20`, the é its two UTF-8 bytes `%C3%A9`, and the dot is encoded too, as
  // `%2E`.
  EXPECT_NE(request.find("\r\nX-Filename: Mon%20caf%C3%A9%2Ewav\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nContent-Type: application/octet-stream\r\n"), std::string::npos) << request;
  EXPECT_TRUE(request.ends_with("\r\n\r\nRIFF....")) << request;
  // The server has one fixed answer and cannot produce this text, so the missing file is noticed
  // on the client's side.
  EXPECT_EQ(service.upload(dir / "gone.wav").error().chain_text(), "No file at " + (dir / "gone.wav").string());
}

TEST(WarmupFailure, IsTheLastSuchLineOfTheLog) {
  TempDir dir;
  ScopedEnv env;
  // Points the log lookup at the temporary directory; without it the result would depend on the
  // log of whoever runs the tests.
  env.set("XDG_CONFIG_HOME", dir.path().string());
  EXPECT_FALSE(warmup_failure()) << "no log";
  write_file(dir / "tunewick/service.log",
             "Model warmup failed: first\r\nother\nModel warmup failed: CUDA out of memory\r\nlater line\n");
  // The second of the two failure lines wins, the line after it does not matter, and the carriage
  // return is not part of the reason.
  EXPECT_EQ(warmup_failure(), "CUDA out of memory");
  write_file(dir / "tunewick/service.log", "all fine\nModel warmup failed:\n");
  EXPECT_EQ(warmup_failure(), std::nullopt) << "the prefix holds its space";
  write_file(dir / "tunewick/service.log", "Model warmup failed: \n");
  // A prefix with nothing after it gives an empty reason, which is different from the `nullopt` of
  // a log without such a line.
  EXPECT_EQ(warmup_failure(), "");
  // The worker's own log line, in the same file as the service's lines.
  write_file(dir / "tunewick/service.log",
             "12:08:06.035 | ERROR   | engine | Model warmup failed: No model found in /m/lm\ntunewick service at x\n");
  // The prefix need not start the line: the time, level and name before it are dropped and the
  // text after it is the reason.
  EXPECT_EQ(warmup_failure(), "No model found in /m/lm");
}

TEST(Shutdown, WaitsUntilThePortRefuses) {
  // Set on the server's thread and polled by the closer, hence atomic.
  std::atomic<bool> acknowledged = false;
  Server server([&](httplib::Server& s) {
    s.Post("/api/shutdown", [&](const httplib::Request&, httplib::Response& r) {
      r.status = 202;
      r.set_content(R"({"shutting_down":true})", "application/json");
      acknowledged = true;
    });
  });
  // Like the service, it answers at once and closes its port later.
  std::atomic<std::chrono::steady_clock::time_point> closing{std::chrono::steady_clock::time_point::max()};
  std::thread closer([&] {
    test_support::eventually([&] { return acknowledged.load(); });
    std::this_thread::sleep_for(300ms);
    // Taken before the stop, so a wait that ends after the port has closed cannot have an earlier
    // time. Until then `closing` holds the largest time point, and a wait that returned too soon
    // fails the comparison below.
    closing = std::chrono::steady_clock::now();
    server.stop();
  });

  Service service = handle(server.address());
  EXPECT_FALSE(service.shutdown_complete().value());
  ASSERT_TRUE(service.request_shutdown().value());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(service.wait_until_gone("too slow")) << "the port closed";
  const auto gone = std::chrono::steady_clock::now();
  // Told by the order, not by a length: a busy machine may take the closer's
  // pause to come back from the request.
  EXPECT_GE(gone, closing.load()) << "returned while the port still answered";
  EXPECT_LT(gone - start, 3s);
  closer.join();
  // With nobody there to ask, the request yields false and no error, so a caller can tell "already
  // gone" from a refusal.
  EXPECT_FALSE(service.request_shutdown().value()) << "nothing listens any more";
}

TEST(Shutdown, RefusalsAndAPortThatStaysOpen) {
  Server unsure([](httplib::Server& s) {
    s.Post("/api/shutdown", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"shutting_down":false})", "application/json");
    });
  });
  // A success status is not enough: the reply has to say `"shutting_down":true`.
  EXPECT_EQ(handle(unsure.address()).request_shutdown().error().chain_text(), "The service did not acknowledge shutdown");

  Server stubborn([](httplib::Server& s) {
    s.Post("/api/shutdown", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"shutting_down":true})", "application/json");
    });
    s.Get("/api/info", [](const httplib::Request&, httplib::Response& r) { r.set_content("{}", "application/json"); });
  });
  for (const std::string& address : {stubborn.address(), stubborn.address("localhost")}) {
    Service service = handle(address);
    // The port never closes here, so the whole limit is waited out for both spellings of the
    // address. The error is then exactly the text the caller handed in.
    service.waits.shutdown = 300ms;
    ASSERT_TRUE(service.request_shutdown().value());
    EXPECT_EQ(service.wait_until_gone("still there").error().chain_text(), "still there") << address;
  }
}

TEST(LaunchOptionCheck, ComparesPathsAndInterpretersByWhatTheyName) {
  TempDir dir;
  write_file(dir / "env/bin/python", "", true);
  fs::create_directories(dir / "songs");
  fs::create_directory_symlink(dir / "songs", dir / "linked");
  fs::create_directory_symlink(dir / "env", dir / "env-link");
  // The service reports its values as strings, the booleans included, under the option names with
  // hyphens.
  const std::string config = fmt::format(R"({{"out":"{}","ar-python":"{}","staged":"false","fixed-window":"true"}})",
                                         (dir / "songs").string(), (dir / "env/bin/python").string());
  Server server([&](httplib::Server& s) {
    s.Get("/api/service/config", [&](const httplib::Request&, httplib::Response& r) {
      r.set_content(config, "application/json");
    });
  });
  Service service = handle(server.address());
  auto options = [](std::vector<std::pair<LaunchOption, std::string>> entries) {
    LaunchOptions made;
    for (auto& [option, value] : entries) made.set(option, value);
    return made;
  };
  // Both paths go through symlinks and differ as text from the reported ones; they match because
  // they lead to the same directory and the same interpreter.
  EXPECT_TRUE(service.check_launch_options(options({{LaunchOption::out, (dir / "linked").string()},
                                                    {LaunchOption::ar_python, (dir / "env-link/bin/python").string()},
                                                    {LaunchOption::fixed_window, "true"}})));
  EXPECT_EQ(service.check_launch_options(options({{LaunchOption::staged, "true"}})).error().chain_text(),
            "The running service does not confirm --staged true; use `tunewick service stop`, then start with the "
            "requested options");
  // The reported configuration has no `model` at all. A missing entry is treated like a different
  // one, as the service cannot be said to run with that value.
  EXPECT_EQ(service.check_launch_options(options({{LaunchOption::model, "yue2"}})).error().chain_text(),
            "The running service does not confirm --model yue2; use `tunewick service stop`, then start with the "
            "requested options");

  Service nothing = handle(fmt::format("http://127.0.0.1:{}", test_support::free_port()));
  // Nothing listens on this port, so success with empty options shows that no request was needed.
  EXPECT_TRUE(nothing.check_launch_options(LaunchOptions())) << "nothing asked, nothing sent";
  EXPECT_TRUE(nothing.check_launch_options(options({{LaunchOption::staged, "true"}}))
                  .error()
                  .chain_text()
                  .starts_with("Cannot verify the running service configuration; use `tunewick service stop`, then "
                               "start it again: could not reach"));
}

// A running service whose readiness follows a script, one state per probe
// of /api/info, the last one repeated.
class Scripted {
 public:
  // The list must not be empty, because the handler takes `size() - 1` of it. Only probes of
  // `/api/info` move the script on; a wake or a shutdown request leaves the state as it is.
  explicit Scripted(std::vector<std::string> states) : states_(std::move(states)) {
    server_ = std::make_unique<Server>([this](httplib::Server& s) {
      s.Get("/api/info", [this](const httplib::Request&, httplib::Response& r) {
        std::lock_guard lock(mutex_);
        // With two states the probes take index 0, then 1, and from the third on `min(2, 1)` stays
        // at 1.
        const std::string& state = states_[std::min(probes_++, states_.size() - 1)];
        r.set_content(fmt::format(R"({{"readiness":"{}"}})", state), "application/json");
      });
      s.Get("/api/startup", [](const httplib::Request&, httplib::Response& r) { r.set_content("{}", "application/json"); });
      // Acknowledged, yet the service goes on answering.
      s.Post("/api/shutdown", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(R"({"shutting_down":true})", "application/json");
      });
      s.Post("/api/model/wake", [this](const httplib::Request& q, httplib::Response& r) {
        std::lock_guard lock(mutex_);
        wakes_.push_back(q.body);
        r.set_content(R"({"accepted":true})", "application/json");
      });
    });
  }
  std::string address() const { return server_->address(); }
  std::vector<std::string> wakes() {
    std::lock_guard lock(mutex_);
    return wakes_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> states_;
  std::size_t probes_ = 0;
  std::vector<std::string> wakes_;
  // Declared last and so destroyed first, while the mutex and the lists its handlers use still
  // exist.
  std::unique_ptr<Server> server_;
};

struct WaitCase {
  std::string name;
  std::vector<std::string> states;
  bool benchmark;
  std::string outcome;  // "ok" or the error
  std::size_t wakes = 0;
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }
class ReadinessWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(ReadinessWait, EndsOnTheStateItWaitsFor) {
  const WaitCase& c = GetParam();
  TempDir dir;
  ScopedEnv env;
  // An empty directory keeps a log of the user's own out of the error texts.
  env.set("XDG_CONFIG_HOME", dir.path().string());
  Scripted service(c.states);
  Service client = handle(service.address());
  auto waited = client.wait_for_service(true, LaunchOptions(), c.benchmark);
  EXPECT_EQ(waited ? "ok" : waited.error().chain_text(), c.outcome);
  const std::vector<std::string> wakes = service.wakes();
  EXPECT_EQ(wakes.size(), c.wakes);
  // The wake carries an explicit empty object; a POST without a body would have sent `null`.
  for (const std::string& body : wakes) EXPECT_EQ(body, "{}");
}

// The benchmark flag turns two outcomes round: cold and profiling then end the wait at once, and
// cold sends no wake. In the cold row three cold answers lead to two wakes, so the number of wakes
// is not simply the number of cold probes. A state the client does not know, even an empty one,
// means waiting on.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadinessWait,
    ::testing::Values(
        WaitCase{"Ready", {"ready"}, false, "ok"},
        WaitCase{"WarmingThenReady", {"warming", "warming", "ready"}, false, "ok"},
        WaitCase{"ColdIsWokenEveryCycle", {"cold", "cold", "cold", "warming", "ready"}, false, "ok", 2},
        WaitCase{"ColdIsEnoughForABenchmark", {"cold"}, true, "ok"},
        WaitCase{"ProfilingRefusesAnOrdinaryWait", {"profiling"}, false, "A performance profile is running"},
        WaitCase{"ProfilingIsEnoughForABenchmark", {"profiling"}, true, "ok"},
        WaitCase{"UnknownStatesWaitOn", {"starting", "", "ready"}, false, "ok"}),
    [](const auto& info) { return info.param.name; });

// These plain tests can share the name with the parameterised fixture, because GoogleTest
// registers the instantiated suite as `Table/ReadinessWait`.
TEST(ReadinessWait, AFailureNamesTheLogsReason) {
  TempDir dir;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", dir.path().string());
  Scripted service({"warming", "warming", "failed"});
  Service client = handle(service.address());
  const std::string log = (dir / "tunewick/service.log").string();
  EXPECT_EQ(client.wait_for_service(true, LaunchOptions(), false).error().chain_text(),
            "The service could not load its models; see " + log);
  write_file(log, "Model warmup failed: out of memory\n");
  // A new script is needed, since the first one is used up and would answer `failed` from the
  // first probe on. A service found failed at the start is asked to stop instead, which leads to
  // other messages.
  Scripted again({"warming", "warming", "failed"});
  Service second = handle(again.address());
  EXPECT_EQ(second.wait_for_service(true, LaunchOptions(), false).error().chain_text(),
            "The service could not load its models: out of memory\nDetails: " + log);
}

TEST(ReadinessWait, GivesUpAtItsLimit) {
  TempDir dir;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", dir.path().string());
  Scripted service({"warming"});
  Service client = handle(service.address());
  // The lone state repeats without end, so only this limit ends the wait. With a tick of 2 ms
  // there is time for several probes before it.
  client.waits.ready = 50ms;
  EXPECT_EQ(client.wait_for_service(true, LaunchOptions(), false).error().chain_text(),
            "The service did not become ready within 0.05 seconds; see " + (dir / "tunewick/service.log").string());
}

TEST(ReadinessWait, AFailedServiceThatDoesNotStopNamesTheShutdownWait) {
  TempDir dir;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", dir.path().string());
  Scripted service({"failed"});
  Service client = handle(service.address());
  // The client asks the failed service to stop, and the script acknowledges but goes on answering,
  // so this limit runs out. It appears in the message as 0.3 seconds.
  client.waits.shutdown = 300ms;
  EXPECT_EQ(client.wait_for_service(true, LaunchOptions(), false).error().chain_text(),
            fmt::format("The failed service at {} did not stop within 0.3 seconds; use `tunewick service stop`",
                        service.address()));
}

struct WaitTextCase {
  std::string name;
  Milliseconds wait;
  std::string text;
};
void PrintTo(const WaitTextCase& c, std::ostream* os) { *os << c.name; }
class WaitText : public ::testing::TestWithParam<WaitTextCase> {};

TEST_P(WaitText, NamesTheWaitAsItIs) { EXPECT_EQ(wait_text(GetParam().wait), GetParam().text); }

// Only whole minutes are named in minutes, and there is no larger unit: an hour is 60 minutes,
// while 90 s stays in seconds. Exactly one takes the singular, and parts of a second are written
// as decimals without trailing zeros.
INSTANTIATE_TEST_SUITE_P(
    Table, WaitText,
    ::testing::Values(WaitTextCase{"AnHour", std::chrono::minutes(60), "60 minutes"},
                      WaitTextCase{"OneMinute", std::chrono::minutes(1), "1 minute"},
                      WaitTextCase{"MinutesAndSeconds", 90s, "90 seconds"},
                      WaitTextCase{"Seconds", 45s, "45 seconds"},
                      WaitTextCase{"OneSecond", 1s, "1 second"},
                      WaitTextCase{"PartOfASecond", 50ms, "0.05 seconds"},
                      WaitTextCase{"SecondsAndAPart", 1500ms, "1.5 seconds"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tunewick::service
