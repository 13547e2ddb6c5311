// The command bridge of the real program, called by a probe page served as
// the built-in page: what each command answers, which calls are refused
// before they run, and that frames inside the page, of its own origin or of
// the service's, reach no command at all.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <sstream>

#include <fmt/ranges.h>

#include "shared/settings.hpp"

#include "shared/tests/http_thread.hpp"
#include "tunewick-desktop/tests/window_fixture.hpp"

namespace tunewick_desktop::window_test {
namespace {

// The service at the desktop's address, as far as the probe needs one: it
// answers as this service, ready, serves a studio page, collects what the
// probe page and its frames report, and serves the frame of its own origin
// that pretends to be the built-in page and posts a call to the top window.
class Recorder {
 public:
  // Handlers are set first, then the port is bound, then the thread starts, so address() is valid
  // once the constructor returns and no request meets a missing route. The handlers run on the
  // server's threads, hence the lock wherever they store something.
  Recorder() {
    server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(mutex_);
      // The target keeps the query string, which the path would lose. The tests need it to tell
      // "GET /?client=desktop&save_inputs=1&lang=fr" from the same request without a language.
      requests_.push_back(req.method + " " + req.target);
    });
    server_.Get("/api/identity", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"service": "tunewick", "version": "0.3.2"})", "application/json");
    });
    server_.Get("/api/info", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"readiness": "ready", "busy": false, "queued": []})", "application/json");
    });
    // Matches by path alone, so the studio page is served whatever parameters the desktop adds.
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>Studio</title><p>studio</p>", "text/html");
    });
    server_.Post("/result", [this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      // The probe waits for each post before it makes its next call, so the order here is the
      // order of the calls, with the probe's own bridge report first.
      results_.push_back(tunewick::test_support::js(req.body));
    });
    server_.Post(R"(/(inner|frame))", [this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      // Keyed by path, "/inner" or "/frame"; a second report from the same frame would replace the
      // first.
      frames_[req.path] = req.params.empty() ? "" : query_of(req);
    });
    // The frame tries three ways in: the native message handler, the parent's bridge object, and a
    // forged call message. Reading a property of a parent of another origin throws, which becomes
    // "blocked". It reports after 1.5 seconds, so that a reply to the forged call would have had
    // time to arrive.
    server_.Get("/frame.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<!doctype html><html><body><script>
const handlers = window.webkit && window.webkit.messageHandlers;
let replied = false;
window.addEventListener('message', (e) => { if (e.data && e.data.tunewickBridge === 'reply') replied = true; });
parent.postMessage({ tunewickBridge: 'call', id: 7, command: 'set_language', args: { language: 'ja' } }, '*');
let outer;
try { outer = typeof parent.tunewickDesktop; } catch (e) { outer = 'blocked'; }
setTimeout(() => fetch('/frame?handler=' + typeof (handlers && handlers.tunewick) + '&parent=' + outer +
                       '&replied=' + replied, { method: 'POST' }), 1500);
</script></body></html>)",
                      "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tunewick::test_support::listen_in_thread(server_);
  }
  ~Recorder() {
    // stop() makes the listening call return, so it has to come before join(). The join in turn
    // has to come before the members go, since the handlers use the mutex and the lists.
    server_.stop();
    thread_.join();
  }
  std::string address() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Compares the whole line, method and query included; a part of it does not match.
  bool requested(const std::string& line) {
    std::lock_guard lock(mutex_);
    return std::find(requests_.begin(), requests_.end(), line) != requests_.end();
  }
  // Returns a copy, so a caller can walk it while more outcomes arrive. Two calls may therefore
  // give lists of different length.
  std::vector<json::Value> results() {
    std::lock_guard lock(mutex_);
    return results_;
  }
  // No value means that the frame has not reported yet; an empty string means that it reported
  // without parameters.
  std::optional<std::string> frame(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto found = frames_.find(path);
    if (found == frames_.end()) return std::nullopt;
    return found->second;
  }

 private:
  // Puts the parameters in a fixed order whatever order the request held them in, so a test can
  // compare one string, such as "handler=undefined&parent=blocked&replied=false". Absent keys are
  // left out.
  static std::string query_of(const httplib::Request& req) {
    std::string out;
    for (const char* key : {"bridge", "handler", "parent", "replied"}) {
      if (req.has_param(key)) out += std::string(out.empty() ? "" : "&") + key + "=" + req.get_param_value(key);
    }
    return out;
  }
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards the three containers below. The port needs no lock, being set before the thread starts.
  std::mutex mutex_;
  std::vector<json::Value> results_;
  std::map<std::string, std::string> frames_;
  std::vector<std::string> requests_;
};

class Bridge : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // Runs after the base SetUp, which prepares the folders under root. The probe takes the
    // program's place under the program's own name, so that desktop() starts it.
    fs::copy_file(BRIDGE_PROBE, root / "bin" / "tunewick-desktop", fs::copy_options::overwrite_existing);
    ::setenv("PROBE_REPORT", recorder.address().c_str(), 1);
    ::setenv("TUNEWICK_HOST", (recorder.address() + "/").c_str(), 1);
  }
  Child& probe(const json::Value& calls) {
    ::setenv("PROBE_CALLS", calls.dump().c_str(), 1);
    // The calls travel in the environment, which a child process receives when it starts, so they
    // have to be set before this line.
    return desktop();
  }
  // Listens from its construction on, before SetUp asks for its address.
  Recorder recorder;
};

TEST_F(Bridge, FramesInsideTheBuiltInPageReachNoCommand) {
  Child& d = probe(json::Value(json::Array{}));
  // Both frames have to report before anything is compared; the service's frame alone takes 1.5
  // seconds.
  ASSERT_TRUE(eventually([&] { return recorder.frame("/frame") && recorder.frame("/inner"); }, 40s)) << d.err();
  EXPECT_EQ(*recorder.frame("/inner"), "bridge=undefined&handler=undefined");
  EXPECT_EQ(*recorder.frame("/frame"), "handler=undefined&parent=blocked&replied=false");
  ASSERT_FALSE(recorder.results().empty());
  EXPECT_EQ(recorder.results()[0]["bridge"], json::Value("object"));  // the top frame has it
  // Leaves time for a wrongly accepted call to reach the settings file before it is read.
  std::this_thread::sleep_for(1s);
  // The other origin's call went nowhere: no language was saved.
  EXPECT_FALSE(tunewick::settings::read().contains("interface_language"));
}

struct Expected {
  json::Value call;  // [command, arguments]
  // Gets the object the probe posted: "command" with either "value" or "error".
  std::function<void(const json::Value& outcome)> check;
};

void error_is(const json::Value& outcome, const std::string& text) {
  EXPECT_EQ(outcome["error"], json::Value(text)) << outcome.dump();
}
// For messages of which only a part is fixed. The ASSERT leaves just this helper, which is enough
// to keep a missing or non-string error from being dereferenced; the test itself goes on.
void error_has(const json::Value& outcome, const std::string& part) {
  const std::string* text = outcome["error"].as_string();
  ASSERT_NE(text, nullptr) << outcome.dump();
  EXPECT_NE(text->find(part), std::string::npos) << *text;
}
// "null" also stands for a command that answers nothing, because the probe turns undefined into
// null before posting.
void value_is(const json::Value& outcome, const std::string& json_text) {
  EXPECT_EQ(outcome["value"], tunewick::test_support::js(json_text)) << outcome.dump();
  EXPECT_FALSE(outcome.contains("error")) << outcome.dump();
}

// `args` has to be JSON text. The result is the two-element array that PROBE_CALLS expects.
json::Value call(const char* command, const char* args) {
  return json::Value(json::Array{json::Value(command), tunewick::test_support::js(args)});
}

TEST_F(Bridge, CommandsAnswerTheBuiltInPage) {
  const fs::path models = root / "models";
  fs::create_directories(models);
  // Blanks before the path and a blank and a tab after it; the inspect_models row expects the path
  // back without them.
  const std::string spaced = json::Value("  " + models.string() + " \t").dump();
  // The order of the rows matters. setup_status has to come before begin_setup to find nothing
  // started, onboarding_state reads the language that the "fr" row saved, and the first
  // open_studio has to run before the service is ready. The last open_studio takes the page away,
  // so nothing can follow it.
  std::vector<Expected> table = {
      {call("Onboarding_State", "{}"), [](auto& o) { error_is(o, "Unknown command Onboarding_State"); }},
      {call("set_language", "{}"), [](auto& o) { error_has(o, "missing required key language"); }},
      {call("set_language", R"({"language": 5})"), [](auto& o) { error_has(o, "expected a string"); }},
      {call("set_language", R"({"language": "pt-br"})"), [](auto& o) { error_is(o, "Unknown language pt-br"); }},
      {call("set_language", R"({"language": "fr"})"), [](auto& o) { value_is(o, "null"); }},
      {call("apply_setup", R"({"launch": {"model": "brevix"}})"), [](auto& o) { error_has(o, "missing required key sheetsage2"); }},
      {call("apply_setup", R"({"launch": {"model": "brevix"}, "sheetsage2": "yes"})"),
       [](auto& o) { error_has(o, "expected a boolean"); }},
      {call("apply_setup",
            R"({"models": null, "launch": {"model": "audiocpp", "audiocpp": "m", "audiocpp_version": "97ec89001d49"},
                "sheetsage2": false})"),
       [](auto& o) { error_is(o, "Choose an audio.cpp model directory first"); }},
      {call("setup_status", "{}"), [](auto& o) { value_is(o, R"({"lines": [], "error": null, "ready": false, "busy": false})"); }},
      {call("download_status", "{}"), [](auto& o) { EXPECT_EQ(o["value"]["running"], json::Value(false)) << o.dump(); }},
      {call("stop_download", "{}"), [](auto& o) { value_is(o, "null"); }},
      {call("inspect_models", ("{\"path\": " + spaced + ", \"precision\": \"fp99\"}").c_str()),
       [&](auto& o) {
         EXPECT_EQ(o["value"]["path"], json::Value(models.string())) << o.dump();
         EXPECT_EQ(o["value"]["exists"], json::Value(true));
         EXPECT_EQ(o["value"]["audiocpp"], json::Value(json::Array{}));
         EXPECT_EQ(o["value"]["audio_engine_ready"], json::Value(false));
       }},
      {call("models_offer", R"({"request": 5})"), [](auto& o) { error_has(o, "invalid args `request`"); }},
      {call("onboarding_state", "{}"),
       [](auto& o) {
         EXPECT_EQ(o["value"]["running"], json::Value(true)) << o.dump();
         EXPECT_EQ(o["value"]["settings"]["language"], json::Value("fr"));
       }},
      {call("open_studio", R"({"language": "xx"})"), [](auto& o) { error_is(o, "Service is not ready"); }},
      {call("pick_folder", "{}"), [](auto& o) { value_is(o, "null"); }},
      {call("begin_setup", "{}"), [](auto& o) { value_is(o, "null"); }},
      {call("wait_ready", "{}"), [](auto& o) { value_is(o, "true"); }},
      {call("open_studio", R"({"language": "fr"})"), [](auto&) {}},
  };
  json::Array calls;
  for (const Expected& e : table) calls.push_back(e.call);
  Child& d = probe(json::Value(calls));

  // The folder chooser of pick_folder is cancelled, as a user may.
  const std::size_t before_chooser = 16;  // the bridge report and the calls before pick_folder
  // Fifteen calls and the bridge report make 16. The count stands still there because the probe
  // waits for pick_folder's answer, which needs the chooser closed. A row added or removed above
  // pick_folder changes this number.
  ASSERT_TRUE(eventually([&] { return recorder.results().size() == before_chooser; }, 40s))
      << recorder.results().size() << "\n" << d.err();
  ASSERT_TRUE(eventually([&] { return screen.showing("tunewick-desktop", 400).has_value(); }, 20s)) << d.err();
  // The chooser is on screen but may not take keys yet.
  std::this_thread::sleep_for(700ms);
  screen.press(screen.showing("tunewick-desktop", 400)->id, "Escape");

  // The studio page is requested only by the last call, and each earlier outcome was posted before
  // the next call began. Once this line is seen, the results are therefore complete.
  ASSERT_TRUE(eventually([&] { return recorder.requested("GET /?client=desktop&save_inputs=1&lang=fr"); }, 60s))
      << d.err();
  const auto results = recorder.results();
  ASSERT_GE(results.size(), table.size());
  // Outcome i sits at i + 1, behind the bridge report. The last row is left out because its page
  // may be gone before it can post: 19 rows give 18 outcomes to check, at places 1 to 18.
  for (std::size_t i = 0; i + 1 < table.size(); ++i) {
    SCOPED_TRACE(table[i].call.dump());
    EXPECT_EQ(results[i + 1]["command"], table[i].call.as_array()->at(0));
    table[i].check(results[i + 1]);
  }
  // The language choice was saved and the menus rebuilt in it.
  EXPECT_EQ(tunewick::settings::read()["interface_language"], json::Value("fr"));
  EXPECT_NE(menu_bar().find("'Rechercher des mises à jour…'"), std::string::npos) << menu_bar();
  EXPECT_NE(tray_menu().find("'Afficher Tunewick'"), std::string::npos) << tray_menu();
}

// Once the window has been sent to the studio page, a call that the
// built-in page sent right behind open_studio arrives while the window
// already names the studio's address: it is refused before it runs.
TEST_F(Bridge, ACallArrivingAfterTheWindowLeftForTheStudioIsRefusedWithoutRunning) {
  ::setenv("LANG", "C", 1);
  // "together" sends both calls without waiting, so set_language is already under way when
  // open_studio moves the window. Sent one by one, the second might not be sent at all.
  Child& d = probe(json::Value(json::Array{
      call("begin_setup", "{}"), call("wait_ready", "{}"),
      call("together", R"([["open_studio", {}], ["set_language", {"language": "ja"}]])")}));
  // No "lang" in the address, as open_studio was given no language.
  ASSERT_TRUE(eventually([&] { return recorder.requested("GET /?client=desktop&save_inputs=1"); }, 60s))
      << json::Value(recorder.results()).dump() << d.err();
  // A call that was let through would need a moment to save the language and rebuild the menus;
  // checking at once could miss it.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(tunewick::settings::read().contains("interface_language")) << tunewick::settings::read().dump();
  EXPECT_EQ(menu_bar().find("'アップデートを確認…'"), std::string::npos) << menu_bar();
  EXPECT_NE(menu_bar().find("'Check for Updates…'"), std::string::npos) << menu_bar();
}

// The menu bar widgets of the window, as GTK holds them.
std::vector<std::string> shown_menu_labels(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(slurp(file));
  // The probe ends each label with a newline, so each line is one label and the last newline adds
  // no empty entry. It also writes to a second file and renames it, so a read here does not meet a
  // half-written list.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(Bridge, TheWindowsMenuBarFollowsALanguageChangeAtOnce) {
  ::setenv("LANG", "C", 1);
  const fs::path widgets = root / "menu-widgets";
  ::setenv("PROBE_WIDGETS", widgets.c_str(), 1);
  // Each menu's title comes first, then its items: "Tunewick" with six, "Edit" with six. Labels
  // are compared by position, so the Chinese list has to keep the same order.
  const std::vector<std::string> english = {"Tunewick", "Check for Updates…", "Setup…", "Reconnect to service",
                                            "Show last saved file", "Stop service and quit",
                                            "Close client (keep service running)", "Edit", "Undo", "Redo", "Cut",
                                            "Copy", "Paste", "Select All"};
  const std::vector<std::string> chinese = {"Tunewick", "检查更新…", "设置…", "重新连接服务", "显示上次保存的文件",
                                            "停止服务并退出", "关闭客户端（保持服务运行）", "编辑", "撤销", "重做",
                                            "剪切", "复制", "粘贴", "全选"};
  // The window was made, its menu bar in English, before the page loaded.
  Child& d = probe(json::Value(json::Array{call("set_language", R"({"language": "zh"})")}));
  // Two results: the bridge report and the answer to set_language.
  ASSERT_TRUE(eventually([&] { return recorder.results().size() >= 2; }, 40s)) << d.err();
  value_is(recorder.results()[1], "null");
  EXPECT_NE(menu_bar().find("'检查更新…'"), std::string::npos) << menu_bar();  // the exported model
  // The exported menu and the drawn widgets are separate, so the check above does not cover this
  // one. It polls because the probe writes the widgets' texts only every 200 milliseconds.
  EXPECT_TRUE(eventually([&] { return shown_menu_labels(widgets) == chinese; }, 10s))
      << fmt::format("{}", fmt::join(shown_menu_labels(widgets), " | ")) << d.err();
  EXPECT_NE(shown_menu_labels(widgets), english);
  // The positions are screen pixels and rely on the window's menu bar lying at the top left. The
  // pictures are for looking at; nothing is asserted about them.
  screen.click(30, 12);  // the "Tunewick" menu, drawn open
  std::this_thread::sleep_for(1s);
  screenshot("menus-chinese-after-switch");
  screen.click(90, 12);  // the Edit menu
  std::this_thread::sleep_for(1s);
  screenshot("menus-chinese-after-switch-edit");
}

}  // namespace
}  // namespace tunewick_desktop::window_test
