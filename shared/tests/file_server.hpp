// A misbehaving file host on 127.0.0.1, for download tests.
//
// It answers GET <anything>/resolve/main/<path> with the content put under
// <path> (percent-decoded), honouring "Range: bytes=N-" with 206 unless told
// otherwise. Each file can be given a script: one step per request, after
// which it serves normally. A step can cut the body short (with or without a
// declared length), stall (hold the
// connection open without sending) until released, ignore the range and
// answer 200, answer with a bare status, send nothing at all (not even the
// head) until released, trickle the body a byte at a time, or redirect. A
// target outside "/resolve/main/" is its own path (a listing's, say). Every request's path and Range
// header are recorded. Written on plain sockets so that every byte on the
// wire is the test's choice.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tunewick::testing {

class FileServer {
 public:
  struct Step {
    enum Kind { serve, cut, end_early, stall, ignore_range, status, silent, trickle, redirect } kind = serve;
    std::size_t after = 0;  // cut, end_early, stall: body bytes sent first
    int code = 0;           // status
    std::chrono::milliseconds pause{0};  // trickle: before each byte
    std::string location = {};           // redirect
  };
  static Step normal() { return {}; }
  static Step cut(std::size_t after) { return {Step::cut, after, 0}; }
  // Sends no length, so the early end looks like the body's own end.
  static Step end_early(std::size_t after) { return {Step::end_early, after, 0}; }
  static Step stall(std::size_t after) { return {Step::stall, after, 0}; }
  static Step ignore_range() { return {Step::ignore_range, 0, 0}; }
  static Step status(int code) { return {Step::status, 0, code}; }
  // Reads the request and sends nothing until released.
  static Step silent() { return {Step::silent, 0, 0}; }
  // The head at once, then the body a byte per `pause` until it ends or the
  // server is released.
  static Step trickle(std::chrono::milliseconds pause) { return {Step::trickle, 0, 0, pause}; }
  // 302 to `location`.
  static Step redirect(std::string location) { return {Step::redirect, 0, 0, {}, std::move(location)}; }

  struct Seen {
    std::string path;
    std::string range;
  };

  FileServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~FileServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      released_ = true;
    }
    changed_.notify_all();
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void put(const std::string& path, std::string content, std::vector<Step> script = {}) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(content);
    scripts_[path] = std::deque<Step>(script.begin(), script.end());
  }

  // Lets stalled connections end (they close without sending more).
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Waits up to `limit` until `count` requests have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return seen_.size() >= count; });
  }

 private:
  void accept_loop() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] {
        handle(fd);
        ::close(fd);
      });
    }
  }

  static std::string header(const std::string& head, const std::string& name) {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
      at += 2;
      std::size_t colon = head.find(':', at);
      std::size_t end = head.find("\r\n", at);
      if (colon == std::string::npos || end == std::string::npos || colon > end) break;
      std::string key = head.substr(at, colon - at);
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == name) {
        std::size_t value = head.find_first_not_of(' ', colon + 1);
        return head.substr(value, end - value);
      }
    }
    return {};
  }

  static std::string decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(text[i]);
      }
    }
    return out;
  }

  static void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  void handle(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5'000) <= 0) return;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t start = head.find(' ') + 1;
    std::string target = head.substr(start, head.find(' ', start) - start);
    std::string range = header(head, "range");
    const std::string marker = "/resolve/main/";
    std::size_t at = target.find(marker);
    std::string path = at == std::string::npos ? target : decode(target.substr(at + marker.size()));

    std::optional<std::string> content;
    Step step;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({path, range});
      if (auto found = files_.find(path); found != files_.end()) content = found->second;
      auto& script = scripts_[path];
      if (!script.empty()) {
        step = script.front();
        script.pop_front();
      }
    }
    changed_.notify_all();

    if (step.kind == Step::silent) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return released_; });
      return;
    }
    if (step.kind == Step::redirect) {
      send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + step.location +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (!content || step.kind == Step::status) {
      int code = content ? step.code : 404;
      send_all(fd, "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    std::size_t from = 0;
    if (range.rfind("bytes=", 0) == 0 && step.kind != Step::ignore_range) from = std::stoull(range.substr(6));
    if (from > content->size()) from = content->size();
    std::string body = content->substr(from);
    std::string answer = from > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    if (from > 0) {
      answer += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(content->size() - 1) + "/" +
                std::to_string(content->size()) + "\r\n";
    }
    if (step.kind != Step::end_early) answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    answer += "Connection: close\r\n\r\n";
    if (step.kind == Step::cut || step.kind == Step::end_early || step.kind == Step::stall) {
      send_all(fd, answer + body.substr(0, step.after));
      if (step.kind == Step::stall) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return released_; });
      }
      return;
    }
    if (step.kind == Step::trickle) {
      send_all(fd, answer);
      for (char byte : body) {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, step.pause, [&] { return released_; })) return;
        lock.unlock();
        send_all(fd, std::string(1, byte));
      }
      return;
    }
    send_all(fd, answer + body);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor thread only, until it is joined
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool released_ = false;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::deque<Step>> scripts_;
  std::vector<Seen> seen_;
};

}  // namespace tunewick::testing
