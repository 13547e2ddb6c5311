// The program itself as a user runs it from a shell: `tunewick <command>` as
// a child with its standard output and standard error in files apart, its
// own configuration and data folders, and a service address on a port that
// nothing listens on. The service it may start is the real one, with the
// real model worker on Python and the tiny model processes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "shared/atomic_file.hpp"
#include "shared/json.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/tests/service_fixture.hpp"

namespace tunewick::test_cli {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::slurp;
using Clock = std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::string>>;

// An HTTP server on a free loopback port, in a thread of its own.
class HttpServer {
 public:
  explicit HttpServer(const std::function<void(httplib::Server&)>& routes, const std::string& host = "127.0.0.1") {
    routes(server_);
    // One request a connection, so that stop() does not wait out a kept one.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port(host);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HttpServer() { stop(); }
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string address(const std::string& host = "127.0.0.1") const { return fmt::format("http://{}:{}", host, port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// One started command.
class Command {
 public:
  Command(const fs::path& folder, const std::string& name, std::vector<std::string> args, const Env& env,
          const fs::path& cwd, const fs::path& input = "/dev/null")
      : out_(folder / (name + ".out")), err_(folder / (name + ".err")) {
    std::vector<std::string> environment;
    for (char** at = environ; *at; ++at) {
      const std::string entry = *at;
      bool replaced = false;
      for (const char* drop : {"TUNEWICK_HOST=", "NO_COLOR=", "TERM=", "COLUMNS="}) {
        replaced = replaced || entry.starts_with(drop);
      }
      for (const auto& [key, value] : env) replaced = replaced || entry.starts_with(key + "=");
      if (!replaced) environment.push_back(entry);
    }
    for (const auto& [key, value] : env) {
      if (!value.empty() || key == "NO_COLOR") environment.push_back(key + "=" + value);
    }
    args.insert(args.begin(), TUNEWICK_PROGRAM);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
    ::close(null);
  }
  Command(const Command&) = delete;
  ~Command() {
    if (!code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  void signal(int number) const { ::kill(pid_, number); }

  // The exit code (128 + the signal for a killed one), or none when it is
  // still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = 120s) {
    const auto end = Clock::now() + limit;
    while (!code_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (Clock::now() >= end) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return code_;
  }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> code_;
};

// A fresh configuration and data folder for each test, and a service address
// on a free loopback port.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("cli-" + random_hex32());
    fs::create_directories(root / "work");
    test_service::write_tiny_commands(root / "commands.json");
    port = test_service::free_port();
    address = fmt::format("http://127.0.0.1:{}", port);
    env = test_service::service_env(root);
    env.emplace_back("TUNEWICK_HOST", address);
  }

  void TearDown() override {
    // A service a test left running belongs to no process of the test, and
    // once it ends nobody of the test reaps it: a zombie counts as gone.
    const json::Value record = test_service::parse(slurp(config() / "service.json"));
    if (auto pid = record["pid"].as_i64()) {
      ::kill(static_cast<pid_t>(*pid), SIGTERM);
      test_support::eventually([&] { return !alive(static_cast<pid_t>(*pid)); }, 60s);
    }
    fs::remove_all(root);
  }

  static bool alive(pid_t pid) {
    const std::string stat = slurp(fmt::format("/proc/{}/stat", pid));
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }

  fs::path config() const { return root / "config" / "tunewick"; }
  std::string log() const { return slurp(config() / "service.log"); }

  // The service options that start the tiny models in this test's folders.
  std::vector<std::string> tiny() const {
    return {"--commands", (root / "commands.json").string(), "--out", (root / "library").string(), "--models",
            (root / "models").string()};
  }

  std::unique_ptr<Command> start(const std::string& name, std::vector<std::string> args, Env extra = {}) {
    Env all = env;
    for (auto& [key, value] : extra) {
      std::erase_if(all, [&](const auto& pair) { return pair.first == key; });
      all.emplace_back(key, value);
    }
    return std::make_unique<Command>(root, name, std::move(args), all, root / "work", input);
  }

  struct Ran {
    int code = -1;
    std::string out, err;
  };

  // Runs one command to its end.
  Ran run(const std::string& name, std::vector<std::string> args, Env extra = {}) {
    auto command = start(name, std::move(args), std::move(extra));
    Ran ran;
    ran.code = command->wait().value_or(-1);
    ran.out = command->out();
    ran.err = command->err();
    return ran;
  }

  std::vector<std::string> service_start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"service", "start"};
    for (const std::string& a : tiny()) args.push_back(a);
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  fs::path root;
  int port = 0;
  std::string address;
  Env env;
  fs::path input = "/dev/null";  // standard input of the commands the test runs
};

}  // namespace tunewick::test_cli
