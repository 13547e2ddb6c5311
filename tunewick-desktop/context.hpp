// The application context: everything the window shell needs before the
// first window exists, built once at start and never changed. Its shape is
// the shell's (shell/app_context.hpp); what it holds is decided here.
//
// It holds the program's identity, the content security policy of the
// built-in pages, the one capability (which window, on which pages, gets the
// desktop's command bridge), the compiled-in setup page, the program icon and
// the self-updater's settings. The security decision lives here: the
// built-in setup page, served under the shell's own page origin, may call the
// program's commands; the studio page that the service serves over loopback
// HTTP, and any other page, can reach none.
//
// The context is plain constant data once built: read it from any thread.
#pragma once

#include <span>

#include "shared/error.hpp"
#include "tunewick-desktop/assets.hpp"
#include "tunewick-desktop/shell/app_context.hpp"

namespace tunewick_desktop::context {

// The complete context around the given asset table. Fails when the
// version does not parse or the capability names a permission set the shell
// does not have.
tunewick::Result<Context> build(std::span<const assets::Entry> table);

}  // namespace tunewick_desktop::context
