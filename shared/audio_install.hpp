// Where audio.cpp engine builds lie on this computer, and the entry that
// describes the pinned build a system package carries.
//
// Builds live in the per-user engine folder, one folder per build id holding
// the server program `audiocpp_server` and its manifest `build.json`. The
// pinned build unpacked from a package lies instead under
// `.managed/97ec89001d49/<sha256>/`, and on macOS the pinned server may lie in
// the application bundle itself. A program installed by a system package
// (its executable in a folder ending in `usr/bin`) finds its packaged
// resources at `../lib/Tunewick/audiocpp` beside that folder: `download.json`
// (the `Asset`) and possibly the compressed engine `engine.gz`.
//
// The engine folder belongs to the user's home: without a home folder (HOME,
// else USERPROFILE, set to an absolute path) there is no engine folder, and
// every function that needs it fails rather than use a folder relative to
// wherever the program was started.
//
// A build installed by this program keeps `install.json` beside its server:
// the size and SHA-256 of the entry it was installed from. `runnable` checks
// the server against that record before anything starts it, so a server
// changed after its install never runs. A build without a record is one the
// user placed in the engine folder: it runs as it is, as the external server
// does; only the pinned build is also held to the packaged entry.
//
// Nothing here downloads, unpacks or writes, except `write_record`. All
// functions are plain reads of the file system and the `Host` they are
// given, besides the digests of full checks that the process keeps for
// listings (under a lock of their own); call them from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.hpp"
#include "shared/json.hpp"

namespace tunewick::audio_install {

inline constexpr std::string_view kPinnedBuild = "97ec89001d49";
inline constexpr std::string_view kServer = "audiocpp_server";
inline constexpr std::string_view kManifest = "build.json";
// The install record beside an installed server.
inline constexpr std::string_view kRecord = "install.json";
inline constexpr std::uint64_t kMaxDownload = 536'870'912;  // 512 MiB
inline constexpr std::uint64_t kMaxBinary = 1'073'741'824;  // 1 GiB

// How thoroughly a server is held to the digest of its entry or record.
// Before anything starts a server, its whole file is hashed again (`full`).
// A list of the builds that could run, asked on every request of a page,
// may take the digest of the last full hash of the very same file in this
// process (`listing`): the file counts as unchanged while its device, inode,
// size and modification and change times are what they were then.
enum class Check { full, listing };

// The running program and its user, as the location rules see them.
struct Host {
  std::optional<std::filesystem::path> program;  // the running executable, when known
  std::optional<std::filesystem::path> home;     // HOME, else USERPROFILE, when set and not empty

  // This process: /proc/self/exe and the environment, read at each call.
  static Host current();
};

// The entry of one engine download (download.json).
struct Asset {
  std::string url;     // https or file URL; "bundled:engine.gz" as read means the packaged file
  std::string sha256;  // of the unpacked server, 64 hexadecimal digits of either case
  std::uint64_t size = 0;         // bytes of the compressed download, 1 .. kMaxDownload
  std::uint64_t binary_size = 0;  // bytes of the unpacked server, 1 .. kMaxBinary

  // The entry in `text`: "missing field `url`", "duplicate field `url`", the
  // parser's message for a wrong type or malformed JSON, and "Invalid
  // audio.cpp engine manifest" for a value out of range or a malformed digest.
  static Result<Asset> parse(std::string_view text);
  // parse() of the file's content; a read error is returned.
  static Result<Asset> read(const std::filesystem::path& path);

  // The file is the unpacked server this entry describes: "Wrong audio.cpp
  // engine size" when its length differs (no digest is computed), "audio.cpp
  // engine checksum mismatch" when its SHA-256 differs (compared without
  // regard to case); open and read errors are returned. `check` says
  // whether an earlier digest of the unchanged file may stand in for one.
  Status verify(const std::filesystem::path& path, Check check = Check::full) const;

  // <engine folder>/.managed/97ec89001d49/<sha256>.
  std::filesystem::path alternate(const std::filesystem::path& engine_folder) const;

  // The install record of this entry: {"sha256": lower case, "binary_size"}.
  json::Value record() const;
};

// <home>/.local/share/tunewick/audiocpp; "No home folder is set (HOME), so
// there is no audio.cpp engine folder" without an absolute home.
Result<std::filesystem::path> directory(const Host& host = Host::current());

// <program folder>/../lib/Tunewick/audiocpp (not normalised) when the
// program's folder ends with the components usr/bin; otherwise none.
std::optional<std::filesystem::path> resources(const Host& host = Host::current());

// The packaged entry: none without resources or without download.json; an
// error when its presence cannot be tested or it does not read. A url of
// exactly "bundled:engine.gz" becomes the file URL of <resources>/engine.gz
// ("Invalid bundled engine path" when that path is not absolute).
Result<std::optional<Asset>> asset(const Host& host = Host::current());

// The server of a build (it need not exist). For the pinned build: the
// alternate folder's server when the packaged entry exists and that server is
// a regular file; without an entry (or when reading it fails), the server
// beside a program in a Contents/MacOS folder when it is a regular file.
// Otherwise, and for any other build, <engine folder>/<build>/audiocpp_server.
Result<std::filesystem::path> executable(std::string_view build, const Host& host = Host::current());

// The build.json beside executable(build), or Contents/MacOS/../Resources/
// audiocpp/build.json for a server in an application bundle.
Result<std::filesystem::path> manifest_path(std::string_view build, const Host& host = Host::current());

// The engine manifest the catalogues read: <resources>/build.json when
// <resources>/download.json is a regular file; else manifest_path of the
// pinned build when its server is a regular file; else none.
std::optional<std::filesystem::path> catalog_path(const Host& host = Host::current());

// Writes the install record of `asset` into `folder` (a folder being
// prepared, before it is moved into place).
Status write_record(const std::filesystem::path& folder, const Asset& asset);

// The server of `build`, checked before anything starts it. For the pinned
// build a packaged entry, when there is one, is checked first (its read error
// as it is; verify()'s errors under "Install the pinned audio.cpp engine in
// Setup"). The server must be a regular file at an absolute path ("Missing
// audio.cpp server. Install build <build> or select another installed
// build") and, when an install record lies beside it, match that record
// (verify()'s errors, or "audio.cpp engine <build> has an unreadable install
// record"). A server without a record is the user's own and is not checked.
// Only Check::full may come before a start.
Result<std::filesystem::path> runnable(std::string_view build, const Host& host = Host::current(),
                                       Check check = Check::full);

}  // namespace tunewick::audio_install
