// Finding uv, or installing it into the runtime root.
//
// Every managed environment is made with uv. A usable uv is one that reports
// version 0.13.12 or later. When none is found, the official installer script
// is downloaded over HTTPS, checked against the SHA-256 pinned for that
// version (a script that does not match is deleted, never run) and run with
// UV_UNMANAGED_INSTALL, so it installs into <root>/tools and leaves the user's
// shell configuration alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/command.hpp"
#include "shared/error.hpp"

namespace tunewick::runtime {

inline constexpr std::string_view kUvMinimum = "0.13.12";

// Where the uv installer comes from. The defaults are built in; the programs'
// settings may replace them (the address and its checksum together).
struct UvInstaller {
  UvInstaller();
  std::string base;    // the installer site; the script is <base>/uv/<version>/install.sh
  std::string sha256;  // of that script; empty when no checksum was pinned at build time
  // Trust anchors (PEM) to use instead of the system's, for a site behind an
  // inspecting proxy.
  std::optional<std::filesystem::path> ca_file;
};

// A usable uv: TUNEWICK_UV alone when it is set; else the first usable one of
// PATH, ~/.local/bin/uv and <root>/tools/uv; else a fresh install into
// <root>/tools. Notices go to standard error unless `quiet`; the installer's
// output lines go to `on_line`.
Result<std::filesystem::path> find_uv(const std::filesystem::path& root, bool quiet, const LineCallback& on_line);
Result<std::filesystem::path> find_uv(const std::filesystem::path& root, bool quiet, const LineCallback& on_line,
                                      const UvInstaller& installer);

// Whether the program at `path` reports itself as uv 0.13.12 or later.
bool uv_compatible(const std::filesystem::path& path);

// Whether the version's three numbers are at least the minimum's; a version
// without exactly three numbers ("1.0", "0.14.0-rc1") is not.
bool at_least(std::string_view version, std::string_view minimum);

}  // namespace tunewick::runtime
