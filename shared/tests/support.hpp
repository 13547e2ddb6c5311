// Small helpers that the tests of every component share.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/json.hpp"

namespace tunewick::test_support {

// A JSON value from text the test wrote; a parse failure fails the test.
inline json::Value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Waits, up to `limit`, for a condition that another thread or process
// makes true, asking again every 5 ms; the last answer.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// The whole file, or "" when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Stops a process and waits until each of its threads has stopped; false
// when they did not within `limit`. The stop takes effect a moment after the
// signal, later on a busy machine, and a thread that runs meanwhile still
// reads what arrives (a worker's requests sent just after the signal).
inline bool stop_process(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  return eventually([&] {
    std::size_t running = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      // The state is the first field after the command's closing parenthesis.
      const std::string stat = slurp(task.path() / "stat");
      const auto end = stat.rfind(')');
      running += end == std::string::npos || stat.compare(end, 3, ") T") != 0;
    }
    return !ec && running == 0;
  }, limit);
}

// The bytes this process read from any file while `work` ran (by the
// kernel's count, so a test tells a whole hash from none without a clock).
inline std::uint64_t bytes_read_by(const std::function<void()>& work) {
  auto read_so_far = [] {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
      if (key == "rchar:") return value;
    }
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return std::uint64_t{0};
  };
  const std::uint64_t before = read_so_far();
  work();
  return read_so_far() - before;
}

// How often `part` occurs in `text`, the occurrences not overlapping.
inline std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The data of every request of `op` in a request record of the scriptable
// model worker (one request line a line), in the order it received them.
inline std::vector<json::Value> recorded_requests(const std::filesystem::path& record, std::string_view op) {
  std::vector<json::Value> found;
  std::istringstream lines(slurp(record));
  for (std::string line; std::getline(lines, line);) {
    json::Value request = js(line);
    if (request["op"] == json::Value(op)) found.push_back(request["data"]);
  }
  return found;
}

// Sends raw request bytes to 127.0.0.1:port and returns everything the
// server answers until it closes (or 10 s pass), so no client library
// re-encodes the request or decodes the answer.
inline std::string raw_exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)::write(fd, request.data(), request.size());
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

}  // namespace tunewick::test_support
