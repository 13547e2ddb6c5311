/*
 * Parses semantic version text and answers whether a window label is on a capability's list.
 * Version::parse peels the text from the right: build data first, then the pre-release, and what
 * is left must be three numbers. Every failed check ends in the same refusal, which quotes the
 * whole input.
 */
#include "tunewick-desktop/shell/app_context.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace tunewick_desktop::context {
namespace {

using tunewick::fail;
using tunewick::Result;

// Empty parts are kept: "1..2" gives "1", "" and "2", and empty text gives one empty part. The
// callers refuse stray dots by finding these. The parts are views into `text` and must not outlive
// it.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  for (;;) {
    std::size_t end = text.find(at, begin);
    parts.push_back(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    if (end == std::string_view::npos) return parts;
    begin = end + 1;
  }
}

bool numeric(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         (part.size() == 1 || part[0] != '0');
}

// Dot-separated identifiers of letters, digits and "-"; numeric ones of a
// pre-release without leading zeros.
bool identifiers(std::string_view text, bool pre) {
  for (std::string_view id : split(text, '.')) {
    if (id.empty()) return false;
    for (char c : id) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    bool digits = std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
    // As a pre-release, "0" and "01a" pass but "01" does not; build data may hold "01".
    if (pre && digits && !numeric(id)) return false;
  }
  return true;
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  auto refuse = [&] { return fail(fmt::format("Not a semantic version: {}", text)); };
  Version v;
  std::string_view core = text;
  // Build data is cut off before the search for "-", since it may contain one: "1.2.3+a-b" has no
  // pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!identifiers(v.build, false)) return refuse();
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!identifiers(v.pre, true)) return refuse();
  }
  auto numbers = split(core, '.');
  if (numbers.size() != 3) return refuse();
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    if (!numeric(numbers[i])) return refuse();
    auto [end, ec] = std::from_chars(numbers[i].data(), numbers[i].data() + numbers[i].size(), *fields[i]);
    // Digits alone are not enough: a number too large for 64 bits fails here.
    if (ec != std::errc() || end != numbers[i].data() + numbers[i].size()) return refuse();
  }
  return v;
}

bool Capability::covers_window(std::string_view label) const {
  return std::find(windows.begin(), windows.end(), label) != windows.end();
}

}  // namespace tunewick_desktop::context
