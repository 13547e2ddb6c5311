// What the window shell is built around: the program's identity, the
// content security policy of the built-in pages, the one capability (which
// window, on which pages, gets the command bridge), the page files, the
// program icon and the self-updater's settings. The shell defines the shape
// and reads it; the program fills it in (context.hpp), so the shell never
// reaches up into the program for it.
//
// The context is plain constant data once built: read it from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.hpp"
#include "tunewick-desktop/shell/page_files.hpp"

namespace tunewick_desktop::context {

// A semantic version: MAJOR.MINOR.PATCH, an optional pre-release after "-"
// and optional build data after "+".
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;

  // "Not a semantic version: {text}" for anything else (leading zeros,
  // missing parts, empty identifiers, other characters).
  static tunewick::Result<Version> parse(std::string_view text);
};

struct Identity {
  std::string product_name;
  Version version;
  std::string description;
  std::string package_name;
  std::vector<std::string> authors;
  std::string identifier;  // reverse-domain application id, also the single-instance name
};

// Who may use the command bridge: the windows it is installed in, and
// whether pages of the shell's own page origin (local pages) or any remote
// addresses get it.
struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
  bool local = false;
  std::vector<std::string> remote;

  // Whether a window with this label gets the bridge at all.
  bool covers_window(std::string_view label) const;
};

struct Updater {
  std::vector<std::string> endpoints;  // the release feed's update manifest
  std::string public_key;              // Base64 text of a minisign public-key file
  std::string windows_install_mode;    // "passive"
};

struct Context {
  Identity identity;
  std::string content_security_policy;  // applied to every HTML file of the asset table
  Capability capability;
  bool global_bridge = true;  // the bridge is a global object of the page
  std::span<const assets::Entry> assets;
  std::span<const unsigned char> icon;  // 512 x 512 RGBA
  int icon_size = 0;
  Updater updater;
};

}  // namespace tunewick_desktop::context
