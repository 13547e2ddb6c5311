// The audio.cpp models the user has installed and the engine builds that can
// run them.
//
// An audio.cpp model is installed as a recipe, `<models>/audio.cpp/<ID>.json`:
// the model's family, task kind, device back end and weights (a folder, or one
// `.gguf` file, relative to the recipe's folder). An engine build is a folder
// of the engine folder (`audio_install`) with the server program and, beside
// it, a manifest declaring the build's back end and families; a build without
// a readable manifest accepts every recipe. A server named by
// `TUNEWICK_AUDIOCPP_SERVER` ("external") replaces every installed build while
// the variable is set, even to an empty value.
//
// `resolve` is asked when a pass starts on an audio.cpp recipe and when a
// settings change selects one; it gives the worker its server program. A
// build this program installed must still match the size and SHA-256 recorded
// then (`audio_install::runnable`), and the pinned build the packaged entry;
// a build the user placed in the engine folder, without a record, and the
// external server are the user's own choice and are taken as they are.
//
// `inventory` fills the `audiocpp` member of the installed-models document.
// Every call reads the recipes and manifests again, each at most 64 KiB; of
// the servers, which may be hundreds of megabytes, a listing hashes only
// those changed since their last whole hash (audio_install::Check). All
// functions only read the file system; call them from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/audio_install.hpp"
#include "shared/error.hpp"
#include "shared/json.hpp"

namespace tunewick::daemon::audiocpp {

// The build id of the server that TUNEWICK_AUDIOCPP_SERVER names.
inline constexpr std::string_view kExternal = "external";
// The largest recipe or manifest read; a larger file is neither.
inline constexpr std::size_t kMaxDocument = 65'536;

// A checked recipe: its family, task kind ("music", "tts" or "sfx") and
// device back end. Its weights were checked when it was read.
struct Recipe {
  std::string family;
  std::string kind;
  std::string backend;

  friend bool operator==(const Recipe&, const Recipe&) = default;
};

// What a recipe resolves to: the recipe id, the build id and the absolute
// path of the server program, valid UTF-8.
struct Resolved {
  std::string model;
  std::string build;
  std::string server;
};

// Where the engine lies for this process: the location rules' host and the
// value of TUNEWICK_AUDIOCPP_SERVER (none when it is unset).
struct Places {
  audio_install::Host host;
  std::optional<std::string> external;

  // This process's program, home and environment, read at each call.
  static Places current();
};

// A recipe file or build manifest: any JSON value in a regular file (links
// followed) of at most kMaxDocument bytes; none for anything else.
std::optional<json::Value> manifest(const std::filesystem::path& path);

// The id and recipe of one recipe file; none when the file is not a valid
// recipe (no message: a listing leaves it out, `resolve` says which id).
std::optional<std::pair<std::string, Recipe>> recipe(const std::filesystem::path& path);

// Whether a build with this manifest runs the recipe: its back end (a "cpu"
// recipe runs on any) and one of its comma-separated families, exactly.
bool compatible(const std::optional<json::Value>& manifest, const Recipe& recipe);

// The server that runs recipe `id` of the models folder on `build`. Errors:
// "Invalid audio.cpp model ID", "Choose an installed audio.cpp model in
// MODELS/audio.cpp", "Invalid audio.cpp build ID", "Choose a build with
// support for this audio.cpp model and device", the engine's own checks
// (`audio_install::runnable`), "Missing audio.cpp server. Install build {}
// or select another installed build", "Invalid audio.cpp path". Changes
// nothing on disk.
Result<Resolved> resolve(const std::filesystem::path& models, std::string_view id, std::string_view build,
                         const Places& places = Places::current());

// The build ids to offer: ["external"] while the external server is set,
// else every build whose server `audio_install::runnable` would start (a
// build refused there is never offered; a server unchanged since a whole
// hash keeps that hash's verdict), the pinned build first and the others in
// byte order.
std::vector<std::string> versions(const Places& places = Places::current());

// Sets reply["audiocpp"] to {versions, models (id → kind), supported (build
// → compatible recipe ids), recommended (the pinned build)}; leaves the reply
// unchanged when there is neither a build nor a recipe. Never fails.
void inventory(json::Value& reply, const std::filesystem::path& models, const Places& places = Places::current());

}  // namespace tunewick::daemon::audiocpp
