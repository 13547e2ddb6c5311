// The shell's own page origin: where the built-in pages are served.
//
// The window loads the built-in pages through the custom scheme "app" at the
// one fixed host "ui" (app://ui/index.html), so all of them share one origin
// and can load each other's scripts. The service's request guard admits this
// origin; no other scheme or host is the built-in page's, the local host name
// form (ui.localhost) that some web views use included.
#pragma once

#include <string_view>

namespace tunewick_desktop::shell {

inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageHost = "ui";
inline constexpr std::string_view kPageOrigin = "app://ui";

// Whether `address` is a page of the shell's own origin: scheme "app" and
// host "ui", without port or user. A local host name does not count: under
// http it would be whatever program listens on loopback port 80.
bool is_page_address(std::string_view address);

}  // namespace tunewick_desktop::shell
