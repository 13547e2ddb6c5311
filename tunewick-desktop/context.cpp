#include "tunewick-desktop/context.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "shared/update.hpp"
#include "tunewick-desktop/icon.hpp"
#include "tunewick-desktop/update_key.hpp"

namespace tunewick_desktop::context {
namespace {

using tunewick::fail;
using tunewick::Result;

// The policy of the built-in pages: every script and style from the page's
// own files, nothing fetched from anywhere, images from the page or data:.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src ipc: http://ipc.localhost; "
    "img-src 'self' data:";

// The permission sets this shell defines. It offers pages no commands of its
// own, so its default set admits nothing beyond the program's commands,
// which check their caller themselves.
constexpr std::string_view kKnownPermissions[] = {"core:default"};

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
    if (pre && digits && !numeric(id)) return false;
  }
  return true;
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  auto refuse = [&] { return fail(fmt::format("Not a semantic version: {}", text)); };
  Version v;
  std::string_view core = text;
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
    if (ec != std::errc() || end != numbers[i].data() + numbers[i].size()) return refuse();
  }
  return v;
}

bool Capability::covers_window(std::string_view label) const {
  return std::find(windows.begin(), windows.end(), label) != windows.end();
}

Result<Context> build(std::span<const assets::Entry> table) {
  Context c;
  auto version = Version::parse(tunewick::update::kCurrent);
  if (!version) return fail(std::move(version.error()));
  c.identity = Identity{.product_name = "Tunewick",
                        .version = *version,
                        .description = "Tunewick desktop client using the existing local web application",
                        .package_name = "tunewick-desktop",
                        .authors = {},
                        .identifier = "org.tunewick.Desktop"};
  c.content_security_policy = std::string(kPolicy);

  c.capability = Capability{
      .identifier = "launcher",
      .description =
          "Only the bundled setup page can control installation. The served music page has no native IPC permissions.",
      .windows = {"main"},
      .permissions = {"core:default"},
      .local = true,
      .remote = {}};
  for (const std::string& permission : c.capability.permissions) {
    if (std::find(std::begin(kKnownPermissions), std::end(kKnownPermissions), permission) ==
        std::end(kKnownPermissions)) {
      return fail(fmt::format("Unknown permission {} in capability {}", permission, c.capability.identifier));
    }
  }

  c.assets = table;
  c.icon = program_icon();
  c.icon_size = kIconSize;
  c.updater = Updater{.endpoints = {tunewick::update::built_in().manifest},
                      .public_key = kUpdatePublicKey,
                      .windows_install_mode = "passive"};
  return c;
}

}  // namespace tunewick_desktop::context
