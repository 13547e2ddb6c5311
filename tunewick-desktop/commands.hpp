// The commands the built-in setup page calls through the command bridge.
//
// Every command first runs the guard: only window `main` showing a page of
// the shell's own origin may call; the studio page that later fills the same
// window, or any other page, is refused with "This action is only available
// from the bundled setup page". The commands run on the UI thread and return
// at once: a start runs on the launcher's own thread and the page follows it
// with setup_status.
//
// Built so far: begin_setup (start or reuse the service), setup_status (the
// launcher's start-up log) and open_studio (show the studio page in the same
// window once the service is ready).
#pragma once

#include <string>
#include <string_view>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "tunewick-desktop/shell/app.hpp"
#include "shared/url.hpp"

namespace tunewick_desktop {

// Whether the calling window may use the program's commands: its label is
// `main` and it shows a page of the shell's own origin.
tunewick::Status require_launcher(std::string_view window_label, std::string_view page_address);

namespace commands {

// Runs the command `name` for a page of `window`.
shell::CommandReply dispatch(shell::App& app, shell::Window& window, const std::string& name,
                             const tunewick::json::Value& args);

// The studio page at the service address: client=desktop, save_inputs=1
// and, for an interface language of the program, lang=<code>.
std::string studio_address(const tunewick::url::Url& service, const tunewick::json::Value& language);

// Whether `code` is one of the interface languages (exactly, case and all).
bool interface_language(std::string_view code);

}  // namespace commands
}  // namespace tunewick_desktop
