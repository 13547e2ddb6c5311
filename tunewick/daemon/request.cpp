/*
 * Takes request targets apart by text search, keeping no state between calls. origin_form uses
 * target_authority to strip an absolute target down to path and query. target_path and
 * decode_query expect that form and split it at the first question mark.
 */
#include "tunewick/daemon/request.hpp"

#include <algorithm>

#include "shared/text.hpp"

namespace tunewick::daemon::api {

namespace {

// The length of the scheme and its "://" at the start of an absolute
// target; 0 for any other target.
std::size_t scheme_length(std::string_view target) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto scheme_char = [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; };
  if (target.empty() || !letter(target.front())) return 0;
  std::size_t end = 1;
  while (end < target.size() && scheme_char(target[end])) ++end;
  return target.substr(end).starts_with("://") ? end + 3 : 0;
}

}  // namespace

std::optional<std::string_view> target_authority(std::string_view target) {
  const std::size_t scheme = scheme_length(target);
  if (scheme == 0) return std::nullopt;
  std::string_view rest = target.substr(scheme);
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::string origin_form(std::string_view target) {
  if (auto authority = target_authority(target)) {
    target.remove_prefix(static_cast<std::size_t>(authority->data() + authority->size() - target.data()));
    if (!target.starts_with('/')) return "/" + std::string(target);
  }
  return std::string(target);
}

std::string target_path(std::string_view target) {
  std::string path(target.substr(0, target.find('?')));
  return path.empty() ? "/" : path;
}

std::map<std::string, std::string> decode_query(std::string_view target) {
  std::map<std::string, std::string> query;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    std::string_view pair = rest.substr(0, rest.find('&'));
    // The last pair has no "&" after it, so the count is capped: removing past the end is
    // undefined.
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // Decoding follows splitting, so an encoded "&" or "=" stays inside its name or value.
    std::string name = text::percent_decode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : text::percent_decode(pair.substr(eq + 1), true);
    query[std::move(name)] = std::move(value);
  }
  return query;
}

const std::string* Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // The pointer is into headers and lasts only while they are unchanged.
    if (n == name) return &v;
  }
  return nullptr;
}

}  // namespace tunewick::daemon::api
