// A release of the desktop program: found in the release feed, downloaded,
// verified against the program's own signing key and installed.
//
// The feed is the release manifest that the release check reads too
// (`tunewick::update::manifest_url`): a JSON object with the release's
// "version" and, under "platforms", one entry per platform, here
// "linux-x86_64": {"url": the bundle's address, "signature": the Base64 of
// its minisign signature file}. The bundle is the program's single-file
// image; installing it replaces the file the program runs from (the
// AppImage it was started from, else its own executable).
//
// Only verified bytes are installed, and the bytes verified are the bytes
// installed: `install` takes the verified bundle itself, as one value that
// only `verify` makes, so no other bytes can reach the file. The key is the
// one compiled into the program; nothing at run time replaces it.
//
// Threads: plain functions without state, each blocking its caller
// (network and disk); call them off the UI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.hpp"

namespace tunewick_desktop::update {

// The platform whose entry of the feed applies to this build.
inline constexpr std::string_view kPlatform = "linux-x86_64";

struct Release {
  std::string version;    // without leading "v"s
  std::string url;        // of the bundle
  std::string signature;  // Base64 of the signature file
};

// The feed's release when it is newer than `current`; none when it is not.
// Errors: the feed's address is not a URL, it cannot be read within
// `timeout`, it names no readable version, or (for a newer release) no
// download for this platform.
tunewick::Result<std::optional<Release>> check(const std::string& feed, std::string_view current,
                                               std::chrono::seconds timeout);

// Called for each chunk of the bundle: its length and the total length when
// the server gives one.
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// A downloaded bundle: bytes that nothing changes once they arrived.
using Bundle = std::shared_ptr<const std::string>;

// The bundle's bytes (at most 1 GiB); a status of 400 or more, a transport
// failure, or fewer bytes than announced fail.
tunewick::Result<Bundle> fetch(const Release& release, const ChunkCallback& on_chunk);

// A bundle that passed verification; only verify() makes one, and it holds
// the very bytes that were checked.
class Verified {
 public:
  std::string_view bytes() const { return *bundle_; }

 private:
  friend tunewick::Result<Verified> verify(const Release&, const Bundle&, std::string_view);
  explicit Verified(Bundle bundle) : bundle_(std::move(bundle)) {}
  Bundle bundle_;
};

// The bundle checked against `public_key` (Base64 of a minisign public-key
// file), then for being a program of this platform (an x86-64 ELF image or
// a script): "The update did not verify" with the reason. Empty bytes fail.
tunewick::Result<Verified> verify(const Release& release, const Bundle& bundle, std::string_view public_key);

// The file that an install replaces: APPIMAGE when it names an absolute path
// (the image the program was started from), else the running executable.
tunewick::Result<std::filesystem::path> install_target();

// Writes the verified bytes over `target`: a new executable sibling, flushed,
// then renamed into place; on failure the target is untouched.
tunewick::Status install(const Verified& bundle, const std::filesystem::path& target);

}  // namespace tunewick_desktop::update
