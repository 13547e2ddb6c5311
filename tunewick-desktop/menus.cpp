/*
 * Builds the menu bar and the tray menu, and turns the id of a chosen item into an action.
 * build_menus() and menu_event() are tied together by the id strings alone, so an action id
 * changed in one must change in the other; an id without a branch is ignored. Tray items with a
 * counterpart in the menu bar carry a "tray-" id and run the same branch.
 */
#include "tunewick-desktop/menus.hpp"

#include "tunewick-desktop/detach.hpp"
#include "tunewick-desktop/export_save.hpp"
#include "tunewick-desktop/launch.hpp"
#include "tunewick-desktop/main_window.hpp"
#include "tunewick-desktop/update.hpp"

namespace tunewick_desktop {
namespace {

using shell::MenuItem;

// Stops the service at the launcher's address, whoever started it, then
// quits; a failed stop is said and the program keeps running.
void stop_and_quit(shell::App& app) {
  auto launcher = app.state<Launcher>();
  auto texts = app.state<menu_text::Current>();
  shell::App* handle = &app;
  // The stop blocks until its command ends, so it runs detached and the calling thread stays free.
  // The window is not hidden meanwhile, unlike in leave().
  detach([handle, launcher, texts] {
    if (auto stopped = launcher->stop(); !stopped) {
      handle->message("Tunewick", texts->fill("stop_failed", {{"error", stopped.error().chain_text()}}));
      return;
    }
    handle->exit(0);
  });
}

}  // namespace

// A label key that the table lacks aborts in fill(), before any menu is set.
tunewick::Status build_menus(shell::App& app, const menu_text::Table& texts) {
  auto text = [&](const char* key) { return menu_text::fill(texts, key); };
  shell::Menu program{"Tunewick",
                      {MenuItem::action("check-updates", text("check_updates")),
                       MenuItem::action("setup", text("setup")), MenuItem::action("reconnect", text("reconnect")),
                       MenuItem::action("reveal", text("reveal")), MenuItem::action("stop", text("stop")),
                       MenuItem::action("quit", text("close"))}};
  shell::Menu edit{text("edit"),
                   {MenuItem::edit("undo", text("undo")), MenuItem::edit("redo", text("redo")),
                    MenuItem::edit("cut", text("cut")), MenuItem::edit("copy", text("copy")),
                    MenuItem::edit("paste", text("paste")), MenuItem::edit("select_all", text("select_all"))}};
  // Ids and label keys differ here: id "leave" shows the text "quit", and id "tray-quit" shows the
  // text "keep". Go by the id when looking for an item's branch in menu_event().
  shell::Menu tray{"",
                   {MenuItem::action("show", text("show")),
                    MenuItem::action("tray-check-updates", text("check_updates")), MenuItem::separator(),
                    MenuItem::action("leave", text("quit")), MenuItem::action("tray-quit", text("keep")),
                    MenuItem::action("tray-stop", text("stop"))}};
  return app.set_menus(shell::MenuBar{{program, edit}}, tray);
}

void menu_event(shell::App& app, const std::string& id) {
  if (id == "show") {
    show_window(app);
  } else if (id == "quit" || id == "tray-quit") {
    app.exit(0);  // the service keeps running
  } else if (id == "leave") {
    leave(app);
  } else if (id == "stop" || id == "tray-stop") {
    stop_and_quit(app);
  } else if (id == "setup") {
    open_launcher(app, "#setup");
  } else if (id == "reconnect") {
    open_launcher(app, "");
  } else if (id == "reveal") {
    // Only a file saved in this run; nothing when there is none.
    if (auto last = app.state<export_save::LastDownload>()->get()) app.reveal(last->string());
  } else if (id == "check-updates" || id == "tray-check-updates") {
    // The window may be hidden when the tray item is chosen, so it is brought up before the check
    // begins.
    show_window(app);
    update::check(app, true);
  }
}

}  // namespace tunewick_desktop
