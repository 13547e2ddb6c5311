// The main window's navigations, saves and page dialogs with the real
// program: a studio page (the fake service's, with a script of the test's)
// follows links, asks for the setup page, exports audio, hands over files
// and asks questions; the test answers the native dialogs with keys.
#include <gtest/gtest.h>

#include "tunewick-desktop/tests/window_fixture.hpp"

namespace tunewick_desktop::window_test {
namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";

class Navigation : public WindowTest {
 protected:
  // The fake studio page runs `script` once it has loaded; `exports` are
  // the audio the fake service answers.
  void studio(const std::string& script, json::Value exports = json::Value::object()) {
    json::Value options = json::Value::object();
    options.set("script", script);
    options.set("exports", std::move(exports));
    fake(options);
  }
  static json::Value audio(const char* format, const char* body, bool cut = false) {
    json::Value exports = json::Value::object();
    exports.set(format, json::Value(json::Object{{"body", json::Value(body)}, {"cut", json::Value(cut)}}));
    return exports;
  }
  // The save dialog: wide, showing, and titled with the program's name.
  std::optional<Screen::Found> save_dialog() { return screen.showing("tunewick-desktop", 400); }
  // Waits for the save dialog and accepts the proposed name in the proposed
  // folder (the home folder, where the program runs).
  bool accept_save(Child& d) {
    if (!eventually([&] { return save_dialog().has_value(); }, 30s)) {
      ADD_FAILURE() << "no save dialog\n" << d.err();
      return false;
    }
    std::this_thread::sleep_for(700ms);  // until it takes keys
    // A busy machine may show the dialog longer before it takes keys: a key
    // it missed is pressed again while it stays.
    for (int tries = 0; tries < 4; ++tries) {
      const auto dialog = save_dialog();
      if (!dialog) return true;
      screen.press(dialog->id, "Return");
      if (eventually([&] { return !save_dialog().has_value(); }, 5s)) return true;
    }
    return false;
  }
  // Names in the home folder that a save may have left.
  std::vector<std::string> temporary_files() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(root)) {
      if (entry.path().filename().string().starts_with(".tmp")) found.push_back(entry.path().filename().string());
    }
    return found;
  }
};

TEST_F(Navigation, OtherSitesOpenInTheSystemBrowserAndThePageStays) {
  record_opened();
  // The last link opens a new window when it is clicked (pages may open
  // windows only on the user's click). Its text is transparent: drawn, it
  // could cover the pixel that tells the page is still shown.
  studio(
      "setTimeout(() => { location.href = 'https://example.com/page?x=1#y'; }, 300);"
      "setTimeout(() => { location.href = 'mailto:me@example.com'; }, 900);"
      "setTimeout(() => { location.href = 'http://ui.localhost/index.html'; }, 1500);"
      "setTimeout(() => { const link = document.createElement('a'); link.href = 'https://example.org/window';"
      " link.target = '_blank'; link.textContent = 'elsewhere';"
      " link.style.cssText = 'position:fixed;left:0;top:0;width:100%;height:100%;display:block;color:transparent';"
      " document.body.append(link); fetch('/report?still=here'); }, 2100);");
  Child& d = desktop();
  ASSERT_TRUE(eventually([&] { return requested("GET /report?still=here"); }, 40s)) << d.err();
  const std::set<::Window> before = screen.showing_windows();
  screen.click(600, 400);
  ASSERT_TRUE(eventually([&] { return opened().size() >= 3; }, 20s)) << slurp(root / "opened") << d.err();
  EXPECT_EQ(opened(), (std::vector<std::string>{"https://example.com/page?x=1#y", "http://ui.localhost/index.html",
                                                "https://example.org/window"}));
  EXPECT_TRUE(shows(kFakeStudio, 1s));
  // No window of any title or size came up beside the ones that showed.
  EXPECT_EQ(screen.showing_windows(), before) << "a page made a new window";
}

// A script that opens a window on the user's click follows the same rule as
// a link with a target: web addresses (another site's or the service's own)
// go to the system browser, others are dropped, and no window is made.
TEST_F(Navigation, WindowsAScriptOpensOnAClickGoToTheSystemBrowser) {
  record_opened();
  studio(
      "setTimeout(() => { const targets = ['https://example.org/popup?a=1', '/studio/help', 'mailto:me@example.com'];"
      " targets.forEach((target, i) => { const area = document.createElement('div');"
      " area.style.cssText = `position:fixed;top:0;height:100%;left:${i * 33}%;width:33%`;"
      " area.addEventListener('click', () => { window.open(target); fetch('/report?clicked=' + i); });"
      " document.body.append(area); }); fetch('/report?areas=ready'); }, 300);");
  Child& d = desktop();
  ASSERT_TRUE(eventually([&] { return requested("GET /report?areas=ready"); }, 40s)) << d.err();
  ASSERT_TRUE(screen.main_window());
  const int width = screen.main_window()->width;
  const std::set<::Window> before = screen.showing_windows();
  for (int i = 0; i < 3; ++i) {
    screen.click(width * (i * 33 + 16) / 100, 500);
    ASSERT_TRUE(eventually([&] { return requested(fmt::format("GET /report?clicked={}", i)); }, 20s)) << i << d.err();
  }
  ASSERT_TRUE(eventually([&] { return opened().size() >= 2; }, 20s)) << slurp(root / "opened") << d.err();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(opened(), (std::vector<std::string>{"https://example.org/popup?a=1", address() + "studio/help"}));
  EXPECT_TRUE(shows(kFakeStudio, 1s));
  // No window of any title or size came up beside the ones that showed.
  EXPECT_EQ(screen.showing_windows(), before) << "a page made a new window";
}

TEST_F(Navigation, TheSetupAddressShowsTheBuiltInPageAgain) {
  studio("if (!sessionStorage.getItem('asked')) { sessionStorage.setItem('asked', '1');"
         " setTimeout(() => { location.href = '/__desktop/setup?task=tts'; }, 500); }");
  Child& d = desktop();
  ASSERT_TRUE(eventually([&] { return requested("GET /report?bridge=undefined&handler=undefined"); }, 40s));
  // The built-in page comes back on its model step while the service runs;
  // it starts nothing and stays until the user starts.
  ASSERT_TRUE(shows(kSetupPage)) << d.err();
  ASSERT_TRUE(eventually([&] { return screen.colours(1280, 850) > 50; }, 20s)) << "the wizard did not draw";
  std::this_thread::sleep_for(1500ms);
  screenshot("setup-again");
  EXPECT_TRUE(shows(kSetupPage, 1s));
  auto requests = lines_of("requests");
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /?client=desktop&save_inputs=1"), 1);
  auto calls = lines_of("calls");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "service start " + address()), 1);
}

TEST_F(Navigation, AnAudioExportIsSavedThroughTheDialogUnderTheSongsTitle) {
  studio("setTimeout(() => { location.href = '/api/sessions/" + kId + "/flac#title=My%20Song'; }, 500);",
         audio("flac", "the flac bytes"));
  Child& d = desktop();
  ASSERT_TRUE(eventually([&] { return save_dialog().has_value(); }, 40s)) << d.err();
  std::this_thread::sleep_for(700ms);
  screenshot("save-dialog");
  ASSERT_TRUE(accept_save(d));
  ASSERT_TRUE(eventually([&] { return fs::exists(root / "My Song.flac"); }, 20s)) << d.err();
  EXPECT_EQ(slurp(root / "My Song.flac"), "the flac bytes");
  EXPECT_TRUE(temporary_files().empty());
  EXPECT_TRUE(requested("GET /api/sessions/" + kId + "/flac"));  // fetched without its fragment
  EXPECT_TRUE(shows(kFakeStudio, 1s));
}

TEST_F(Navigation, ACutOffDownloadLeavesNoFileAndSaysSo) {
  studio("setTimeout(() => { location.href = '/api/sessions/" + kId + "/wav#title=Cut'; }, 500);",
         audio("wav", "only a part", true));
  Child& d = desktop();
  ASSERT_TRUE(accept_save(d));
  ASSERT_TRUE(eventually([&] { return screen.message_box().has_value(); }, 30s)) << d.err();
  std::this_thread::sleep_for(500ms);
  screenshot("save-incomplete");
  EXPECT_FALSE(fs::exists(root / "Cut.wav"));
  EXPECT_TRUE(temporary_files().empty());
  ASSERT_TRUE(answer_box("Return"));
  EXPECT_TRUE(d.running());
}

TEST_F(Navigation, ThePagesOwnObjectUrlsGetTheSaveDialogToo) {
  studio(
      "setTimeout(() => { const url = URL.createObjectURL(new Blob(['X:1\\nK:C\\nCDEF|'], {type: 'text/plain'}));"
      " const link = document.createElement('a'); link.href = url; link.download = 'Night Song.abc';"
      " document.body.append(link); link.click(); }, 500);");
  Child& d = desktop();
  ASSERT_TRUE(accept_save(d));
  ASSERT_TRUE(eventually([&] { return fs::exists(root / "Night Song.abc"); }, 20s)) << d.err();
  EXPECT_EQ(slurp(root / "Night Song.abc"), "X:1\nK:C\nCDEF|");
  EXPECT_TRUE(temporary_files().empty());
}

TEST_F(Navigation, GenerationInputsAreSavedAsHandedOver) {
  const std::string document =
      R"({"format":"tunewick-generation-inputs","version":1,"runtime":{"model":"brevix"},"options":{"caption":"rain"}})";
  studio("setTimeout(() => { const p = new URLSearchParams(); p.set('title', 'Rain'); p.set('json', " +
         json::Value(document).dump() + "); location.href = '/__desktop/inputs#' + p; }, 500);");
  Child& d = desktop();
  ASSERT_TRUE(accept_save(d));
  ASSERT_TRUE(eventually([&] { return fs::exists(root / "Rain.json"); }, 20s)) << d.err();
  EXPECT_EQ(slurp(root / "Rain.json"), document);
}

TEST_F(Navigation, PageQuestionsAreNativeBoxesThatWaitForAnAnswer) {
  studio(
      "setTimeout(() => { const first = confirm('Delete this song?');"
      " fetch('/report?first=' + first).then(() => { const second = confirm('Really?');"
      " return fetch('/report?second=' + second); }).then(() => { const name = prompt('Name?', 'Rain');"
      " fetch('/report?name=' + name); }); }, 500);");
  Child& d = desktop();
  ASSERT_TRUE(eventually([&] { return screen.message_box().has_value(); }, 40s)) << d.err();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(screen.message_box().has_value()) << "the question went away unanswered";
  EXPECT_FALSE(requested("GET /report?first=true") || requested("GET /report?first=false"));
  screenshot("page-confirm");
  ASSERT_TRUE(answer_box("Escape"));
  EXPECT_TRUE(eventually([&] { return requested("GET /report?first=false"); }));
  ASSERT_TRUE(answer_box("Return"));
  EXPECT_TRUE(eventually([&] { return requested("GET /report?second=true"); }));
  ASSERT_TRUE(answer_box("Return"));
  EXPECT_TRUE(eventually([&] { return requested("GET /report?name=Rain"); }));
}

}  // namespace
}  // namespace tunewick_desktop::window_test
