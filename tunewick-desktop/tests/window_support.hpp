// Helpers of the window tests: the X display the test runs in, and the
// desktop program run as a child process beside a service program of the
// test's choice.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/tests/child_process.hpp"
#include "shared/tests/support.hpp"

namespace tunewick_desktop::window_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Rgb = std::array<int, 3>;

// The page backgrounds that tell which page the window shows.
inline constexpr Rgb kSetupPage{0x0c, 0x0c, 0x0e};
inline constexpr Rgb kFakeStudio{0x1b, 0x5e, 0x20};
// The setup page's problem card.
inline constexpr Rgb kWarning{0xff, 0x7a, 0x6b};
// The setup page's buttons by their colours: the primary action (Continue,
// Download, Retry) and Start.
inline constexpr Rgb kPrimary{0xf5, 0xf5, 0xf7};
inline constexpr Rgb kStart{0x3b, 0x6c, 0xff};
// A row of the window below its menu bar, where the page's background shows.
inline constexpr int kBelowMenuBar = 60;

// The display the test runs in (DISPLAY); top-level windows found by name.
class Screen {
 public:
  // The display DISPLAY names, or the one `name` names.
  explicit Screen(const char* name = nullptr) : display_(XOpenDisplay(name)) {
    // Windows come and go while they are listed (the program makes passing
    // ones at start); asking about one that just went is not a failure.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~Screen() {
    if (display_) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }

  struct Found {
    ::Window id = 0;
    bool viewable = false;
    int width = 0;
    int height = 0;
  };

  // The top-level windows that show, whatever their title or size: a
  // popup or a menu a program opens is one of them.
  std::set<::Window> showing_windows() {
    std::set<::Window> out;
    for (::Window w : top_level()) {
      XWindowAttributes a;
      if (XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable) out.insert(w);
    }
    return out;
  }

  // Top-level windows whose title is `name`.
  std::vector<Found> named(const std::string& name) {
    std::vector<Found> out;
    for (::Window w : top_level()) {
      char* title = nullptr;
      if (XFetchName(display_, w, &title) && title) {
        XWindowAttributes a;
        if (name == title && XGetWindowAttributes(display_, w, &a)) {
          out.push_back({w, a.map_state == IsViewable, a.width, a.height});
        }
        XFree(title);
      }
    }
    return out;
  }

  // The main window: the large one titled "Tunewick".
  std::optional<Found> main_window() {
    for (const Found& f : named("Tunewick")) {
      if (f.width >= 800) return f;
    }
    return std::nullopt;
  }

  // A small window titled "Tunewick" that is showing: a message box (the
  // tray's tiny window has the same name).
  std::optional<Found> message_box() {
    for (const Found& f : named("Tunewick")) {
      if (f.width < 800 && f.width > 60 && f.viewable) return f;
    }
    return std::nullopt;
  }

  // A showing top-level window with this title, at least `min_width` wide.
  std::optional<Found> showing(const std::string& name, int min_width = 100) {
    for (const Found& f : named(name)) {
      if (f.viewable && f.width >= min_width) return f;
    }
    return std::nullopt;
  }

  // The window `id` says it belongs to (a dialog's parent), or 0.
  ::Window transient_for(::Window id) {
    ::Window parent = 0;
    if (!XGetTransientForHint(display_, id, &parent)) return 0;
    return parent;
  }

  // Gives `id` the keyboard and presses one key there (an X key name such as
  // "Return", "Escape" or "Tab"); there is no window manager to do it.
  void press(::Window id, const char* key) {
    XSetInputFocus(display_, id, RevertToParent, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(key));
    XTestFakeKeyEvent(display_, code, True, 0);
    XTestFakeKeyEvent(display_, code, False, 0);
    XFlush(display_);
  }

  // A click of the first mouse button at a point of the screen.
  void click(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, 0);
    XTestFakeButtonEvent(display_, 1, True, 0);
    XTestFakeButtonEvent(display_, 1, False, 0);
    XFlush(display_);
  }

  // Turns the mouse wheel over a point: `steps` notches down (up when
  // negative).
  void scroll(int x, int y, int steps) {
    XTestFakeMotionEvent(display_, -1, x, y, 0);
    const unsigned button = steps > 0 ? 5 : 4;
    for (int i = 0; i < std::abs(steps); ++i) {
      XTestFakeButtonEvent(display_, button, True, 0);
      XTestFakeButtonEvent(display_, button, False, 0);
    }
    XFlush(display_);
  }

  // Gives the window another size, as a user dragging its corner does
  // (there is no window manager to ask).
  void resize(::Window id, int width, int height) {
    XMoveResizeWindow(display_, id, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(display_, False);
  }

  // What the window's close button sends.
  void close(::Window id) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = id;
    e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, id, False, NoEventMask, &e);
    XFlush(display_);
  }

  Rgb pixel(int x, int y) {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return {-1, -1, -1};
    unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
  }

  // Distinct colours on a grid over the window area: a blank or one-colour
  // window has very few.
  std::size_t colours(int width, int height) {
    std::set<unsigned long> seen;
    scan(0, 0, width, height, [&](unsigned long p) { seen.insert(p); });
    return seen.size();
  }

  // The centre of the largest patch of pixels of exactly `colour` in an
  // area (its pixels joined side by side), when it is at least `least`
  // pixels: how a test finds a button by the colour only that kind of
  // button has.
  std::optional<std::pair<int, int>> patch(const Rgb& colour, int x, int y, int width, int height, std::size_t least = 200) {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    const unsigned long wanted = static_cast<unsigned long>((colour[0] << 16) | (colour[1] << 8) | colour[2]);
    std::vector<char> mark(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) mark[static_cast<std::size_t>(row * width + col)] = (XGetPixel(image, col, row) & 0xffffff) == wanted;
    }
    XDestroyImage(image);
    std::size_t best = 0;
    std::pair<int, int> centre{0, 0};
    std::vector<int> stack;
    for (int start = 0; start < width * height; ++start) {
      if (mark[static_cast<std::size_t>(start)] != 1) continue;
      std::size_t size = 0;
      int left = width, right = 0, top = height, bottom = 0;
      stack.assign(1, start);
      mark[static_cast<std::size_t>(start)] = 2;
      while (!stack.empty()) {
        const int at = stack.back();
        stack.pop_back();
        ++size;
        const int col = at % width, row = at / width;
        left = std::min(left, col), right = std::max(right, col), top = std::min(top, row), bottom = std::max(bottom, row);
        const int next[4] = {col > 0 ? at - 1 : -1, col + 1 < width ? at + 1 : -1, row > 0 ? at - width : -1,
                             row + 1 < height ? at + width : -1};
        for (int n : next) {
          if (n >= 0 && mark[static_cast<std::size_t>(n)] == 1) {
            mark[static_cast<std::size_t>(n)] = 2;
            stack.push_back(n);
          }
        }
      }
      if (size > best) best = size, centre = {x + (left + right) / 2, y + (top + bottom) / 2};
    }
    if (best < least) return std::nullopt;
    return centre;
  }

  // How many points of a grid over the area show exactly `colour`.
  std::size_t count(const Rgb& colour, int x, int y, int width, int height) {
    const unsigned long wanted = static_cast<unsigned long>((colour[0] << 16) | (colour[1] << 8) | colour[2]);
    std::size_t n = 0;
    scan(x, y, width, height, [&](unsigned long p) { n += (p & 0xffffff) == wanted; });
    return n;
  }

 private:
  // Every top-level window, once the server has done what was asked of it.
  std::vector<::Window> top_level() {
    std::vector<::Window> out;
    ::Window root_back, parent;
    ::Window* children = nullptr;
    unsigned count = 0;
    XSync(display_, False);
    if (XQueryTree(display_, DefaultRootWindow(display_), &root_back, &parent, &children, &count)) {
      out.assign(children, children + count);
    }
    if (children) XFree(children);
    return out;
  }

  // Every second pixel of every second row of one capture of the area.
  template <class F>
  void scan(int x, int y, int width, int height, F&& visit) {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return;
    for (int row = 0; row < height; row += 2) {
      for (int col = 0; col < width; col += 2) visit(XGetPixel(image, col, row));
    }
    XDestroyImage(image);
  }

  Display* display_;
};

// Saves the whole screen as SHOTS_DIR/<name>.png, for a person to look at.
inline void screenshot(const std::string& name) {
  fs::create_directories(SHOTS_DIR);
  const std::string file = (fs::path(SHOTS_DIR) / (name + ".png")).string();
  EXPECT_EQ(std::system(fmt::format("import -window root '{}' 2>/dev/null", file).c_str()), 0);
}

// One run of a program as a child in the folder `home`, its output kept in
// <home>/<name>.out and .err. (The service it starts takes its song library
// from the working folder's surroundings, so a run in the build tree would
// share one with every other run.) The program leads a session of its own
// (setsid makes it one in place, keeping its process id), so every process
// it starts, its web processes among them, can be found and ended with it
// (end_session), even those left behind once it has ended.
using Child = tunewick::test_support::ChildProcess;

inline std::unique_ptr<Child> child_in(const fs::path& program, const fs::path& home, const std::string& name) {
  return std::make_unique<Child>(tunewick::test_support::ChildSpec{.program = "/usr/bin/setsid",
                                                                   .args = {program.string()},
                                                                   .unset = {},
                                                                   .set = {},
                                                                   .cwd = home,
                                                                   .input = "/dev/null",
                                                                   .out = home / (name + ".out"),
                                                                   .err = home / (name + ".err")});
}

// A process as /proc shows it. Its start time tells it from a later one
// that is given the same id.
struct Process {
  pid_t pid = 0;
  pid_t session = 0;
  char state = '?';
  unsigned long long start = 0;
};

inline std::optional<Process> process(pid_t pid) {
  const std::string stat = tunewick::test_support::slurp(fmt::format("/proc/{}/stat", pid));
  // The name in parentheses may hold spaces and parentheses of its own.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  Process found;
  found.pid = pid;
  std::string skip;
  fields >> found.state >> skip >> skip >> found.session;  // state, parent, group, session
  for (int field = 7; field < 22; ++field) fields >> skip;
  fields >> found.start;
  if (!fields) return std::nullopt;
  return found;
}

// The processes of a session that still run (zombies write nothing).
inline std::vector<Process> session_members(pid_t session) {
  std::vector<Process> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    auto member = process(static_cast<pid_t>(std::stoi(name)));
    if (member && member->session == session && member->state != 'Z') found.push_back(*member);
  }
  return found;
}

inline bool ended(const Process& p) {
  auto now = process(p.pid);
  return !now || now->start != p.start || now->state == 'Z';
}

// Ends every process of a session and waits until none runs, so that the
// folders they write into can go. Each is stopped as it is found, so none
// starts another between the last look and the kill; then all are killed.
// False when one still runs after `limit`.
inline bool end_session(pid_t session, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  // The test's own session (the display, the bus, the test) is never one to end.
  if (session <= 1 || session == ::getsid(0)) return false;
  std::vector<Process> stopped;
  for (;;) {
    bool more = false;
    for (const Process& member : session_members(session)) {
      const bool known = std::any_of(stopped.begin(), stopped.end(), [&](const Process& s) {
        return s.pid == member.pid && s.start == member.start;
      });
      if (known) continue;
      ::kill(member.pid, SIGSTOP);
      stopped.push_back(member);
      more = true;
    }
    if (!more) break;
  }
  for (const Process& member : stopped) ::kill(member.pid, SIGKILL);
  return tunewick::test_support::eventually(
      [&] { return std::all_of(stopped.begin(), stopped.end(), ended); }, limit);
}

}  // namespace tunewick_desktop::window_test
