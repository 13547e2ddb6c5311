/*
 * Shows, redirects and leaves the program's window. The first two functions do nothing when the
 * window does not exist, while leave() goes on to exit without it.
 */
#include "tunewick-desktop/main_window.hpp"

#include <fmt/format.h>

#include "tunewick-desktop/detach.hpp"
#include "tunewick-desktop/launch.hpp"
#include "tunewick-desktop/menu_text.hpp"
#include "tunewick-desktop/shell/origin.hpp"
#include "tunewick-desktop/shell/window.hpp"

namespace tunewick_desktop {

void show_window(shell::App& app) {
  shell::Window* window = app.window(kMainWindow);
  if (!window) return;
  window->show();
  window->unminimize();
  window->focus();
}

void open_launcher(shell::App& app, const std::string& suffix) {
  shell::Window* window = app.window(kMainWindow);
  if (!window) return;
  window->navigate(fmt::format("{}/index.html{}", shell::kPageOrigin, suffix));
}

void leave(shell::App& app) {
  auto launcher = app.state<Launcher>();
  if (!launcher->owns_service()) {
    app.exit(0);  // a service someone else started keeps running
    return;
  }
  // The window is hidden first because the stop waits for a command, which happens on a detached
  // thread. A failed stop is shown, yet the program still exits, unlike in stop_and_quit().
  if (shell::Window* window = app.window(kMainWindow)) window->hide();
  auto texts = app.state<menu_text::Current>();
  shell::App* handle = &app;
  detach([handle, launcher, texts] {
    if (auto stopped = launcher->stop(); !stopped) {
      handle->message("Tunewick", texts->fill("stop_failed_running", {{"error", stopped.error().chain_text()}}));
    }
    handle->exit(0);
  });
}

}  // namespace tunewick_desktop
