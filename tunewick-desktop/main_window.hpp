// The program's one window, `main`, and the ways out of the program: what the
// menus, the navigation hook and start-up all do to it. It sits below them,
// so that the menus reach it without knowing start-up, which builds the menus.
//
// Every function runs on the UI thread; leave() may finish on another.
#pragma once

#include <string>

#include "tunewick-desktop/shell/app.hpp"

namespace tunewick_desktop {

// The label of the program's window.
inline constexpr const char* kMainWindow = "main";

// Brings window `main` to the front: show, unminimise, focus.
void show_window(shell::App& app);

// Shows the built-in page index.html in window `main`, with `suffix`
// ("#setup", "?task=tts#models", or nothing) after its address.
void open_launcher(shell::App& app, const std::string& suffix);

// Quits, stopping the service first when this desktop owns it. Returns at
// once; the stop and the exit may finish on another thread.
void leave(shell::App& app);

}  // namespace tunewick_desktop
