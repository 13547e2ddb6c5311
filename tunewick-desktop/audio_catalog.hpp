// The engine's own package catalogue: every downloadable package of every
// model family the pinned audio.cpp build can run, as model cards, verified
// download plans and recipes.
//
// The catalogue is the engine manifest `build.json` and, beside it, one
// family model spec `model_specs/<family>.json` per family the manifest
// names. Each package becomes one entry per task it serves, keyed
// "cpp-<task>-<package id>" (five pinned packages take the id of their
// ready-made model instead). A package found in the compiled-in weights
// index is fetched at the index's pinned revision and verified against the
// index's sizes and digests; any other package is listed from the hub at its
// own revision and verified against what the hub lists. The built-in index
// (data/gguf_index.json) is a placeholder until a release indexes the real
// repository: owner "unpublished", an all-zero revision and digests, and
// only the files other parts of the program name.
//
// A chosen package (`Selection`) downloads its files into
// <models>/audio.cpp/packages/<target directory>/ and writes its recipe
// <models>/audio.cpp/<key>.json, never over an existing file and never
// through a symbolic link: catalogue paths pass `relative`, and every folder
// on the way to a file is checked not to be a link before anything is fetched.
//
// Threads: the program's map (`catalog`) and the built-in index are each
// built once, on first use, under a once-only guard, and only read after
// that. A `Selection` points into the map it came from, which must outlive
// it. Installs run on the download worker's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/error.hpp"
#include "shared/fetch.hpp"
#include "shared/json.hpp"

namespace tunewick_desktop::audio_catalog {

// The weights index of the engine project's general GGUF repository: path →
// (size, digest) at one pinned revision; a digest of 64 characters is a
// SHA-256, one of 40 a git object id.
struct Index {
  std::string repository;
  std::string revision;
  std::map<std::string, std::pair<std::uint64_t, std::string>> files;
};

tunewick::Result<Index> parse_index(std::string_view text);

// The compiled-in index; a built-in document that does not parse stops the
// program with "embedded GGUF index".
const Index& builtin_index();

struct Package {
  std::string repository;
  std::string revision;        // the index's when indexed, else the package's own ("main" by default)
  std::string fetch_revision;  // "<revision>/<prefix>" without a trailing "/": what the hub address carries
  std::filesystem::path folder;  // packages/<target directory>
  std::vector<std::pair<std::string, std::string>> files;  // (repository path, package path)
  std::optional<std::vector<tunewick::fetch::RemoteFile>> indexed;  // package paths with index sizes and digests
  tunewick::json::Value card;                    // fourteen keys
  std::optional<tunewick::json::Value> recipe;   // none for a download-only package
};

// Keys in byte order.
using Map = std::map<std::string, Package>;

// The map of the catalogue whose manifest is `manifest`: the manifest's read
// or parse error, "Missing audio.cpp backend", "Incompatible audio.cpp
// engine". A family whose model spec does not read, or names another
// family, contributes nothing; so does a package that breaks a rule.
tunewick::Result<Map> load(const std::filesystem::path& manifest, const Index& index = builtin_index());

// The map of this program run, loaded on first use from
// audio_install::catalog_path(); empty without a manifest or when it does
// not load, until the program starts again.
const Map& catalog();

// Adds the entries of one package of a family model spec.
void add_package(Map& map, const tunewick::json::Value& model_spec, const tunewick::json::Value& package,
                 std::string_view backend, const Index& index = builtin_index());

// "music", "tts", "sfx" as the family model spec and the id allow, or ["other"].
std::vector<std::string> tasks(const tunewick::json::Value& model_spec, std::string_view id);

// The ready-made id of a pinned package id.
std::optional<std::string> pinned(std::string_view id);

// The index's revision and the files with their index sizes and digests,
// when the repository and revision are the index's and every path is in it.
std::optional<std::pair<std::string, std::vector<tunewick::fetch::RemoteFile>>> indexed(
    std::string_view repository, std::string_view revision,
    const std::vector<std::pair<std::string, std::string>>& files, const Index& index = builtin_index());

// A non-empty "/"-separated path of plain names: no root, no ".", "..",
// empty piece, ":" or "\".
bool relative(std::string_view path);

// Ids without "cpp-" always; a "cpp-" id when the map holds it with a recipe.
bool launchable(std::string_view id, const Map& map = catalog());

// What installing a selection still needs.
struct Preview {
  bool sizes_known = false;
  std::uint64_t total = 0;  // meaningful only with sizes known
  std::string key;
  std::uint64_t remaining = 0;
  bool needs_install = false;
};

class Selection {
 public:
  Selection(std::filesystem::path folder, std::string key, const Package& package)
      : folder_(std::move(folder)), key_(std::move(key)), package_(&package) {}

  const std::string& key() const { return key_; }
  const Package& package() const { return *package_; }
  bool has_recipe() const { return package_->recipe.has_value(); }

  // <models>/audio.cpp/<key>.json.
  std::filesystem::path path() const;
  // Whether the recipe file holds exactly this package's recipe (any key
  // order); true for a download-only package. "Linked audio.cpp recipe" for
  // a link, "Keeping custom recipe <path>" for other content.
  tunewick::Result<bool> configured() const;
  // Whether every file of the package is in place (indexed: of its size).
  bool present() const;
  tunewick::Result<Preview> preview() const;
  // Downloads and verifies the files, then writes the recipe when it was
  // missing. The token goes to the Hugging Face hub only.
  tunewick::Status install(const std::optional<std::string>& token, const std::atomic<bool>& cancel,
                           const tunewick::fetch::ProgressCallback& progress,
                           const tunewick::fetch::Timing& timing = {}) const;

 private:
  std::filesystem::path package_folder() const { return folder_ / package_->folder; }
  tunewick::Result<std::vector<tunewick::fetch::RemoteFile>> files_to_fetch(const tunewick::fetch::Hub& hub) const;

  std::filesystem::path folder_;  // <models>/audio.cpp
  std::string key_;
  const Package* package_;
};

// The selections of the "cpp-" ids, in request order: "Duplicate audio.cpp
// selection", "Unknown audio.cpp package". Other ids are skipped.
tunewick::Result<std::vector<Selection>> select(const std::filesystem::path& models,
                                                const std::vector<std::string>& ids, const Map& map = catalog());

// The installed "cpp-" keys, in key order.
std::vector<std::string> installed(const std::filesystem::path& models, const Map& map = catalog());

// Merges the package cards into the ready-made cards.
void extend(tunewick::json::Value& cards, const Map& map = catalog());

// Writes a recipe as <folder>/<key>.json: pretty JSON (two spaces, no final
// newline) in a temporary ".tmpXXXXXX" of the folder, moved into place
// without ever replacing a file there; the temporary file is removed on
// failure.
tunewick::Status write_recipe(const std::filesystem::path& target, const tunewick::json::Value& recipe);

// Whether the recipe file equals `recipe`; none when it does not exist. A
// file that is not a regular file, is larger than 65536 bytes or is not
// JSON counts as different when `lenient`, else its read or parse error is
// returned.
tunewick::Result<std::optional<bool>> recipe_matches(const std::filesystem::path& target,
                                                     const tunewick::json::Value& recipe, bool lenient);

}  // namespace tunewick_desktop::audio_catalog
