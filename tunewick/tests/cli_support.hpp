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
#include "shared/tests/child_process.hpp"
#include "shared/tests/http_thread.hpp"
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
    thread_ = tunewick::test_support::listen_in_thread(server_);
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

// One started command: the program with `args`, its standard output and
// error in <folder>/<name>.out and .err. The test's own TUNEWICK_HOST,
// NO_COLOR, TERM and COLUMNS never reach it; of `env`, an empty value unsets
// the variable (but NO_COLOR, which is set empty), any other sets it.
using Command = test_support::ChildProcess;

inline std::unique_ptr<Command> start_command(const fs::path& folder, const std::string& name,
                                              std::vector<std::string> args, const Env& env, const fs::path& cwd,
                                              const fs::path& input = "/dev/null") {
  test_support::ChildSpec spec{.program = TUNEWICK_PROGRAM,
                               .args = std::move(args),
                               .unset = {"TUNEWICK_HOST", "NO_COLOR", "TERM", "COLUMNS"},
                               .set = {},
                               .cwd = cwd,
                               .input = input,
                               .out = folder / (name + ".out"),
                               .err = folder / (name + ".err")};
  for (const auto& [key, value] : env) {
    if (!value.empty() || key == "NO_COLOR") {
      spec.set.emplace_back(key, value);
    } else {
      spec.unset.push_back(key);
    }
  }
  return std::make_unique<Command>(std::move(spec));
}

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
    return start_command(root, name, std::move(args), all, root / "work", input);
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
