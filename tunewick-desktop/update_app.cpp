// The update flow over the window shell: its dialogs, the main window's
// title, the launcher, the program's own key and file, and the threads that
// run checks.
#include <cstdio>
#include <thread>

#include "shared/thread_safety.hpp"
#include "shared/update.hpp"
#include "tunewick-desktop/detach.hpp"
#include "tunewick-desktop/launch.hpp"
#include "tunewick-desktop/main_window.hpp"
#include "tunewick-desktop/menu_text.hpp"
#include "tunewick-desktop/shell/app.hpp"
#include "tunewick-desktop/shell/window.hpp"
#include "tunewick-desktop/update.hpp"

namespace tunewick_desktop::update {
namespace {

constexpr std::chrono::seconds kFirstCheck{3};
constexpr std::chrono::seconds kBetweenChecks{86'400};
constexpr const char* kTitle = "Tunewick";

tunewick::Mutex restart_mutex;
std::optional<std::filesystem::path> restart_into TW_GUARDED_BY(restart_mutex);

}  // namespace

class AppHost final : public Host {
 public:
  explicit AppHost(shell::App& app) : app_(app) {}

  std::string text(std::string_view key, const std::vector<std::pair<std::string, std::string>>& pairs) override {
    return app_.state<menu_text::Current>()->fill(key, pairs);
  }
  std::optional<std::string> ask(const std::string& text, const std::vector<std::string>& buttons) override {
    return app_.ask(kTitle, text, buttons);
  }
  void message(const std::string& text, Box kind) override {
    app_.message(kTitle, text, kind == Box::error ? shell::MessageKind::error : shell::MessageKind::info);
  }
  // The main window lives as long as the program once start-up made it.
  bool has_window() override { return true; }
  void set_title(const std::string& title) override {
    shell::App* app = &app_;
    app_.post([app, title] {
      if (shell::Window* main = app->window(kMainWindow)) main->set_title(title);
    });
  }
  tunewick::Result<bool> activity() override { return app_.state<Launcher>()->activity(); }
  bool owns_service() override { return app_.state<Launcher>()->owns_service(); }
  tunewick::Status stop_service() override { return app_.state<Launcher>()->stop(); }
  std::string feed() override { return tunewick::update::manifest_url(); }
  // The key compiled into the program, never one from the settings or the
  // environment.
  std::string public_key() override { return app_.context().updater.public_key; }
  tunewick::Result<std::filesystem::path> target() override { return install_target(); }
  void restart(const std::filesystem::path& program) override {
    {
      tunewick::MutexLock lock(restart_mutex);
      restart_into = program;
    }
    // The program ends first, so the new one is the only instance when it
    // starts; main() starts it once the event loop is over.
    app_.exit(0);
  }
  void log(const std::string& line) override { std::fprintf(stderr, "%s\n", line.c_str()); }
  Pending& pending() override { return *app_.state<Pending>(); }

 private:
  shell::App& app_;
};

void watch(shell::App& app) {
  shell::App* handle = &app;
  detach([handle] {
    AppHost host(*handle);
    std::this_thread::sleep_for(kFirstCheck);
    for (;;) {
      check_now(host, false);
      std::this_thread::sleep_for(kBetweenChecks);
    }
  });
}

void check(shell::App& app, bool manual) {
  shell::App* handle = &app;
  detach([handle, manual] {
    AppHost host(*handle);
    check_now(host, manual);
  });
}

tunewick::Status install_on_exit(shell::App& app) {
  AppHost host(app);
  return install_pending(host, false);
}

std::optional<std::filesystem::path> restart_requested() {
  tunewick::MutexLock lock(restart_mutex);
  return restart_into;
}

}  // namespace tunewick_desktop::update
