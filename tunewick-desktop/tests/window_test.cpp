// The desktop program as a user meets it: the real program in an X display
// and a D-Bus session of its own, beside the fake service program, its
// window watched and closed through the display and photographed.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "shared/address.hpp"
#include "shared/atomic_file.hpp"
#include "tunewick-desktop/tests/ports.hpp"
#include "tunewick-desktop/tests/window_support.hpp"

namespace tunewick_desktop::window_test {
namespace {

namespace json = tunewick::json;
using tunewick::test_support::eventually;
using tunewick::test_support::slurp;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(screen.open()) << "no X display; run under tests/in_display.sh";
    root = fs::temp_directory_path() / ("desktop-window-" + tunewick::random_hex32());
    fs::create_directories(root / "bin");
    // The desktop runs the service program beside its own executable.
    fs::copy_file(DESKTOP_PROGRAM, root / "bin" / "tunewick-desktop");
    fs::copy_file(FAKE_TUNEWICK, root / "bin" / "tunewick");
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    port = test_ports::free_port();
    ::setenv("TUNEWICK_HOST", address().c_str(), 1);
    fake({});
  }
  void TearDown() override {
    children.clear();
    if (auto pid = tunewick::address::announced_pid()) {
      if (slurp(fmt::format("/proc/{}/cmdline", *pid)).find("_serve") != std::string::npos) ::kill(*pid, SIGKILL);
    }
    fs::remove_all(root);
  }

  std::string address() const { return fmt::format("http://127.0.0.1:{}/", port); }
  void fake(json::Value options) {
    options.set("calls", (root / "calls").string());
    options.set("requests", (root / "requests").string());
    ::setenv("FAKE_TUNEWICK", options.dump().c_str(), 1);
  }
  void settings(const std::string& text) {
    fs::create_directories(root / "config" / "tunewick");
    std::ofstream(root / "config" / "tunewick" / "settings.json") << text;
  }
  Child& desktop(const std::string& name = "desktop") {
    children.push_back(child_in(root / "bin" / "tunewick-desktop", root, name));
    return *children.back();
  }
  std::vector<std::string> lines_of(const char* file) {
    std::vector<std::string> out;
    std::istringstream in(slurp(root / file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool called(const std::string& what) {
    auto calls = lines_of("calls");
    return std::find(calls.begin(), calls.end(), what + " " + address()) != calls.end();
  }
  bool requested(const std::string& line) {
    auto requests = lines_of("requests");
    return std::find(requests.begin(), requests.end(), line) != requests.end();
  }
  bool answers() {
    auto identity = tunewick::address::get(address(), "api/identity", 2s, 4096);
    return identity && tunewick::address::is_identity(*identity);
  }
  // Whether the window shows the page with this background, within `limit`.
  bool shows(const Rgb& page, std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return screen.pixel(20, 20) == page; }, limit);
  }
  bool main_viewable(bool viewable, std::chrono::milliseconds limit = 30s) {
    return eventually(
        [&] {
          auto w = screen.main_window();
          return w && w->viewable == viewable;
        },
        limit);
  }
  // Starts the fake service as another program would: not this desktop.
  void start_elsewhere() {
    ASSERT_EQ(std::system(fmt::format("'{}' service start >/dev/null 2>&1", FAKE_TUNEWICK).c_str()), 0);
    fs::remove(root / "calls");
  }
  Screen screen;
  fs::path root;
  std::uint16_t port = 0;
  std::vector<std::unique_ptr<Child>> children;
};

TEST_F(WindowTest, ShowsTheLaunchersProgressThenTheStudioPage) {
  json::Value options = json::Value::object();
  options.set("delay", 6);  // long enough to see the progress
  options.set("lines", 3);
  fake(options);
  Child& d = desktop();
  ASSERT_TRUE(main_viewable(true)) << d.err();
  auto main = screen.main_window();
  EXPECT_EQ(main->width, 1280);
  EXPECT_EQ(main->height, 850);
  ASSERT_TRUE(shows(kSetupPage)) << d.err();
  ASSERT_TRUE(eventually([&] { return called("service start"); }));
  std::this_thread::sleep_for(1500ms);  // a few polls of the log
  EXPECT_GT(screen.colours(1280, 850), 50u) << "the page looks blank";
  screenshot("progress");

  ASSERT_TRUE(shows(kFakeStudio)) << d.err();
  screenshot("studio");
  EXPECT_TRUE(requested("GET /?client=desktop&save_inputs=1"));
  // The studio page in the same window has no way to the desktop's commands.
  EXPECT_TRUE(eventually([&] { return requested("GET /report?bridge=undefined&handler=undefined"); }));
  EXPECT_TRUE(d.running());
}

struct CloseCase {
  const char* name;
  const char* settings;  // nullptr: no settings file
  bool hides;
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }
class Close : public WindowTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(Close, HidesToTheTrayOrQuitsStoppingTheServiceItStarted) {
  if (GetParam().settings) settings(GetParam().settings);
  Child& d = desktop();
  ASSERT_TRUE(shows(kFakeStudio)) << d.err();
  screen.close(screen.main_window()->id);
  if (GetParam().hides) {
    ASSERT_TRUE(main_viewable(false, 10s));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(d.running());
    EXPECT_TRUE(answers());
    EXPECT_FALSE(called("service stop"));
  } else {
    EXPECT_EQ(d.wait(60s), 0) << d.err();
    EXPECT_TRUE(called("service stop"));
    EXPECT_FALSE(answers());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Close,
                         ::testing::Values(CloseCase{"close_to_tray", R"({"close_to_tray": true})", true},
                                           CloseCase{"close_to_tray_false", R"({"close_to_tray": false})", false},
                                           CloseCase{"close_to_tray_as_text", R"({"close_to_tray": "true"})", false},
                                           CloseCase{"close_to_tray_as_number", R"({"close_to_tray": 1})", false},
                                           CloseCase{"no_settings", nullptr, false},
                                           CloseCase{"damaged_settings", "{\"close_to_tray\": tr", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, ClosingLeavesAServiceItDidNotStart) {
  start_elsewhere();
  Child& d = desktop();
  ASSERT_TRUE(shows(kFakeStudio)) << d.err();
  EXPECT_FALSE(called("service start"));
  screen.close(screen.main_window()->id);
  EXPECT_EQ(d.wait(15s), 0) << d.err();
  EXPECT_FALSE(called("service stop"));
  EXPECT_TRUE(answers());
}

TEST_F(WindowTest, ASecondStartBringsTheHiddenWindowBackAndEnds) {
  settings(R"({"close_to_tray": true})");
  Child& first = desktop();
  ASSERT_TRUE(shows(kFakeStudio)) << first.err();
  screen.close(screen.main_window()->id);
  ASSERT_TRUE(main_viewable(false, 10s));

  Child& second = desktop("second");
  EXPECT_EQ(second.wait(30s), 0) << second.err();
  EXPECT_TRUE(main_viewable(true, 10s));
  EXPECT_TRUE(shows(kFakeStudio, 10s));
  EXPECT_TRUE(first.running());
  EXPECT_EQ(screen.named("Tunewick").size(), 1u);
  auto calls = lines_of("calls");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "service start " + address()), 1);
}

TEST_F(WindowTest, AFailedStopIsShownAndTheProgramStillEnds) {
  json::Value options = json::Value::object();
  options.set("stop", "fail");
  fake(options);
  Child& d = desktop();
  ASSERT_TRUE(shows(kFakeStudio)) << d.err();
  screen.close(screen.main_window()->id);
  ASSERT_TRUE(eventually([&] { return screen.message_box().has_value(); }, 30s)) << d.err();
  EXPECT_FALSE(screen.main_window()->viewable);
  screenshot("stop-failed");
  EXPECT_TRUE(d.running());  // until the message is dismissed
  screen.close(screen.message_box()->id);
  EXPECT_EQ(d.wait(15s), 0) << d.err();
}

TEST_F(WindowTest, AForeignProgramOnThePortIsRefused) {
  auto foreign = test_ports::Program::foreign();
  port = foreign->port();
  ::setenv("TUNEWICK_HOST", address().c_str(), 1);
  Child& d = desktop();
  ASSERT_TRUE(main_viewable(true)) << d.err();
  ASSERT_TRUE(shows(kSetupPage)) << d.err();
  // The problem card's warning colour shows once the refusal is on the page.
  ASSERT_TRUE(eventually([&] { return screen.count(kWarning, 0, 0, 1280, 850) > 20; }, 20s));
  screenshot("foreign");
  EXPECT_FALSE(called("service start"));
  EXPECT_TRUE(shows(kSetupPage, 1s));
  EXPECT_TRUE(d.running());
}

TEST_F(WindowTest, ANonLocalServiceAddressEndsStartUp) {
  ::setenv("TUNEWICK_HOST", "https://127.0.0.1:23765/", 1);
  Child& d = desktop();
  EXPECT_EQ(d.wait(30s), 101);
  EXPECT_NE(d.err().find(
                "The desktop client requires a local HTTP service address, for example http://127.0.0.1:23765"),
            std::string::npos)
      << d.err();
  EXPECT_FALSE(screen.main_window());
}

}  // namespace
}  // namespace tunewick_desktop::window_test
