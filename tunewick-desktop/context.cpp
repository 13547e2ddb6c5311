#include "tunewick-desktop/context.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "shared/update.hpp"
#include "tunewick-desktop/icon.hpp"
#include "tunewick-desktop/main_window.hpp"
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

}  // namespace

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
      .windows = {kMainWindow},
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
