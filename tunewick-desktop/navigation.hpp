// What the main window does with an address it is about to load.
//
// The studio page asks the desktop for native services by navigating to
// addresses of its own origin that are never loaded: an audio export (saved
// through the save dialog), /__desktop/inputs (a generation-inputs file),
// /__desktop/setup (the built-in setup page at its models page) and
// /__desktop/update (an update check). Everything else of the service's
// origin, the built-in page (exactly app://ui) and about: addresses load in
// the window; other web addresses go to the system's browser, and every
// other address is dropped. No local host name under another scheme counts
// as the built-in page: under http it would be whatever answers on
// loopback.
//
// The decisions are pure functions; follow() carries them out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shared/url.hpp"
#include "tunewick-desktop/export_save.hpp"

namespace tunewick_desktop {
namespace shell {
class App;
}

namespace navigation {

struct Allow {};
struct Cancel {};
// Cancel, then save this job.
struct Save {
  export_save::Job job;
};
// Cancel, then show the built-in page with this suffix after index.html.
struct OpenSetup {
  std::string suffix;
};
// Cancel, then check for an update as the user asked.
struct CheckUpdates {};
// Cancel, then hand the address to the system's default browser.
struct OpenOutside {
  std::string address;
};
using Decision = std::variant<Allow, Cancel, Save, OpenSetup, CheckUpdates, OpenOutside>;

// The decision for a navigation of the main window to `address`, given the
// origin of the service address.
Decision decide(const tunewick::url::Origin& service, std::string_view address);

// A page asked for a new window: never made; a web address goes to the
// system's browser (the address returned), anything else is dropped.
std::optional<std::string> new_window(std::string_view address);

// The setup page's suffix for /__desktop/setup: "?task=<t>#models" for a
// task of music, tts or sfx, else "?orv_lm=..&orv_dit=..&orv_vae=..#models"
// for a language-model size and DiT the catalogue accepts, else
// "?add=<a>#models" for brevix, yue2, sheet or orv10, else "#models".
std::string setup_target(const tunewick::url::Url& address);

// The main window's navigation hook: decides and carries out the decision
// (a save on its own thread, the setup page after this decision returned,
// an update check on its own thread, the system's browser without
// waiting); true lets the web view load the address. UI thread.
bool follow(shell::App& app, const tunewick::url::Origin& service, const std::string& address);

// The main window's new-window hook.
void follow_new_window(shell::App& app, const std::string& address);

}  // namespace navigation
}  // namespace tunewick_desktop
