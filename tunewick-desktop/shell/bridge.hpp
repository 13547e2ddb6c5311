// The command bridge between page scripts and the program.
//
// A page sees one global object, `window.tunewickDesktop`, whose
// `invoke(command, args)` returns a promise of the command's JSON reply (or
// is rejected with the command's error value). Behind it the call crosses
// into a script world of its own: only that world can post to the native
// message handler, and the shell runs its relay script there in the top
// frame of the shell's own pages only. A frame inside the page, or any page
// of another origin, never reaches the program, whatever its scripts do.
#pragma once

#include <string_view>

namespace tunewick_desktop::shell::bridge {

// The script world and message handler name of the relay.
inline constexpr const char* kWorld = "tunewick-bridge";
inline constexpr const char* kHandler = "tunewick";

// The page-world script: defines window.tunewickDesktop.
extern const std::string_view kPageScript;
// The relay in the bridge's world: passes calls of its own top frame to the
// native handler and the replies back.
extern const std::string_view kRelayScript;

}  // namespace tunewick_desktop::shell::bridge
