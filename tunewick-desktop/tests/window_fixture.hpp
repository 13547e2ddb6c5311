// The fixture of the window tests: the real desktop program in an X display
// and a D-Bus session of its own, beside the fake service program, in a
// home folder of the test's own; what it records, and the ways the test
// operates it (the close button, keys, the menus over the session bus).
#pragma once

#include <algorithm>
#include <fstream>
#include <sstream>

#include "shared/address.hpp"
#include "shared/atomic_file.hpp"
#include "tunewick-desktop/tests/ports.hpp"
#include "tunewick-desktop/tests/window_support.hpp"

namespace tunewick_desktop::window_test {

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
    // English unless a test asks for another language, whatever the
    // terminal the tests run in speaks.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) ::unsetenv(name);
    ::setenv("LANG", "C.UTF-8", 1);
    port = test_ports::free_port();
    ::setenv("TUNEWICK_HOST", address().c_str(), 1);
    // No release feed answers, so no update check of the program's own asks
    // anything in a test that is not about updates.
    ::setenv("TUNEWICK_UPDATE_URL", "http://127.0.0.1:9/latest.json", 1);
    fake({});
    // Set up once already, so the built-in page starts the service at once;
    // a first start's wizard is what the setup tests take away.
    settings(R"({"onboarded": true})");
  }
  void TearDown() override {
    if (HasFailure()) screenshot(std::string("failed-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The window's web processes, and whatever else a desktop started, write
    // into the test's folder until they end, also after the desktop itself
    // has gone: each desktop's session ends whole before the folder goes.
    for (const auto& child : children) EXPECT_TRUE(end_session(child->pid())) << "a process of the desktop still runs";
    children.clear();
    // The fake service leads a session of its own.
    if (auto pid = tunewick::address::announced_pid()) {
      if (slurp(fmt::format("/proc/{}/cmdline", *pid)).find("_serve") != std::string::npos) {
        EXPECT_TRUE(end_session(*pid)) << "the fake service still runs";
      }
    }
    fs::remove_all(root);
  }

  std::string address() const { return fmt::format("http://127.0.0.1:{}/", port); }
  void fake(json::Value options) {
    options.set("calls", (root / "calls").string());
    options.set("requests", (root / "requests").string());
    ::setenv("FAKE_TUNEWICK", options.dump().c_str(), 1);
  }
  // Replaces the settings file with `text`.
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
    return eventually([&] { return screen.pixel(20, kBelowMenuBar) == page; }, limit);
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
  // The system's handler of web addresses: a program that notes each
  // address it is given in <root>/opened, and handles folders too.
  void record_opened() {
    const fs::path handler = root / "bin" / "record-opened";
    std::ofstream(handler) << "#!/bin/sh\necho \"$1\" >> '" << (root / "opened").string() << "'\n";
    fs::permissions(handler, fs::perms::owner_all);
    fs::create_directories(root / "data" / "applications");
    std::ofstream(root / "data" / "applications" / "record-opened.desktop")
        << "[Desktop Entry]\nType=Application\nName=Record\nExec=" << handler.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;\nNoDisplay=true\n";
    fs::create_directories(root / "config");
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=record-opened.desktop\n"
           "x-scheme-handler/https=record-opened.desktop\ninode/directory=record-opened.desktop\n";
  }
  std::vector<std::string> opened() { return lines_of("opened"); }

  // One call on the session bus; its printed reply, or "" when it failed.
  std::string bus_call(const std::string& object, const std::string& method, const std::string& arguments,
                       const std::string& destination = "org.tunewick.Desktop") {
    const fs::path out = root / "bus-reply";
    const std::string command =
        fmt::format("LC_ALL=C.UTF-8 gdbus call --session --dest {} --object-path {} --method {} {} > '{}' 2>&1",
                    destination, object, method, arguments, out.string());
    const int rc = std::system(command.c_str());
    std::string reply = slurp(out);
    return rc == 0 ? reply : "";
  }
  // Chooses a menu item by its id, as the menu bar does.
  bool choose(const std::string& id) {
    return !bus_call("/org/tunewick/Desktop", "org.gtk.Actions.Activate", fmt::format("menu \"[<'{}'>]\" \"{{}}\"", id))
                .empty();
  }
  // The labels of the application menu as the application exports them.
  std::string menu_bar() {
    return bus_call("/org/tunewick/Desktop/menus/menubar", "org.gtk.Menus.Start", "\"[0,1,2,3,4]\"");
  }
  // The tray menu as the indicator exports it to tray hosts.
  std::string tray_menu() {
    return bus_call("/org/ayatana/NotificationItem/main/Menu", "com.canonical.dbusmenu.GetLayout", "-- 0 -1 \"@as []\"");
  }
  // Waits for a message box and answers it with a key ("Return" for the
  // default button, "Escape" to close it).
  bool answer_box(const char* key, std::chrono::milliseconds limit = 30s) {
    if (!eventually([&] { return screen.message_box().has_value(); }, limit)) return false;
    std::this_thread::sleep_for(300ms);  // until it takes keys
    // A busy machine may show the box longer before it takes keys: a key it
    // missed is pressed again while it stays.
    for (int tries = 0; tries < 4; ++tries) {
      const auto box = screen.message_box();
      if (!box) return true;
      screen.press(box->id, key);
      if (eventually([&] { return !screen.message_box().has_value(); }, 5s)) return true;
    }
    return false;
  }

  Screen screen;
  fs::path root;
  std::uint16_t port = 0;
  std::vector<std::unique_ptr<Child>> children;
};


}  // namespace tunewick_desktop::window_test
