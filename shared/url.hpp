// Addresses as both programs read them: the service address, the pages of
// the desktop window and the targets of its navigations.
//
// Parsing is libcurl's URL parser; this module only lower-cases the scheme
// and the host (both compare without case) and adds the notion of an origin.
// An address without "//" after its scheme ("about:blank", "data:...",
// "mailto:...") has no host and an opaque origin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/error.hpp"

namespace tunewick::url {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string user;
  std::string password;
  std::string host;                   // lower case; an IPv6 host keeps its brackets
  std::optional<std::uint16_t> port;  // as written
  std::string path;                   // "/" for a web address without one
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // The port, else the scheme's default (80 for http and ws, 443 for https
  // and wss, 21 for ftp), else 0.
  std::uint16_t effective_port() const;

  // The address written out again; a port equal to the scheme's default is
  // left out, so "http://127.0.0.1:23765" reads "http://127.0.0.1:23765/".
  std::string text() const;
};

// Web origins (scheme, host, port) for http, https, ws, wss and ftp, and for
// a "blob:" address whose inner address is http or https, the origin of that
// inner address (a page's own object URLs share the page's origin); every
// other address has an opaque origin, equal to no origin at all.
struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool opaque = true;

  friend bool operator==(const Origin& a, const Origin& b) {
    return !a.opaque && !b.opaque && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
  }
};

// The parsed address, or the parser's own words for what is wrong with it.
Result<Url> parse(std::string_view text);

Origin origin(const Url& address);

// Form-encoded pairs (a query or fragment written as "a=1&b=2") as the web
// reads them: split at "&" (empty pieces skipped), each at its first "=",
// "+" read as a space, percent escapes decoded, ill-formed UTF-8 replaced.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text);

}  // namespace tunewick::url
