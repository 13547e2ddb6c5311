// The menus and the tray icon of the real program: built in the chosen
// language (read as the application and the indicator export them on the
// session bus), what their items do, and the menu bar photographed open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>

#include "tunewick-desktop/tests/window_fixture.hpp"

namespace tunewick_desktop::window_test {
namespace {

// Starts the desktop program as a child process and checks its menus from outside: the text that
// the menu bar and the tray export is searched for labels and ids, and items are chosen to see
// what becomes of the program and the service. Saved settings, LANG and the fake service's options
// are put in place before desktop() starts the program. Tests then wait until the studio page
// shows or both menus are exported, since a choice made earlier could find no item. Menu bar items
// are chosen by id, tray items by their label in the current language.
class Menus : public WindowTest {
 protected:
  // Waits until both menus are on the bus, in any language.
  bool menus_ready(Child& d) {
    const bool ready =
        eventually([&] { return menu_bar().find("app.menu") != std::string::npos && !tray_menu().empty(); }, 30s);
    // This only records the program's output; the false result lets the caller's ASSERT_TRUE end
    // the test.
    if (!ready) ADD_FAILURE() << d.err();
    return ready;
  }
  // The indicator's id of the tray item with this label.
  std::optional<std::string> tray_item(const std::string& label) {
    std::smatch found;
    // The match keeps iterators into the searched string, so the layout needs a name and must
    // outlive the read of found[1].
    const std::string layout = tray_menu();
    std::string literal;
    for (char c : label) {
      // Labels may hold regex characters: "Quit (keep service running)" has to become "Quit \(keep
      // service running\)", or its parentheses would form a group and match no literal ones.
      if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) literal += '\\';
      literal += c;
    }
    // From "(7, {'label': <'Quit'>" this captures 7. [^}]* stays inside one item's properties, so
    // the id belongs to that label, and the closing quote keeps "Quit" from matching "Quit (keep
    // service running)".
    const std::regex pattern(R"(\((\d+), \{[^}]*'label': <')" + literal + "'>");
    if (!std::regex_search(layout, found, pattern)) return std::nullopt;
    return found[1].str();
  }
  // Chooses a tray item as a tray host does when it is clicked.
  bool choose_in_tray(const std::string& label) {
    auto id = tray_item(label);
    if (!id) return false;
    // Event takes the item's id, the event name, a variant of data and a timestamp. An empty reply
    // counts as a failed choice.
    return !bus_call("/org/ayatana/NotificationItem/main/Menu", "com.canonical.dbusmenu.Event",
                     fmt::format("-- {} clicked \"<0>\" 0", *id))
                .empty();
  }
};

TEST_F(Menus, BothMenusSpeakTheSavedLanguage) {
  // The saved language and LANG differ on purpose, so French labels can only come from the
  // settings.
  settings(R"({"onboarded": true, "interface_language": "fr"})");
  ::setenv("LANG", "ko_KR.UTF-8", 1);
  Child& d = desktop();
  ASSERT_TRUE(menus_ready(d));
  const std::string bar = menu_bar();
  for (const char* label : {"'Tunewick'", "'Rechercher des mises à jour…'", "'Configuration…'", "'Se reconnecter au service'",
                            "'Afficher le dernier fichier enregistré'", "'Arrêter le service et quitter'",
                            "'Fermer le client (le service continue)'", "'Édition'", "'Annuler'", "'Rétablir'",
                            "'Couper'", "'Copier'", "'Coller'", "'Tout sélectionner'"}) {
    EXPECT_NE(bar.find(label), std::string::npos) << label << "\n" << bar;
  }
  // The items name their ids, in the order of the menu.
  const auto at = [&](const char* id) { return bar.find(fmt::format("'target': <'{}'>", id)); };
  EXPECT_LT(at("check-updates"), at("setup"));
  EXPECT_LT(at("setup"), at("reconnect"));
  EXPECT_LT(at("reconnect"), at("reveal"));
  EXPECT_LT(at("reveal"), at("stop"));
  EXPECT_LT(at("stop"), at("quit"));

  const std::string tray = tray_menu();
  // Positions in the exported text stand for the order of the items. The quotes are part of each
  // search, so 'Quitter' does not find the longer label that begins with the same word.
  std::vector<std::size_t> places;
  for (const char* label : {"'Afficher Tunewick'", "'Rechercher des mises à jour…'", "'separator'", "'Quitter'",
                            "'Quitter (le service continue)'", "'Arrêter le service et quitter'"}) {
    places.push_back(tray.find(label));
    EXPECT_NE(places.back(), std::string::npos) << label << "\n" << tray;
  }
  EXPECT_TRUE(std::is_sorted(places.begin(), places.end())) << tray;
  EXPECT_EQ(tray.find("checkmark"), std::string::npos) << "tray items must not look like check boxes\n" << tray;

  ASSERT_TRUE(shows(kFakeStudio)) << d.err();
  screen.click(30, 12);  // the "Tunewick" menu of the menu bar
  // The open menu needs time to be drawn before it is photographed.
  std::this_thread::sleep_for(1s);
  screenshot("menus-french");
  screen.click(90, 12);  // the Edit menu
  std::this_thread::sleep_for(1s);
  screenshot("menus-french-edit");
}

// One row of the table: what is saved, the system locale, and the update item's label that both
// menus must then show.
struct LanguageCase {
  const char* name;
  const char* settings;  // nullptr: none
  const char* locale;
  const char* check_label;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures instead
// of the struct's raw bytes.
void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.name; }
class Languages : public Menus, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(Languages, SavedLanguageFirstThenTheSystemLocale) {
  if (GetParam().settings) settings(GetParam().settings);
  ::setenv("LANG", GetParam().locale, 1);
  Child& d = desktop();
  ASSERT_TRUE(menus_ready(d));
  const std::string label = fmt::format("'{}'", GetParam().check_label);
  EXPECT_NE(menu_bar().find(label), std::string::npos) << menu_bar();
  EXPECT_NE(tray_menu().find(label), std::string::npos) << tray_menu();
}

// A usable saved language wins: "es" beats a Russian locale. An unknown one ("xx") falls back to
// the locale, and a number under the C locale ends in English. The row names become test names, so
// they keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Languages,
    ::testing::Values(LanguageCase{"brazilian_locale", nullptr, "pt_BR.UTF-8", "Verificar atualizações…"},
                      LanguageCase{"portuguese_locale", nullptr, "pt_PT.UTF-8", "Verificar atualizações…"},
                      LanguageCase{"unknown_saved_language", R"({"interface_language": "xx"})", "ru_RU.UTF-8",
                                   "Проверить обновления…"},
                      LanguageCase{"saved_before_locale", R"({"interface_language": "es"})", "ru_RU.UTF-8",
                                   "Buscar actualizaciones…"},
                      LanguageCase{"saved_not_a_text", R"({"interface_language": 7})", "C", "Check for Updates…"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Menus, CloseClientQuitsAndLeavesTheService) {
  Child& d = desktop();
  ASSERT_TRUE(shows(kFakeStudio)) << d.err();
  ASSERT_TRUE(choose("quit"));
  EXPECT_EQ(d.wait(15s), 0) << d.err();
  EXPECT_TRUE(answers());
  EXPECT_FALSE(called("service stop"));
}

TEST_F(Menus, TrayQuitKeepsTheServiceTrayLeaveStopsTheOneItStarted) {
  Child& first = desktop();
  ASSERT_TRUE(shows(kFakeStudio)) << first.err();
  ASSERT_TRUE(menus_ready(first));
  ASSERT_TRUE(choose_in_tray("Quit (keep service running)"));
  EXPECT_EQ(first.wait(15s), 0) << first.err();
  EXPECT_TRUE(answers());
  EXPECT_FALSE(called("service stop"));

  // The next run reuses that service: it did not start it, so "Quit" leaves it.
  Child& second = desktop("second");
  ASSERT_TRUE(shows(kFakeStudio)) << second.err();
  ASSERT_TRUE(menus_ready(second));
  // The same item stops the service in TrayLeaveStopsAServiceThisDesktopStarted; what differs here
  // is only who started it.
  ASSERT_TRUE(choose_in_tray("Quit"));
  EXPECT_EQ(second.wait(15s), 0) << second.err();
  EXPECT_TRUE(answers());
  EXPECT_FALSE(called("service stop"));
}

TEST_F(Menus, TrayLeaveStopsAServiceThisDesktopStarted) {
  Child& d = desktop();
  ASSERT_TRUE(shows(kFakeStudio)) << d.err();
  ASSERT_TRUE(menus_ready(d));
  // The outcome of "Quit" depends on this run having started the service, so that is made certain
  // first.
  ASSERT_TRUE(called("service start"));
  ASSERT_TRUE(choose_in_tray("Quit"));
  EXPECT_EQ(d.wait(60s), 0) << d.err();
  EXPECT_TRUE(called("service stop"));
  // Checked once, without polling: the service must already be gone when the program exits.
  EXPECT_FALSE(answers());
}

TEST_F(Menus, StopServiceStopsItWhoeverStartedIt) {
  // The service has to run before the desktop starts, so that the desktop finds it instead of
  // starting its own.
  start_elsewhere();
  Child& d = desktop();
  ASSERT_TRUE(shows(kFakeStudio)) << d.err();
  ASSERT_TRUE(menus_ready(d));
  ASSERT_TRUE(choose_in_tray("Stop service and quit"));
  EXPECT_EQ(d.wait(60s), 0) << d.err();
  EXPECT_TRUE(called("service stop"));
  EXPECT_FALSE(answers());
}

TEST_F(Menus, AFailedStopFromTheMenuIsShownInTheLanguageAndTheProgramStays) {
  settings(R"({"onboarded": true, "interface_language": "es"})");
  json::Value options = json::Value::object();
  options.set("stop", "fail");
  fake(options);
  Child& d = desktop();
  ASSERT_TRUE(shows(kFakeStudio)) << d.err();
  ASSERT_TRUE(choose("stop"));
  ASSERT_TRUE(eventually([&] { return screen.message_box().has_value(); }, 30s)) << d.err();
  EXPECT_TRUE(screen.main_window()->viewable);  // the window stays while the stop is tried
  // The box belongs to the window, not to the screen's corner.
  EXPECT_EQ(screen.transient_for(screen.message_box()->id), screen.main_window()->id);
  screenshot("stop-failed-from-menu");
  ASSERT_TRUE(answer_box("Return"));
  // A program that wrongly quits after the answer gets time to do so; checked at once, it could
  // still be running.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(d.running());
  EXPECT_TRUE(answers());
}

// The file manager's stand-in, on the test's session bus while it lives.
class FileManager {
 public:
  // The child becomes the Python script, which gets the record's path. If exec fails, _exit ends
  // the child without running the exit handlers it inherited from the test process.
  explicit FileManager(const fs::path& record) : record_(record) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/python3", "/usr/bin/python3", FAKE_FILE_MANAGER, record.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~FileManager() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ready() {
    return eventually([&] { return fs::exists(record_.string() + ".ready"); }, 20s);
  }
  std::string calls() const { return slurp(record_); }

 private:
  fs::path record_;
  pid_t pid_ = -1;
};

TEST_F(Menus, ShowLastSavedFileRevealsOnlyAFileSavedInThisRun) {
  FileManager files(root / "shown");
  ASSERT_TRUE(files.ready());
  json::Value exports = json::Value::object();
  exports.set("flac", json::Value(json::Object{{"body", json::Value("flac bytes")}}));
  json::Value options = json::Value::object();
  options.set("exports", exports);
  // The page starts the export only when "s" is pressed, which lets the test choose "reveal" once
  // before anything is saved.
  options.set("script",
              "window.addEventListener('keydown', (e) => { if (e.key === 's') location.href = "
              "'/api/sessions/0123456789abcdef0123456789abcdef/flac#title=Night%20Song'; });");
  fake(options);
  Child& d = desktop();
  ASSERT_TRUE(shows(kFakeStudio)) << d.err();
  ASSERT_TRUE(choose("reveal"));
  // A call that must not come cannot be waited for, so it gets two seconds to appear.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(files.calls(), "");  // nothing saved yet in this run

  screen.press(screen.main_window()->id, "s");
  ASSERT_TRUE(eventually([&] { return screen.showing("tunewick-desktop", 400).has_value(); }, 30s)) << d.err();
  // The dialog may show before it takes keys.
  std::this_thread::sleep_for(500ms);
  screen.press(screen.showing("tunewick-desktop", 400)->id, "Return");
  // The file must be in place before "reveal" is chosen again, or there would still be nothing to
  // show.
  ASSERT_TRUE(eventually([&] { return fs::exists(root / "Night Song.flac"); }, 30s)) << d.err();
  ASSERT_TRUE(choose("reveal"));
  EXPECT_TRUE(eventually([&] { return !files.calls().empty(); }, 20s));
  // The whole record is compared, so exactly one request was made. The name on disk has a space,
  // which the file URI carries as %20.
  EXPECT_EQ(files.calls(), "ShowItems file://" + (root / "Night%20Song.flac").string() + "\n");
}

}  // namespace
}  // namespace tunewick_desktop::window_test
