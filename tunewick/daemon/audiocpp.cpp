/*
 * Matches audio.cpp recipes on disk against engine builds, either for one chosen pair or for a
 * whole listing. JSON read from disk passes through `manifest`, which turns an unreadable document
 * into none; `recipe` then drops such a file, while `compatible` takes a build without a manifest
 * as fitting every recipe. `resolve` checks one recipe and one build step by step and reports the
 * first step that fails. `versions` and `inventory` run the same checks over everything found and
 * leave out what does not pass. Nothing is kept between calls, so they need no order.
 */
#include "tunewick/daemon/audiocpp.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "shared/files.hpp"
#include "shared/settings.hpp"
#include "shared/text.hpp"

namespace tunewick::daemon::audiocpp {

namespace fs = std::filesystem;

namespace {

// `recipe` refuses a text outside these two lists; "cpu" has a rule of its own in `compatible`.
constexpr std::array<std::string_view, 3> kKinds = {"music", "tts", "sfx"};
constexpr std::array<std::string_view, 5> kBackends = {"cpu", "hip", "cuda", "metal", "vulkan"};

bool one_of(std::string_view text, const auto& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The allowed characters leave out the comma and the space, so `compatible` can split a manifest's
// families at commas and compare whole pieces.
bool family_key(std::string_view text) {
  if (text.empty() || text.size() > 80) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Recipe weights: a folder, or a regular `.gguf` file (the extension exactly,
// as the engine loads only that).
bool weights(const fs::path& path) {
  // The error code is not looked at because a failed query answers false, which leads on to the
  // file test. What a weights folder contains is not checked.
  std::error_code ec;
  if (fs::is_directory(path, ec)) return true;
  return path.extension() == ".gguf" && regular_file(path);
}

std::optional<json::Value> build_manifest(std::string_view build, const Places& places) {
  auto path = audio_install::manifest_path(build, places.host);
  if (!path) return std::nullopt;
  return manifest(*path);
}

// Every valid recipe of <models>/audio.cpp, by id in byte order.
std::map<std::string, Recipe> recipes(const fs::path& models) {
  std::map<std::string, Recipe> found;
  std::error_code ec;
  // A missing folder sets `ec` and gives an empty map; an error midway ends the walk and keeps the
  // recipes found so far.
  for (fs::directory_iterator it(models / "audio.cpp", ec), end; !ec && it != end; it.increment(ec)) {
    if (auto one = recipe(it->path())) found.emplace(std::move(one->first), std::move(one->second));
  }
  return found;
}

}  // namespace

Places Places::current() {
  Places places;
  places.host = audio_install::Host::current();
  // A variable set to an empty value still fills `external`: `versions` then offers only
  // "external", and `resolve` refuses it because an empty path is not absolute.
  if (const char* server = std::getenv("TUNEWICK_AUDIOCPP_SERVER")) places.external = server;
  return places;
}

std::optional<json::Value> manifest(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  // Type and size are checked before the read, so a pipe is never opened and a huge file never
  // loaded. 65,536 bytes pass, 65,537 do not.
  const auto size = fs::file_size(path, ec);
  if (ec || size > kMaxDocument) return std::nullopt;
  auto bytes = read_file(path);
  // The size is looked at again: the file may have grown since.
  if (!bytes || !*bytes || (*bytes)->size() > kMaxDocument) return std::nullopt;
  auto value = json::parse(**bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::pair<std::string, Recipe>> recipe(const fs::path& path) {
  if (path.extension() != ".json") return std::nullopt;
  const std::string id = path.stem().string();
  if (!text::valid_utf8(id)) return std::nullopt;
  auto document = manifest(path);
  if (!document) return std::nullopt;
  const json::Value& doc = *document;
  const std::string* family = doc["family"].as_string();
  const std::string* kind = doc["kind"].as_string();
  const std::string* backend = doc["backend"].as_string();
  const std::string* weights_path = doc["path"].as_string();
  if (!family || !backend || !weights_path) return std::nullopt;
  // A recipe without a text `kind` counts as "music", but a text that is not in `kKinds` makes the
  // whole recipe invalid.
  const std::string kind_text = kind ? *kind : "music";
  if (!settings::valid_audiocpp_id(id) || !family_key(*family)) return std::nullopt;
  if (!one_of(kind_text, kKinds) || !one_of(*backend, kBackends) || weights_path->empty()) return std::nullopt;
  const fs::path folder = path.parent_path();
  if (folder.empty() || !weights(folder / *weights_path)) return std::nullopt;
  return std::make_pair(id, Recipe{*family, kind_text, *backend});
}

bool compatible(const std::optional<json::Value>& manifest, const Recipe& recipe) {
  if (!manifest) return true;
  // A "cpu" recipe skips only the back end test; its family must still be listed.
  if (recipe.backend != "cpu" && !json::text_is(*manifest, "backend", recipe.backend)) return false;
  const std::string* families = (*manifest)["families"].as_string();
  if (!families) return false;
  std::string_view rest = *families;
  // Compares one piece per turn. With families "ab,abc" and recipe family "abc", "ab" does not
  // match, three characters are dropped, and the last piece "abc" does. Pieces are not trimmed, so
  // "ab, abc" would not match "abc".
  for (;;) {
    const std::size_t comma = rest.find(',');
    if (rest.substr(0, comma) == recipe.family) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

Result<Resolved> resolve(const fs::path& models, std::string_view id, std::string_view build, const Places& places) {
  // The ID is checked before it becomes part of a file name.
  if (!settings::valid_audiocpp_id(id)) return fail("Invalid audio.cpp model ID");
  auto found = recipe(models / "audio.cpp" / (std::string(id) + ".json"));
  if (!found) return fail("Choose an installed audio.cpp model in MODELS/audio.cpp");

  Resolved resolved{std::string(id), std::string(build), {}};
  fs::path server;
  if (places.external) {
    // The external server takes the place of whatever build was asked for: `build` is neither
    // validated nor matched against a manifest.
    resolved.build = std::string(kExternal);
    server = *places.external;
    if (!server.is_absolute() || !regular_file(server)) {
      return fail(fmt::format("Missing audio.cpp server. Install build {} or select another installed build", kExternal));
    }
  } else {
    // "external" stands only for the variable's server, so it is refused here even if a build
    // folder has that name.
    if (!settings::valid_audiocpp_id(build) || build == kExternal) return fail("Invalid audio.cpp build ID");
    // Asked before `runnable`, so a mismatch is reported without hashing a large server file.
    if (!compatible(build_manifest(build, places), found->second)) {
      return fail("Choose a build with support for this audio.cpp model and device");
    }
    auto runnable = audio_install::runnable(build, places.host);
    if (!runnable) return fail(std::move(runnable.error()));
    server = std::move(*runnable);
  }
  resolved.server = server.string();
  if (!text::valid_utf8(resolved.server)) return fail("Invalid audio.cpp path");
  return resolved;
}

std::vector<std::string> versions(const Places& places) {
  if (places.external) return {std::string(kExternal)};
  std::vector<std::string> builds;
  // The same check as `resolve`: a server that fails its record or the
  // packaged entry cannot run, so it is not offered either. A page asks for
  // this list on every look at its settings, so a server unchanged since
  // its last whole hash is not hashed again; `resolve` always hashes.
  auto is_build = [&](const std::string& name) {
    return audio_install::runnable(name, places.host, audio_install::Check::listing).has_value();
  };
  if (auto engine = audio_install::directory(places.host)) {
    std::error_code ec;
    for (fs::directory_iterator it(*engine, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // These cheap name tests come before `is_build`, which may hash the server.
      if (!text::valid_utf8(name) || name == kExternal || !settings::valid_audiocpp_id(name)) continue;
      if (is_build(name)) builds.push_back(name);
    }
  }
  const std::string pinned(audio_install::kPinnedBuild);
  // The pinned build may lie in one of its other places.
  if (std::find(builds.begin(), builds.end(), pinned) == builds.end() && is_build(pinned)) builds.push_back(pinned);
  // False sorts before true, so the pinned build leads. With "p" pinned, "b", "p", "a" become "p",
  // "a", "b".
  std::sort(builds.begin(), builds.end(), [&](const std::string& a, const std::string& b) {
    return std::make_pair(a != pinned, a) < std::make_pair(b != pinned, b);
  });
  return builds;
}

void inventory(json::Value& reply, const fs::path& models, const Places& places) {
  const std::vector<std::string> builds = versions(places);
  const std::map<std::string, Recipe> found = recipes(models);
  // Either one alone is enough for the member: builds without recipes are listed with empty
  // `supported` arrays.
  if (builds.empty() && found.empty()) return;

  json::Value listed = json::Value::array();
  std::map<std::string, json::Value> supported;
  for (const std::string& build : builds) {
    listed.push_back(build);
    // The external server has no manifest to read, so every recipe is listed as supported by it.
    const auto manifest = build == kExternal ? std::nullopt : build_manifest(build, places);
    json::Value ids = json::Value::array();
    for (const auto& [id, one] : found) {
      if (compatible(manifest, one)) ids.push_back(id);
    }
    supported[build] = std::move(ids);
  }
  json::Value kinds = json::Value::object();
  for (const auto& [id, one] : found) kinds.set(id, one.kind);
  json::Value by_build = json::Value::object();
  for (auto& [build, ids] : supported) by_build.set(build, std::move(ids));

  json::Value member = json::Value::object();
  member.set("versions", std::move(listed));
  member.set("models", std::move(kinds));
  member.set("supported", std::move(by_build));
  // Set even when the pinned build is not among `versions`, so a reader must not take it as
  // installed.
  member.set("recommended", audio_install::kPinnedBuild);
  reply.set("audiocpp", std::move(member));
}

}  // namespace tunewick::daemon::audiocpp
