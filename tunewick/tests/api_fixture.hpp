// The HTTP front end on a real loopback socket with a scripted router, for
// the tests of the front end and of the modules it is made of: a server on a
// port of its own for each test, and a raw connection for requests and
// paces that no client library sends.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <httplib.h>
#include "shared/json.hpp"
#include "tunewick/daemon/api.hpp"

namespace tunewick::daemon::api::test_api {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A raw connection, for requests and paces that no client library sends.
class Wire {
 public:
  explicit Wire(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  Wire(const Wire&) = delete;
  ~Wire() { ::close(fd_); }

  bool connected() const { return connected_; }
  // False once the server has closed its side.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What arrives until `marker` has come, the server closes or `limit` passes.
  std::string read_until(std::string_view marker, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (got_.find(marker) == std::string::npos && !closed_ && Clock::now() < end) read_some(end);
    const auto at = got_.find(marker);
    const std::size_t taken = at == std::string::npos ? got_.size() : at + marker.size();
    std::string out = got_.substr(0, taken);
    got_.erase(0, taken);
    return out;
  }
  // One whole response: its head and the body its Content-Length announces.
  std::string response(std::chrono::milliseconds limit = 10s) {
    std::string head = read_until("\r\n\r\n", limit);
    const auto at = head.find("Content-Length: ");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    const auto end = Clock::now() + limit;
    while (got_.size() < length && !closed_ && Clock::now() < end) read_some(end);
    std::string body = got_.substr(0, length);
    got_.erase(0, body.size());
    return head + body;
  }
  // Whether the server closes the connection within `limit`; what it sent
  // before goes to `sent`.
  bool closed_within(std::chrono::milliseconds limit, std::string* sent = nullptr) {
    const auto end = Clock::now() + limit;
    while (!closed_ && Clock::now() < end) read_some(end);
    if (sent) *sent = got_;
    return closed_;
  }
  bool closed() const { return closed_; }
  // Whether the server has sent something (or closed) already, without waiting.
  bool answered() {
    read_some(Clock::now());
    return !got_.empty() || closed_;
  }

 private:
  void read_some(Clock::time_point end) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long>(0, wait.count()))) <= 0) return;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      return;
    }
    got_.append(buffer, static_cast<std::size_t>(n));
  }

  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

// The body of an answer, after an interim "100 Continue" if one came first.
inline std::string body_of(std::string answer) {
  const std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  if (answer.starts_with(kContinue)) answer.erase(0, kContinue.size());
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// The answer to a body over its path's limit, for paths without words of their own.
inline const std::string kTooLarge = R"({"error":"request too large"})";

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
  // What the scripted router answers without the worker; none by default.
  std::function<std::optional<Result<Reply>>(const Request&)> quick = [](const Request&) {
    return std::optional<Result<Reply>>();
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
    hooks.dispatch_quickly = [this](const Request& r) { return quick(r); };
    hooks.shutting_down = [this] { return shutting_down.load(); };
    hooks.set_shutting_down = [this] { shutting_down = true; };
    hooks.stop_worker = [this] { ++worker_stops; };
    if (!upload_folder.empty()) hooks.upload_folder = [this] { return upload_folder; };
    // The socket listens already: connections made before the server runs
    // wait for it.
    served = std::async(std::launch::async, [l = std::move(*listener), hooks]() mutable { return serve(std::move(l), hooks); });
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

}  // namespace tunewick::daemon::api::test_api
