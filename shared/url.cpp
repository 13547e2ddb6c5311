/*
 * Splits addresses into their parts, writes them back, derives web origins and reads form-encoded
 * pairs. Parsing first finds the scheme by hand: an address without "//" after it is kept whole as
 * a path, and the others go through libcurl. The parts are kept undecoded, so writing them out
 * needs no encoding step; only the form pairs are percent-decoded. Origins build on the parsed
 * parts and on the default ports of the schemes.
 */
#include "shared/url.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include <curl/curl.h>

#include "shared/text.hpp"

namespace tunewick::url {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// 0 stands for a scheme without a known port, and is_web_scheme relies on it, so adding a port
// here also gives that scheme real origins.
std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

bool is_web_scheme(std::string_view scheme) { return default_port(scheme) != 0; }

// The scheme of `text` when it starts with one (a letter, then letters,
// digits, "+", "-" and "."), followed by ":".
std::optional<std::string> scheme_of(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return lower(std::string(text.substr(0, colon)));
}

struct Handle {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

// One part of a parsed address; nullopt when the address has none.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* value = nullptr;
  // With flags 0 libcurl neither decodes the part nor fills in a default port, so a port is found
  // only when the address has one. The returned string is libcurl's allocation and is copied
  // before it is freed.
  if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

}  // namespace

std::uint16_t Url::effective_port() const { return port ? *port : default_port(scheme); }

std::string Url::text() const {
  std::string out = scheme + ":";
  if (!host.empty()) {
    out += "//";
    if (!user.empty() || !password.empty()) {
      out += user;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port && *port != default_port(scheme)) out += ":" + std::to_string(*port);
  }
  out += path;
  // The optional decides, not the text: a query that is present but empty still writes its "?".
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse(std::string_view text) {
  auto scheme = scheme_of(text);
  if (!scheme) return fail("No URL scheme given");
  const std::string rest(text.substr(scheme->size() + 1));
  // True when the rest does not begin with "//". Any "?" or "#" then stays inside the path:
  // "about:blank#x" has the path "blank#x" and no fragment.
  if (rest.rfind("//", 0) != 0) {
    // An opaque address: everything after the scheme is its path.
    Url opaque;
    opaque.scheme = *scheme;
    opaque.path = rest;
    return opaque;
  }
  std::unique_ptr<CURLU, Handle> handle(curl_url());
  if (!handle) return fail("Could not make a URL parser");
  const std::string whole(text);
  // The flag admits schemes that libcurl itself cannot transfer; without it they would be refused
  // here.
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, whole.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  Url address;
  address.scheme = *scheme;
  address.user = part(handle.get(), CURLUPART_USER).value_or("");
  address.password = part(handle.get(), CURLUPART_PASSWORD).value_or("");
  address.host = lower(part(handle.get(), CURLUPART_HOST).value_or(""));
  // libcurl has already refused anything but a number up to 65535, so the conversion cannot throw
  // and the cast loses nothing.
  if (auto port = part(handle.get(), CURLUPART_PORT)) address.port = static_cast<std::uint16_t>(std::stoul(*port));
  address.path = part(handle.get(), CURLUPART_PATH).value_or("/");
  if (address.path.empty() && is_web_scheme(address.scheme)) address.path = "/";
  address.query = part(handle.get(), CURLUPART_QUERY);
  address.fragment = part(handle.get(), CURLUPART_FRAGMENT);
  return address;
}

Origin origin(const Url& address) {
  if (address.scheme == "blob") {
    // A "blob:" address has no "//" after its scheme, so its path is the complete inner address.
    // The inner scheme must be http or https, so the recursion goes one level deep.
    auto inner = parse(address.path);
    if (!inner || (inner->scheme != "http" && inner->scheme != "https")) return Origin{};
    return origin(*inner);
  }
  if (!is_web_scheme(address.scheme) || address.host.empty()) return Origin{};
  // Uses the effective port, so an https address without a port and one with ":443" have the same
  // origin.
  return Origin{address.scheme, address.host, address.effective_port(), false};
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    std::string_view piece = text.substr(0, text.find('&'));
    // The extra 1 drops the "&". The last piece has none after it, and the minimum keeps the
    // removal within the text.
    text.remove_prefix(std::min(text.size(), piece.size() + 1));
    if (piece.empty()) continue;
    const auto equals = piece.find('=');
    std::string_view name = piece.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    // Decoding comes after the splitting, so an escaped "&" or "=" stays data: "a%3Db=c=d" gives
    // "a=b" and "c=d". The repair comes last because escapes can produce ill-formed bytes.
    pairs.emplace_back(text::lossy_utf8(text::percent_decode(name, true)),
                       text::lossy_utf8(text::percent_decode(value, true)));
  }
  return pairs;
}

}  // namespace tunewick::url
