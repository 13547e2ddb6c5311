#include "tunewick/daemon/guard.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "shared/text.hpp"
#include "tunewick/daemon/request.hpp"

namespace tunewick::daemon::guard {
namespace {

using text::trim;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// A header value with anything but visible ASCII or tab counts as empty.
std::string_view visible(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  return value;
}

// The host name without its port; an IPv6 literal keeps its brackets.
std::string_view host_name(std::string_view text) {
  if (text.empty()) return text;
  if (text.front() == '[') {
    auto close = text.find(']');
    return close == std::string_view::npos ? text : text.substr(0, close + 1);
  }
  auto colon = text.rfind(':');
  return colon == std::string_view::npos ? text : text.substr(0, colon);
}

bool is_loopback_address(std::string_view name) {
  while (!name.empty() && name.front() == '[') name.remove_prefix(1);
  while (!name.empty() && name.back() == ']') name.remove_suffix(1);
  std::string text(name);
  unsigned char bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return bytes[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    // Only ::1; an IPv4 address written inside IPv6 does not count.
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(bytes, bytes + 16, loopback);
  }
  return false;
}

bool host_allowed(std::string_view name, const std::vector<std::string>& allowed_hosts) {
  if (iequals(name, "localhost") || is_loopback_address(name)) return true;
  return std::any_of(allowed_hosts.begin(), allowed_hosts.end(), [&](const std::string& h) { return iequals(name, h); });
}

bool origin_allowed(std::string_view origin, std::string_view host_text) {
  auto sep = origin.find("://");
  if (sep != std::string_view::npos) {
    std::string_view scheme = origin.substr(0, sep);
    if ((scheme == "http" || scheme == "https") && iequals(origin.substr(sep + 3), host_text)) return true;
  }
  return std::find(kDesktopOrigins.begin(), kDesktopOrigins.end(), origin) != kDesktopOrigins.end();
}

Refusal refuse(const char* message) { return Refusal{403, message}; }

}  // namespace

std::vector<std::string> parse_allowed_hosts(std::string_view text) {
  std::vector<std::string> hosts;
  while (true) {
    auto comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      std::string host(piece);
      std::transform(host.begin(), host.end(), host.begin(), lower);
      hosts.push_back(std::move(host));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return hosts;
}

std::optional<Refusal> check(const RequestHead& request, const std::vector<std::string>& allowed_hosts) {
  // Two Host headers make the request's address ambiguous; HTTP/1.1 forbids
  // them, and a proxy and this guard could each read a different one.
  if (request.host.size() > 1) return refuse("Host not allowed");
  const std::optional<std::string_view> authority = api::target_authority(request.target);
  std::optional<std::string_view> host_text;
  if (request.host.size() == 1) {
    host_text = visible(request.host.front());
  } else {
    host_text = authority;
  }
  std::string_view text = host_text ? trim(*host_text) : std::string_view();
  if (text.empty()) return refuse("Host header required");
  if (!host_allowed(host_name(text), allowed_hosts)) return refuse("Host not allowed");
  // An absolute target names the host it is for too, and that is the name
  // the request is answered for: a rebinding name there is refused however
  // local the Host header looks.
  if (authority && !host_allowed(host_name(trim(*authority)), allowed_hosts)) return refuse("Host not allowed");

  const std::string_view m = request.method;
  if (m == "GET" || m == "HEAD" || m == "OPTIONS" || request.origin.empty()) return std::nullopt;
  if (request.origin.size() > 1) return refuse("Cross-origin request refused");
  std::string_view origin = trim(visible(request.origin.front()));
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  if (origin_allowed(origin, text)) return std::nullopt;
  return refuse("Cross-origin request refused");
}

std::optional<Refusal> check(const RequestHead& request) {
  static std::once_flag once;
  static std::vector<std::string> allowed;
  std::call_once(once, [] {
    const char* value = std::getenv("TUNEWICK_ALLOWED_HOSTS");
    // A value that is not valid Unicode is ignored whole, not in part.
    if (value && text::valid_utf8(value)) allowed = parse_allowed_hosts(value);
  });
  return check(request, allowed);
}

}  // namespace tunewick::daemon::guard
