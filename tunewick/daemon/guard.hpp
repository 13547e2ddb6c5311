// The request guard: the first check of every HTTP request to the service.
//
// The service listens on loopback only, but a web page on another site can
// still make a browser send requests there, through a host name of its own
// that resolves to 127.0.0.1 (DNS rebinding) or by posting across origins.
// The guard admits a request only when it is addressed to a loopback name
// (or a host the user listed in TUNEWICK_ALLOWED_HOSTS), and a state-changing
// request that a browser marks with an Origin only from the service's own
// page or the desktop program's web view. It reads headers only, never a body.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tunewick::daemon::guard {

// What the guard reads of a request. Header lists hold every value the
// request carried under that name, in order.
struct RequestHead {
  std::string_view method;
  // The request target as sent ("/api/info" or "http://host/api/info"); the
  // authority of an absolute one must name an allowed host as well.
  std::string_view target;
  std::vector<std::string_view> host;
  std::vector<std::string_view> origin;
};

// A refusal: always status 403 with {"error": message}.
struct Refusal {
  int status = 403;
  std::string message;
};

// The page origin of the desktop program's web view: its custom scheme at
// its one host. (A local host name under http would be whatever program
// answers on loopback port 80, so it is not the desktop's.)
inline constexpr std::array<std::string_view, 1> kDesktopOrigins = {"app://ui"};

// TUNEWICK_ALLOWED_HOSTS as a list: split at ",", trimmed, lower-cased, empty
// entries dropped.
std::vector<std::string> parse_allowed_hosts(std::string_view text);

// Checks a request against the given extra host names.
std::optional<Refusal> check(const RequestHead& request, const std::vector<std::string>& allowed_hosts);

// Checks a request against TUNEWICK_ALLOWED_HOSTS, read once per process.
std::optional<Refusal> check(const RequestHead& request);

}  // namespace tunewick::daemon::guard
