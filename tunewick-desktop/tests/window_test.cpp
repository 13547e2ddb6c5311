// The desktop program as a user meets it: the real program in an X display
// and a D-Bus session of its own, beside the fake service program, its
// window watched and closed through the display and photographed.
#include <gtest/gtest.h>

#include <algorithm>

#include "tunewick-desktop/tests/ports.hpp"
#include "tunewick-desktop/tests/window_fixture.hpp"

namespace tunewick_desktop::window_test {
namespace {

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
  // Drawn after a few polls of the log, later on a busy machine.
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       screen.colours(1280, 850) <= 50u && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(250ms);
  }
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
  const char* settings;
  bool hides;
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }
class Close : public WindowTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(Close, HidesToTheTrayOrQuitsStoppingTheServiceItStarted) {
  settings(GetParam().settings);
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
                         ::testing::Values(CloseCase{"close_to_tray", R"({"onboarded": true, "close_to_tray": true})", true},
                                           CloseCase{"close_to_tray_false", R"({"onboarded": true, "close_to_tray": false})", false},
                                           CloseCase{"close_to_tray_as_text", R"({"onboarded": true, "close_to_tray": "true"})", false},
                                           CloseCase{"close_to_tray_as_number", R"({"onboarded": true, "close_to_tray": 1})", false},
                                           CloseCase{"no_close_to_tray", R"({"onboarded": true})", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A damaged settings file says neither "onboarded" nor "close_to_tray": the
// built-in page opens its wizard, nothing is started, and closing quits.
TEST_F(WindowTest, DamagedSettingsOpenTheWizardAndClosingQuits) {
  settings("{\"close_to_tray\": tr");
  Child& d = desktop();
  ASSERT_TRUE(main_viewable(true)) << d.err();
  ASSERT_TRUE(shows(kSetupPage)) << d.err();
  ASSERT_TRUE(eventually([&] { return screen.colours(1280, 850) > 50; }, 20s)) << "the wizard did not draw";
  screen.close(screen.main_window()->id);
  EXPECT_EQ(d.wait(60s), 0) << d.err();
  EXPECT_FALSE(called("service start"));
  EXPECT_FALSE(called("service stop"));
}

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
  settings(R"({"onboarded": true, "close_to_tray": true})");
  Child& first = desktop();
  ASSERT_TRUE(shows(kFakeStudio)) << first.err();
  screen.close(screen.main_window()->id);
  ASSERT_TRUE(main_viewable(false, 10s));

  Child& second = desktop("second");
  EXPECT_EQ(second.wait(30s), 0) << second.err();
  EXPECT_TRUE(main_viewable(true, 10s));
  EXPECT_TRUE(shows(kFakeStudio, 10s));
  EXPECT_TRUE(first.running());
  // One main window; the tray's own small window has the same name.
  auto windows = screen.named("Tunewick");
  EXPECT_EQ(std::count_if(windows.begin(), windows.end(), [](const Screen::Found& f) { return f.width >= 800; }), 1);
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

// A program of another protocol on the port (it greets as SSH does): the
// same refusal, and the log the card unfolds names it.
TEST_F(WindowTest, AProgramOfAnotherProtocolOnThePortIsRefused) {
  Child listener(tunewick::test_support::ChildSpec{
      .program = "/usr/bin/python3",
      .args = {"-c",
               "import socket\ns = socket.socket()\ns.bind(('127.0.0.1', 0))\ns.listen(8)\n"
               "print(s.getsockname()[1], flush=True)\nheld = []\nwhile True:\n    c, _ = s.accept()\n"
               "    held.append(c)\n    c.sendall(b'SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\\r\\n')\n"},
      .unset = {},
      .set = {},
      .cwd = root, .out = root / "listener.out", .err = root / "listener.err"});
  ASSERT_TRUE(eventually([&] { return slurp(root / "listener.out").find('\n') != std::string::npos; }, 30s));
  port = static_cast<std::uint16_t>(std::stoi(slurp(root / "listener.out")));
  ::setenv("TUNEWICK_HOST", address().c_str(), 1);
  Child& d = desktop();
  ASSERT_TRUE(main_viewable(true)) << d.err();
  ASSERT_TRUE(shows(kSetupPage)) << d.err();
  ASSERT_TRUE(eventually([&] { return screen.count(kWarning, 0, 0, 1280, 850) > 20; }, 20s));
  std::this_thread::sleep_for(800ms);  // the unfolded log draws
  screenshot("another-protocol");
  EXPECT_FALSE(called("service start"));
  EXPECT_TRUE(d.running());
}

TEST_F(WindowTest, OnAScreenSmallerThanTheWindowItFitsTheScreen) {
  // A display of its own, 800 pixels tall: 850 would hide the bottom of the
  // page, where the studio keeps its play bar.
  Child xvfb(tunewick::test_support::ChildSpec{
      .program = "/usr/bin/Xvfb",
      .args = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
      .unset = {},
      .set = {},
      .cwd = root,
      .input = "/dev/null",
      .out = root / "xvfb.out",
      .err = root / "xvfb.err"});
  std::string number;
  ASSERT_TRUE(eventually(
      [&] {
        number = slurp(root / "xvfb.out");
        return number.ends_with('\n');
      },
      20s))
      << slurp(root / "xvfb.err");
  const std::string display = ":" + number.substr(0, number.size() - 1);
  const std::string before = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::setenv("DISPLAY", display.c_str(), 1);  // for the program and the screenshot
  Screen small(display.c_str());
  ASSERT_TRUE(small.open());
  Child& d = desktop();
  std::optional<Screen::Found> main;
  EXPECT_TRUE(eventually([&] { return (main = small.main_window()) && main->viewable; }, 30s)) << d.err();
  if (main) {
    EXPECT_EQ(main->width, 1280);
    EXPECT_EQ(main->height, 800);
  }
  std::this_thread::sleep_for(1500ms);  // the setup page drawn
  screenshot("small-screen");
  children.clear();  // before its display goes
  ::setenv("DISPLAY", before.c_str(), 1);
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
