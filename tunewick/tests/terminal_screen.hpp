// The program in a terminal: a tmux session of its own running a shell
// command, its screen read back as the user sees it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "shared/atomic_file.hpp"
#include "shared/tests/support.hpp"

namespace tunewick::test_cli {

// `text` quoted for a POSIX shell.
inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class TerminalScreen {
 public:
  // The command runs in a `width` × `height` terminal; when it ends, "EXIT=<code>"
  // is printed and the session stays, so the last screen can still be read.
  TerminalScreen(const std::filesystem::path& folder, int width, int height, const std::string& command)
      // A socket path must fit in 108 bytes, whatever the temporary folder is.
      : socket_("/tmp/tw-tmux-" + random_hex32().substr(0, 16)), screen_file_((folder / "screen.txt").string()) {
    started_ = tmux(fmt::format("-f /dev/null new-session -d -x {} -y {} -s cli {}", width, height,
                                quoted(command + "; echo EXIT=$?; sleep 600"))) == 0;
  }
  ~TerminalScreen() {
    tmux("kill-server");
    std::filesystem::remove(socket_);
  }
  TerminalScreen(const TerminalScreen&) = delete;
  TerminalScreen& operator=(const TerminalScreen&) = delete;

  bool started() const { return started_; }

  // Types keys into the terminal, as tmux names them ("C-c" is Ctrl-C).
  void keys(const std::string& names) const { tmux("send-keys -t cli " + names); }

  // The screen; with `colours`, with its colour sequences.
  std::string text(bool colours = false) const {
    std::filesystem::remove(screen_file_);
    tmux(std::string("capture-pane -p ") + (colours ? "-e " : "") + "-t cli > " + quoted(screen_file_));
    return test_support::slurp(screen_file_);
  }

 private:
  int tmux(const std::string& arguments) const {
    return std::system(("tmux -S " + quoted(socket_) + " " + arguments + " 2>/dev/null").c_str());
  }
  std::string socket_;
  std::string screen_file_;
  bool started_ = false;
};

}  // namespace tunewick::test_cli
