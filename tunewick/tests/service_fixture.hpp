// A real `tunewick serve` for end-to-end tests: the program on a free
// loopback port with the real model worker on Python and the tiny model
// processes, its output in a file, and small HTTP helpers to talk to it.
// Also the facts a model worker hands its handle, for the worker tests.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "shared/atomic_file.hpp"
#include "shared/json.hpp"
#include "shared/tests/child_process.hpp"
#include "shared/tests/ports.hpp"
#include "shared/tests/support.hpp"

namespace tunewick::test_service {

using test_support::slurp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline json::Value parse(const std::string& text) {
  auto value = json::parse(text);
  return value ? *value : json::Value();
}

inline std::string str(const json::Value& value) { return value.as_string() ? *value.as_string() : std::string(); }

// The facts a model worker's handle hands over, for a test to wait on.
class Facts {
 public:
  void add(json::Value fact) {
    std::lock_guard lock(mutex_);
    facts_.push_back(std::move(fact));
    changed_.notify_all();
  }
  // The first fact that satisfies `match`, waiting up to `limit`; null when none came.
  json::Value wait(const std::function<bool(const json::Value&)>& match, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    json::Value found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& fact : facts_) {
        if (match(fact)) {
          found = fact;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The first fact of `kind`, likewise.
  json::Value wait_for(const std::string& kind, std::chrono::seconds limit) {
    return wait([&](const json::Value& fact) { return str(fact["kind"]) == kind; }, limit);
  }
  std::vector<json::Value> all() {
    std::lock_guard lock(mutex_);
    return facts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json::Value> facts_;
};

using test_support::free_port;

// The names of this process's TUNEWICK_* variables: the settings of the
// terminal the tests run in (a service address, a catalogue folder, models
// deferred until asked), which are not a test's.
inline std::vector<std::string> tunewick_settings() {
  std::vector<std::string> names;
  for (char** at = environ; *at; ++at) {
    const std::string_view entry = *at;
    if (entry.starts_with("TUNEWICK_")) names.emplace_back(entry.substr(0, entry.find('=')));
  }
  return names;
}

// One run of the program with its standard output and error in one log.
// None of the test's own TUNEWICK_* variables reach it; `env` sets variables.
class Program {
 public:
  Program(const fs::path& cwd, const fs::path& log, std::vector<std::string> args,
          const std::vector<std::pair<std::string, std::string>>& env)
      : child_(test_support::ChildSpec{.program = TUNEWICK_PROGRAM,
                                       .args = std::move(args),
                                       .unset = tunewick_settings(),
                                       .set = env,
                                       .cwd = cwd,
                                       .input = "/dev/null",
                                       .out = log,
                                       .err = log}) {}

  pid_t pid() const { return child_.pid(); }
  std::string output() const { return child_.out(); }

  // Waits until the output holds `text`; false when the program ended first or time ran out.
  bool wait_for(const std::string& text, std::chrono::seconds limit = 120s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (output().find(text) != std::string::npos) return true;
      if (!child_.running()) return output().find(text) != std::string::npos;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The port of the output's first "<what> at http://127.0.0.1:<port>"
  // line, waiting for it as wait_for() does; 0 when none came.
  int announced_port(const std::string& what = "tunewick service", std::chrono::seconds limit = 120s) {
    const std::string prefix = what + " at http://127.0.0.1:";
    if (!wait_for(prefix, limit)) return 0;
    const std::string text = output();
    return std::atoi(text.c_str() + text.find(prefix) + prefix.size());
  }

  // The exit code, or -1 when it did not end in time (it is killed when the
  // handle goes).
  int wait_exit(std::chrono::seconds limit = 60s) { return child_.wait(limit).value_or(-1); }

 private:
  test_support::ChildProcess child_;
};

// The model worker among the service's children, by its module; 0 when
// there is none.
inline pid_t worker_of(pid_t service) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", service), ec)) {
    std::istringstream children(slurp(task.path() / "children"));
    for (pid_t child = 0; children >> child;) {
      if (slurp(fmt::format("/proc/{}/cmdline", child)).find("tunewick.engine") != std::string::npos) {
        return child;
      }
    }
  }
  return 0;
}

// Gone for good: neither running nor left unreaped.
inline bool process_gone(pid_t pid) { return slurp(fmt::format("/proc/{}/status", pid)).empty(); }

// No longer running; whoever inherited it may not have reaped it yet.
inline bool process_ended(pid_t pid) {
  const std::string status = slurp(fmt::format("/proc/{}/status", pid));
  return status.empty() || status.find("State:\tZ") != std::string::npos;
}

// A commands file naming the tiny model processes of the worker's tests.
inline void write_tiny_commands(const fs::path& file) {
  const std::string worker = WORKER_ROOT;
  json::Value commands = json::Value::object();
  for (const char* part : {"lm", "audio"}) {
    json::Value argv = json::Value::array();
    argv.push_back(TUNEWICK_TEST_PYTHON);
    argv.push_back(worker + "/tests/tiny/" + part + ".py");
    argv.push_back("{}");
    commands.set(part, argv);
  }
  std::ofstream(file) << commands.dump();
}

// The environment of a service under `root`: Debian's interpreter with the
// worker package and its stand-ins, and configuration, data and runtime
// folders of its own.
inline std::vector<std::pair<std::string, std::string>> service_env(const fs::path& root) {
  const std::string worker = WORKER_ROOT;
  return {{"TUNEWICK_PYTHON", TUNEWICK_TEST_PYTHON},
          {"PYTHONPATH", worker + ":" + worker + "/standins"},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_DATA_HOME", (root / "data").string()},
          {"TUNEWICK_RUNTIME_DIR", (root / "runtime").string()}};
}

class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("serve-" + random_hex32());
    fs::create_directories(root / "work");
    write_tiny_commands(root / "commands.json");
    env = service_env(root);
  }
  void TearDown() override { fs::remove_all(root); }

  // `serve` on the test's library with the tiny model processes, on a port
  // the system chooses (Program::announced_port tells which).
  std::unique_ptr<Program> serve(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"serve",  "--port", "0", "--commands", (root / "commands.json").string(),
                                     "--out", (root / "library").string(), "--models", (root / "models").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Program>(root / "work", root / (name + ".log"), args, env);
  }

  json::Value record() { return parse(slurp(root / "config" / "tunewick" / "service.json")); }

  fs::path root;
  std::vector<std::pair<std::string, std::string>> env;
};

inline httplib::Client client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5s);
  c.set_read_timeout(30s);
  return c;
}

inline json::Value get_json(int port, const std::string& path) {
  auto c = client(port);
  auto answer = c.Get(path.c_str());
  if (!answer || answer->status != 200) return json::Value();
  return parse(answer->body);
}

// A reply as a test reads it: status 0 when the request got no answer.
struct Answer {
  int status = 0;
  json::Value body;  // the parsed body
  std::string raw;   // the body as sent
};

inline Answer post(int port, const std::string& path, const std::string& body = "") {
  auto c = client(port);
  auto answer = c.Post(path.c_str(), body, "application/json");
  if (!answer) return {};
  return {answer->status, parse(answer->body), answer->body};
}

inline Answer get(int port, const std::string& path) {
  auto c = client(port);
  auto answer = c.Get(path.c_str());
  if (!answer) return {};
  return {answer->status, parse(answer->body), answer->body};
}

// Waits until the service's information document says the models are
// ready; false when it did not within `limit`. The worker logs "models
// ready" a moment before the service has applied its readiness, so tests
// that make songs wait here rather than for that line.
inline bool wait_ready(int port, std::chrono::seconds limit = 120s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (str(get_json(port, "/api/info")["readiness"]) == "ready") return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Follows a song's events to its end; the events in order, or none on a time-out.
inline std::optional<std::vector<json::Value>> follow(int port, const std::string& id, std::string& status) {
  std::vector<json::Value> events;
  const auto end = Clock::now() + 120s;
  while (Clock::now() < end) {
    json::Value page = get_json(port, fmt::format("/api/sessions/{}/events?since={}", id, events.size()));
    for (const auto& event : *page["events"].as_array()) events.push_back(event);
    status = str(page["status"]);
    if ((status == "complete" || status == "failed") && page["events"].as_array()->empty()) return events;
    if (page["events"].as_array()->empty()) std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

}  // namespace tunewick::test_service
