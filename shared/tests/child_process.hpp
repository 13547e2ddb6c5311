// A program run as a child of a test: its arguments, its environment (this
// process's, less the variables the test drops, plus those it sets), its
// working folder, its standard input from a file and its standard output
// and error in files, apart or in one. The handle kills and reaps a child
// that has not ended when it goes, and waits until the processes it started
// have ended too: a test removes its folder next, which fails while one of
// them still writes into it.
//
// A handle belongs to the test's thread. It is not copied: one process, one
// owner.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/tests/support.hpp"

namespace tunewick::test_support {

struct ChildSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program's own name
  // Variables of this process the child does not see.
  std::vector<std::string> unset;
  // Variables the child sees with these values, after those of this process.
  std::vector<std::pair<std::string, std::string>> set;
  std::filesystem::path cwd = ".";
  std::filesystem::path input = "/dev/null";
  std::filesystem::path out;  // standard output
  std::filesystem::path err;  // standard error; `out` again for one log of both
};

class ChildProcess {
 public:
  // Starts the child; a program that cannot run ends it with 127, a
  // working folder it cannot enter with 126.
  explicit ChildProcess(ChildSpec spec) : out_(spec.out), err_(spec.err) {
    std::vector<std::string> environment = environment_of(spec);
    std::vector<std::string> args = std::move(spec.args);
    args.insert(args.begin(), spec.program.string());
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Opened once when both streams share a file, so that neither writes
    // over the other.
    const int in = ::open(spec.input.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = err_ == out_ ? out : ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (::chdir(spec.cwd.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (err >= 0 && err != out) ::close(err);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (code_) return;
    // Taken before the child goes, while its own are still its children.
    const std::vector<int> started = descendants(pid_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    for (int process : started) ::syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0);
    for (int process : started) {
      pollfd ended{process, POLLIN, 0};
      ::poll(&ended, 1, 10'000);
      ::close(process);
    }
  }

  pid_t pid() const { return pid_; }
  void signal(int number) const { ::kill(pid_, number); }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

  // The exit code (128 + n for a child ended by signal n) once the child
  // ends within `limit`; none while it still runs. The default leaves room
  // for a service that starts its model worker.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!code_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (std::chrono::steady_clock::now() >= end) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return code_;
  }
  bool running() { return !wait(std::chrono::milliseconds(0)); }

 private:
  // Every process below `parent`, each as a process descriptor, so that a
  // number the system has since given to another process is never signalled.
  static std::vector<int> descendants(pid_t parent) {
    std::vector<int> found;
    std::vector<pid_t> next{parent};
    while (!next.empty()) {
      const pid_t at = next.back();
      next.pop_back();
      std::error_code ec;
      for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(at) + "/task", ec)) {
        std::istringstream children(slurp(task.path() / "children"));
        for (pid_t child = 0; children >> child;) {
          const int process = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
          if (process >= 0) found.push_back(process);
          next.push_back(child);
        }
      }
    }
    return found;
  }

  static std::vector<std::string> environment_of(const ChildSpec& spec) {
    auto named = [](const std::string& entry, const std::string& name) {
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    };
    std::vector<std::string> environment;
    for (char** at = environ; *at; ++at) {
      const std::string entry = *at;
      bool dropped = false;
      for (const std::string& name : spec.unset) dropped = dropped || named(entry, name);
      for (const auto& [name, value] : spec.set) dropped = dropped || named(entry, name);
      if (!dropped) environment.push_back(entry);
    }
    for (const auto& [name, value] : spec.set) environment.push_back(name + "=" + value);
    return environment;
  }

  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  std::optional<int> code_;
};

}  // namespace tunewick::test_support
