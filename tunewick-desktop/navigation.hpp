// What the main window may show: the service's own pages and the built-in
// pages stay in the window; every other address is refused, so the window
// never wanders off to another site.
#pragma once

#include <string_view>

#include "shared/url.hpp"

namespace tunewick_desktop::navigation {

// True for an address of the service origin, of the shell's page scheme, of
// the shell's local host name, and for "about:" addresses.
bool allow(const tunewick::url::Origin& service, std::string_view address);

}  // namespace tunewick_desktop::navigation
