// The application menu and the tray menu, in the current interface
// language, and what each of their items does.
//
// The menu bar holds "Tunewick" (check-updates, setup, reconnect, reveal,
// stop, quit) and the translated Edit submenu; the tray menu holds show,
// tray-check-updates, a separator, leave, tray-quit and tray-stop. "quit"
// and "tray-quit" end the program and leave the service running; "leave"
// stops it first only when this desktop started it; "stop" and "tray-stop"
// stop it whoever started it (on a thread of their own) and quit.
#pragma once

#include <string>

#include "shared/error.hpp"
#include "tunewick-desktop/menu_text.hpp"
#include "tunewick-desktop/shell/app.hpp"

namespace tunewick_desktop {

// Builds both menus from `texts` and installs them in place of the old ones.
tunewick::Status build_menus(shell::App& app, const menu_text::Table& texts);

// The menu hook: the item with this id was chosen. Unknown ids do nothing.
void menu_event(shell::App& app, const std::string& id);

}  // namespace tunewick_desktop
