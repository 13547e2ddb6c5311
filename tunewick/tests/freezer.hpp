// A process frozen in a cgroup of its own (the version 1 freezer): it sleeps
// uninterruptibly, answers nothing, and a kill lands only once it thaws, as
// with a process stuck in the kernel. Freezing needs the right to make a
// cgroup (root, a mounted version 1 freezer); without it a test skips.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>

#include "shared/atomic_file.hpp"
#include "shared/tests/support.hpp"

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

}  // namespace tunewick::test_support
