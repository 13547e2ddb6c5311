// The pinned audio.cpp engine build: whether it still has to be installed,
// whether it is usable, and its install.
//
// The desktop package describes the build in its resources folder
// (`audio_install::asset`): one gzip-compressed server program, fetched over
// HTTPS or read from a local file. An install checks the download's length,
// unpacks it into a temporary folder ".install-XXXXXX" beside the
// destination together with copies of the engine manifest, the licence files
// and the family model specs, verifies the server's size and SHA-256,
// records them (`audio_install::write_record`) and only then moves the folder
// into place with a rename that never replaces a folder it did not expect.
// A cancelled or failed install removes its temporary folder and leaves the
// previous state untouched.
//
// The target folder <engine folder>/97ec89001d49 is never replaced: when it
// exists but is not a complete install, the build goes to the alternate
// folder <engine folder>/.managed/97ec89001d49/<sha256>, which a later install
// may replace whole.
//
// Threads: the functions keep no state; an install runs on the calling
// thread (the download worker), reads the cancel flag at each step and
// before every read of the download, and calls `progress` on that thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>

#include "shared/audio_install.hpp"
#include "shared/error.hpp"
#include "shared/fetch.hpp"

namespace tunewick_desktop::audio_engine {

// How the HTTPS download is made. The defaults are the program's; a test
// names its own trust anchors.
struct Transport {
  std::optional<std::filesystem::path> ca_file;       // PEM trust anchors instead of the system's
  std::chrono::milliseconds connect{20'000};
  std::chrono::milliseconds head{30'000};
  std::chrono::milliseconds body_stall{60'000};      // no body bytes for this long fails the download
};

// Whether `folder` is a complete install of `asset`: a real folder (not a
// link) with the server (a regular file, not a link, mode 0700, of the
// entry's size and SHA-256), build.json, LICENSE.audio.cpp,
// NOTICES.audio.cpp and the model_specs folder.
bool complete(const std::filesystem::path& folder, const tunewick::audio_install::Asset& asset);

// The packaged entry when its build is not installed yet; none when nothing
// is described or the install is complete; the entry's read error.
tunewick::Result<std::optional<tunewick::audio_install::Asset>> pending(
    const tunewick::audio_install::Host& host = tunewick::audio_install::Host::current());

// Nothing pending and the pinned server would run (`audio_install::runnable`).
bool ready(const tunewick::audio_install::Host& host = tunewick::audio_install::Host::current());

// Installs `asset` (see the file comment). Errors: "Missing audio.cpp
// catalog", "Missing engine directory", "Engine directory changed",
// "Expected HTTPS for audio.cpp", "Invalid local engine location", "Local
// audio.cpp trial package is missing", "Incomplete audio.cpp download",
// "Incorrect audio.cpp download size", the entry's verification errors, the
// fetch Cancelled error, and file system, network and decompression errors.
tunewick::Status install(const tunewick::audio_install::Asset& asset, const std::atomic<bool>& cancel,
                         const tunewick::fetch::ProgressCallback& progress,
                         const tunewick::audio_install::Host& host = tunewick::audio_install::Host::current(),
                         const Transport& transport = {});

}  // namespace tunewick_desktop::audio_engine
