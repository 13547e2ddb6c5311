// The setup page's files, compiled into the program Brotli-compressed.
//
// The table is made at build time from the files web/setup/build.mjs writes
// (tunewick_embed assets).
// Each entry's key is the file's path from the page root with a leading "/";
// a key is looked up whole, so no request path can name anything but one of
// these files. Files are decompressed when they are asked for
// (shell/page_files.hpp, which the shell serves them with).
//
// The table is constant data: read it from any thread.
#pragma once

#include <span>

#include "tunewick-desktop/shell/page_files.hpp"

namespace tunewick_desktop::assets {

// The table of this build.
std::span<const Entry> built_in();

}  // namespace tunewick_desktop::assets
