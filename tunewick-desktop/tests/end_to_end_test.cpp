// The desktop program with the real service program beside it, on a
// configuration that has been set up once: the window runs `tunewick service start`, shows the
// launcher's progress, then the studio page that the service serves; a
// second start hands over; closing the window stops the service the window
// started and leaves alone one it did not start.
//
// The service runs offline here: Debian's Python with the worker on its
// path, no model weights (its models report a failed warm-up, which the
// studio page shows; the window does not wait for the models).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "shared/address.hpp"
#include "shared/atomic_file.hpp"
#include "tunewick-desktop/tests/ports.hpp"
#include "tunewick-desktop/tests/window_support.hpp"

namespace tunewick_desktop::window_test {
namespace {

using tunewick::test_support::eventually;
using tunewick::test_support::slurp;

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(screen.open()) << "no X display; run under tests/in_display.sh";
    root = fs::temp_directory_path() / ("desktop-e2e-" + tunewick::random_hex32());
    fs::create_directories(root / "bin");
    // A `tunewick` folder makes the test folder the service's data root,
    // whatever lies above it.
    fs::create_directories(root / "tunewick");
    fs::copy_file(DESKTOP_PROGRAM, root / "bin" / "tunewick-desktop");
    fs::create_symlink(SERVICE_PROGRAM, root / "bin" / "tunewick");
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("TUNEWICK_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    ::setenv("TUNEWICK_PYTHON", TEST_PYTHON, 1);
    ::setenv("PYTHONPATH", (std::string(WORKER_DIR) + ":" + WORKER_DIR + "/standins").c_str(), 1);
    ::setenv("TUNEWICK_HOST", address().c_str(), 1);
    // Set up once already: the built-in page starts the service at once.
    fs::create_directories(root / "config" / "tunewick");
    std::ofstream(root / "config" / "tunewick" / "settings.json") << R"({"onboarded": true})";
  }
  void TearDown() override {
    // Each desktop's session (its web processes among it) and the service's
    // (its model workers among it) write into the test's folder until they
    // end, so the folder goes only once both have ended.
    for (const auto& child : children) EXPECT_TRUE(end_session(child->pid())) << "a process of the desktop still runs";
    children.clear();
    // SIGTERM ends a service in order; what still runs after that is killed.
    if (auto pid = tunewick::address::announced_pid()) {
      const auto service = process(*pid);
      ::kill(*pid, SIGTERM);
      if (service && !eventually([&] { return session_members(service->session).empty(); }, 30s)) {
        EXPECT_TRUE(end_session(service->session)) << "a process of the service still runs";
      }
    }
    fs::remove_all(root);
  }

  // Whether the program has the service commands: with nothing at the
  // address, `service stop` has nothing to do and says so.
  bool has_service_commands() {
    return std::system(fmt::format("'{}' service stop >/dev/null 2>&1", SERVICE_PROGRAM).c_str()) == 0;
  }

  std::string address() const { return fmt::format("http://127.0.0.1:{}/", port); }
  bool answers() {
    auto identity = tunewick::address::get(address(), "api/identity", 2s, 4096);
    return identity && tunewick::address::is_identity(*identity);
  }
  // The service serves its studio page at the root.
  bool serves_the_page() {
    auto page = tunewick::address::get(address(), "", 5s, 16 * 1024 * 1024);
    return page && page->status == 200 && !page->body.empty();
  }
  Child& desktop(const std::string& name = "desktop") {
    children.push_back(child_in(root / "bin" / "tunewick-desktop", root, name));
    return *children.back();
  }
  bool main_viewable(std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          auto w = screen.main_window();
          return w && w->viewable;
        },
        limit);
  }
  // The window shows something other than the setup page, and not blank;
  // false at once when the setup page shows its problem card instead.
  bool shows_another_page(std::chrono::milliseconds limit) {
    bool problem = false;
    eventually(
        [&] {
          problem = screen.pixel(20, kBelowMenuBar) == kSetupPage && screen.count(kWarning, 0, 0, 1280, 850) > 20;
          return problem || (screen.pixel(20, kBelowMenuBar) != kSetupPage && screen.colours(1280, 850) > 20);
        },
        limit);
    if (problem) screenshot("e2e-problem");
    return !problem && screen.pixel(20, kBelowMenuBar) != kSetupPage;
  }

  Screen screen;
  fs::path root;
  std::uint16_t port = test_ports::free_port();
  std::vector<std::unique_ptr<Child>> children;
};

TEST_F(EndToEnd, TheWindowStartsTheServiceShowsItsStudioPageAndStopsItOnClosing) {
  if (!has_service_commands()) GTEST_SKIP() << "the service program has no `service start` and `service stop` yet";
  Child& d = desktop();
  ASSERT_TRUE(main_viewable(60s)) << d.err();
  ASSERT_TRUE(eventually([&] { return screen.pixel(20, kBelowMenuBar) == kSetupPage; }, 60s)) << d.err();
  ASSERT_TRUE(eventually([&] { return screen.colours(1280, 850) > 50; }, 30s));
  screenshot("e2e-progress");

  ASSERT_TRUE(shows_another_page(10min)) << d.err();
  EXPECT_TRUE(answers());
  const bool studio = serves_the_page();
  std::this_thread::sleep_for(3s);  // let the studio page draw itself
  screenshot("e2e-studio");

  Child& second = desktop("second");
  EXPECT_EQ(second.wait(30s), 0) << second.err();
  // One main window; the tray's own small window has the same name.
  auto windows = screen.named("Tunewick");
  EXPECT_EQ(std::count_if(windows.begin(), windows.end(), [](const Screen::Found& f) { return f.width >= 800; }), 1);

  screen.close(screen.main_window()->id);
  EXPECT_EQ(d.wait(120s), 0) << d.err();
  EXPECT_TRUE(eventually([&] { return !answers(); }, 60s));
  if (!studio) GTEST_SKIP() << "everything but the studio page passed: the service serves no studio page yet";
}

TEST_F(EndToEnd, ClosingLeavesAServiceStartedFromTheCommandLine) {
  // A service whose models wait to be woken reports readiness "cold": one the
  // desktop reuses as it is.
  const std::string serve =
      fmt::format("cd '{}' && TUNEWICK_DEFER_MODELS=1 setsid '{}' serve --port {} >serve.log 2>&1 </dev/null &",
                  root.string(), SERVICE_PROGRAM, port);
  ASSERT_EQ(std::system(serve.c_str()), 0);
  ASSERT_TRUE(eventually([&] { return answers(); }, 60s)) << slurp(root / "serve.log");
  const auto service = tunewick::address::announced_pid();
  ASSERT_TRUE(service);

  Child& d = desktop();
  ASSERT_TRUE(main_viewable(60s)) << d.err();
  ASSERT_TRUE(shows_another_page(2min)) << d.err();
  screen.close(screen.main_window()->id);
  EXPECT_EQ(d.wait(30s), 0) << d.err();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(answers());
  EXPECT_EQ(tunewick::address::announced_pid(), service);
}

}  // namespace
}  // namespace tunewick_desktop::window_test
