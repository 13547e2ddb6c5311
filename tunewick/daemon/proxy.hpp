// `serve --upstream-port N`: a small front end for a resident service that
// listens on 127.0.0.1:N, for instance at the end of a tunnel.
//
// It serves the studio page's files itself and relays only what the page
// needs to follow songs: /api/info, /api/sessions and every song path. It
// keeps no state, opens no song library and starts no model worker; each
// relayed request gets a client of its own.
#pragma once

#include <cstdint>
#include <string>

#include "shared/error.hpp"
#include "tunewick/daemon/api.hpp"
#include "tunewick/daemon/reply.hpp"

namespace tunewick::daemon::proxy {

// Serves on the bound listener until Ctrl-C or SIGTERM, relaying to the
// service on `upstream_port`.
Status proxy(api::Listener listener, std::uint16_t upstream_port);

// Routes one request: a page file, a relayed path, or the 404 page.
Result<Reply> route(std::uint16_t upstream_port, const api::Request& request);

// Sends one request on to the upstream service and answers what it answered:
// its status, its content type when that is visible ASCII, and its body. A GET
// goes as a GET without a body, any other method as a POST with the body.
// "The upstream service is unreachable" when it cannot be reached, does not
// answer within 30 seconds, or breaks off its reply.
Result<Reply> proxy_request(std::uint16_t upstream_port, const std::string& method, const std::string& target,
                            const std::string& body);

}  // namespace tunewick::daemon::proxy
