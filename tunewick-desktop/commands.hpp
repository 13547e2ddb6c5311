// The twelve commands the built-in setup page calls through the command
// bridge: onboarding_state, set_language, begin_setup, apply_setup,
// setup_status, open_studio, pick_folder, inspect_models, models_offer,
// download_models, download_status and stop_download.
//
// A call's arguments are read first: a required key that is missing, or a
// value of the wrong JSON type, refuses the call before anything runs. Then
// every command runs the guard: only window `main` showing a page of exactly
// the shell's own origin (app://ui) may call; the studio page that later
// fills the same window, or any page of another scheme or host, is refused
// with "This action is only available from the bundled setup page". (The
// bridge itself reaches only the top frame of those pages.)
//
// Ten commands answer at once on the UI thread; pick_folder answers when the
// folder chooser closes and models_offer (hub look-ups) from a thread of its
// own. Commands reject with display text; models_offer alone rejects with a
// failure object {"kind", "source", "message"} (the guard's and a failed
// task's: {"kind": "other", "message"}).
#pragma once

#include <string>
#include <string_view>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "shared/url.hpp"
#include "tunewick-desktop/shell/app.hpp"

namespace tunewick_desktop {

// Whether the calling window may use the program's commands: its label is
// `main` and it shows a page of the shell's own origin.
tunewick::Status require_launcher(std::string_view window_label, std::string_view page_address);

namespace commands {

// The command hook: runs `name` for a page of `window` and answers through
// `reply`; false when `name` is none of the twelve (case counts).
bool dispatch(shell::App& app, shell::Window& window, const std::string& name, const tunewick::json::Value& args,
              shell::Responder reply);

// The studio page at the service address: client=desktop, save_inputs=1
// and, for an interface language of the program, lang=<code>.
std::string studio_address(const tunewick::url::Url& service, const tunewick::json::Value& language);

// Whether `code` is one of the interface languages (exactly, case and all).
bool interface_language(std::string_view code);

}  // namespace commands
}  // namespace tunewick_desktop
