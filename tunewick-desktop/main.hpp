// The desktop program's spine: start-up, the one window and its lifecycle.
//
// Start-up builds the application context on a thread of its own, then the
// shell application. The setup hook makes the program-wide state (the
// launcher, the last saved file, the pending update, the downloads and the
// native texts), the tray icon and both menus in the chosen language, the
// window `main` with the built-in setup page, and the update watcher. A
// second start only brings that window back. Closing the window hides it
// when the settings say "close_to_tray"; otherwise the program quits,
// stopping the service first only when this desktop started it. Every way
// out passes the exit hook once, where a downloaded update may be installed.
#pragma once

#include <span>
#include <string>

#include "tunewick-desktop/assets.hpp"
#include "tunewick-desktop/shell/app.hpp"

namespace tunewick_desktop {

// The program around this page table; returns its exit code. (The program
// passes its own table; tests may pass theirs.)
int main(std::span<const assets::Entry> pages);
int main(const context::Context& context);

}  // namespace tunewick_desktop
