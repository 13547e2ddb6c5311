// The models folder the last download went into, kept across runs until a
// setup choice is saved.
//
// A folder the user types for a download lives only in the setup page's
// field, and the settings file keeps the user's saved choices alone: a
// window closed during a download into it would leave the next start
// offering the default folder, and what arrived (gigabytes, with real
// models) would lie forgotten. So every download notes its folder here, in
// a file of its own beside the settings, and the setup page offers that
// folder again until a choice is saved.
//
// The note is written whole or not at all (a rename); a note that cannot be
// read counts as none. Any thread may call these; the last writer wins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "shared/error.hpp"

namespace tunewick_desktop::download_folder {

// <config_dir>/download.json: {"path": "<absolute folder>"}.
std::filesystem::path note_path();

// Notes `folder` (made absolute against the working folder) as the last
// download's. A path that is not valid UTF-8 cannot reach the page and is
// not noted.
tunewick::Status remember(const std::filesystem::path& folder);

// The noted folder, or none.
std::optional<std::string> recalled();

// Drops the note, once a setup choice is saved; a note already gone is fine.
tunewick::Status forget();

}  // namespace tunewick_desktop::download_folder
