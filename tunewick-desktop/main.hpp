// The desktop program's spine: start-up, the one window and its lifecycle.
//
// Start-up builds the application context on a thread of its own, then the
// shell application; the setup hook makes the launcher (the one piece of
// program-wide state so far) and the window `main` with the built-in setup
// page. A second start only brings that window back. Closing the window
// hides it when the settings say "close_to_tray"; otherwise the program
// quits, stopping the service first only when this desktop started it.
#pragma once

#include "tunewick-desktop/shell/app.hpp"

namespace tunewick_desktop {

// The program; returns its exit code.
int main();

// Brings window `main` to the front: show, unminimise, focus.
void show_window(shell::App& app);

// Quits, stopping the service first when this desktop owns it. Returns at
// once; the stop and the exit may finish on another thread.
void leave(shell::App& app);

}  // namespace tunewick_desktop
