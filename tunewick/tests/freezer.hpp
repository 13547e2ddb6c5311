// A process frozen in a cgroup of its own (the version 1 freezer): it sleeps
// uninterruptibly, answers nothing, and a kill lands only once it thaws, as
// with a process stuck in the kernel. Freezing needs the right to make a
// cgroup (root, a mounted version 1 freezer); without it a test skips.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "shared/atomic_file.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/daemon/engine.hpp"

namespace tunewick::test_support {

class Frozen {
 public:
  // Freezes `pid` and waits until the kernel says it is frozen; null (and
  // `why` says why) when this machine does not let the test freeze it.
  static std::unique_ptr<Frozen> freeze(pid_t pid, std::string& why) {
    const std::filesystem::path root = "/sys/fs/cgroup/freezer";
    if (::geteuid() != 0 || ::access((root / "cgroup.procs").c_str(), W_OK) != 0) {
      why = "freezing a process needs root and a version 1 freezer at " + root.string();
      return nullptr;
    }
    std::unique_ptr<Frozen> frozen(new Frozen(root, root / ("tunewick-test-" + random_hex32())));
    std::error_code ec;
    if (!std::filesystem::create_directory(frozen->group_, ec) || !frozen->write("cgroup.procs", pid) ||
        !frozen->write("freezer.state", "FROZEN") ||
        !eventually([&] { return frozen->state() == "FROZEN"; }, std::chrono::seconds(10))) {
      why = "could not freeze process " + std::to_string(pid) + " in " + frozen->group_.string();
      return nullptr;
    }
    return frozen;
  }

  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
  // Thaws what is left, moves it back and removes the cgroup.
  ~Frozen() {
    thaw();
    std::istringstream left(slurp(group_ / "cgroup.procs"));
    for (pid_t pid = 0; left >> pid;) write_to(root_ / "cgroup.procs", pid);
    eventually([&] { return ::rmdir(group_.c_str()) == 0 || errno == ENOENT; }, std::chrono::seconds(10));
  }

  void thaw() { write("freezer.state", "THAWED"); }

 private:
  Frozen(std::filesystem::path root, std::filesystem::path group) : root_(std::move(root)), group_(std::move(group)) {}

  template <class T>
  static bool write_to(const std::filesystem::path& file, const T& value) {
    std::ofstream out(file);
    out << value;
    out.flush();
    return static_cast<bool>(out);
  }
  template <class T>
  bool write(const char* file, const T& value) const {
    return write_to(group_ / file, value);
  }
  std::string state() const {
    std::string text = slurp(group_ / "freezer.state");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  std::filesystem::path root_;
  std::filesystem::path group_;
};

// Two ways a worker that stops answering outlasts the kill that ends it:
// frozen, it dies only once it thaws; with its output held open by a
// process outside its group, it dies but its output does not end.
struct Hang {
  const char* name;
  bool frozen;
};
inline void PrintTo(const Hang& h, std::ostream* os) { *os << h.name; }
inline const Hang kHangs[] = {{"frozen", true}, {"output_held_by_a_stray", false}};
inline std::string hang_name(const ::testing::TestParamInfo<Hang>& info) { return info.param.name; }

// A worker made to hang one of those ways, undone when the holder goes: the
// worker thawed, the stray killed. Declare it after whatever ends the
// worker, so that it goes first: a frozen worker's kill lands only once it
// thaws.
class HungWorker {
 public:
  HungWorker() = default;
  HungWorker(const HungWorker&) = delete;
  HungWorker& operator=(const HungWorker&) = delete;
  ~HungWorker() {
    frozen_.reset();
    end_stray();
  }

  // Makes the worker of `engine` (process `worker`) hang as `how` says;
  // false, and `why` says why, when this machine cannot freeze it.
  bool hang(daemon::Engine& engine, pid_t worker, const Hang& how, std::string& why) {
    if (how.frozen) {
      frozen_ = Frozen::freeze(worker, why);
      return frozen_ != nullptr;
    }
    auto answer = engine.call("stray", json::Value());
    if (!answer || !answer->as_i64()) {
      why = answer ? "the worker named no stray process" : answer.error().chain_text();
      return false;
    }
    stray_ = static_cast<pid_t>(*answer->as_i64());
    return true;
  }

  bool frozen() const { return frozen_ != nullptr; }
  void thaw() {
    if (frozen_) frozen_->thaw();
  }
  void end_stray() {
    if (stray_ > 0) ::kill(stray_, SIGKILL);
    stray_ = 0;
  }

 private:
  std::unique_ptr<Frozen> frozen_;
  pid_t stray_ = 0;
};

}  // namespace tunewick::test_support
