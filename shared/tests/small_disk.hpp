// A small file system of its own for one test: a tmpfs of a given size,
// mounted where the test says (root only) and unmounted when it goes, so
// that a full disk is a real one.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "shared/command.hpp"

namespace tunewick::testing {

class SmallDisk {
 public:
  explicit SmallDisk(const std::filesystem::path& at, std::string_view size) : at_(at) {
    std::filesystem::create_directories(at);
    tunewick::runtime::Command command;
    command.program = "/usr/bin/mount";
    command.arg("-t").arg("tmpfs").arg("-o").arg(fmt::format("size={}", size)).arg("tmpfs").arg(at.string());
    mounted_ = ::geteuid() == 0 && tunewick::runtime::run(command, [](const std::string&) {}).has_value();
  }
  ~SmallDisk() {
    if (!mounted_) return;
    tunewick::runtime::Command command;
    command.program = "/usr/bin/umount";
    command.arg(at_.string());
    (void)tunewick::runtime::run(command, [](const std::string&) {});
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  // Writes a filler file until the disk refuses more.
  void fill() const {
    int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  void empty() const { std::filesystem::remove(at_ / "filler"); }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace tunewick::testing
