// The ready-made audio.cpp models: a short compiled-in list of single GGUF
// files that the pinned engine build runs once a recipe names them.
//
// The catalogue (data/audio_models.json) maps each id to its recipe without
// a path, its download address on the Hugging Face hub (pinned to a commit),
// its SHA-256 and its size. Only the entries whose family the installed
// engine manifest lists are offered, and those without a backend of their
// own take the manifest's. A chosen entry (`Model`) downloads and verifies
// its file into <models>/audio.cpp/ and then writes its recipe
// <models>/audio.cpp/<id>.json, which the service reads to start the engine.
// A recipe file that somebody else wrote is never replaced or removed.
// Until a release pins the real files, the built-in catalogue names its
// repositories under the owner "unpublished" with all-zero revisions and
// digests: ids, recipes, file names and sizes are final, those values not.
//
// `Sources` says where everything is read from: the engine's places, the
// ready-made catalogue and the package map (the program's own by default;
// tests give theirs). Nothing is kept between calls; every call reads the
// manifest, the catalogue and the disk again, from any thread.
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

#include "shared/audio_install.hpp"
#include "shared/error.hpp"
#include "shared/fetch.hpp"
#include "shared/json.hpp"
#include "tunewick-desktop/audio_catalog.hpp"

namespace tunewick_desktop::audio_models {

// The compiled-in catalogue's text.
std::string_view catalogue_text();

struct Sources {
  tunewick::audio_install::Host host = tunewick::audio_install::Host::current();
  std::string ready_made = std::string(catalogue_text());  // the ready-made catalogue's JSON text
  const audio_catalog::Map* packages = nullptr;  // none: audio_catalog::catalog()

  const audio_catalog::Map& package_map() const { return packages ? *packages : audio_catalog::catalog(); }
};

struct Entry {
  tunewick::json::Value recipe;  // family, kind, optional mode and backend
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

// The entries the installed pinned build can run, in id order, backends
// filled in; empty without a usable engine manifest.
std::map<std::string, Entry> catalog(const Sources& sources = {});

class Model {
 public:
  // From the entry's address <hub>/<repository>/resolve/<revision>/<file>.
  static Model make(const std::filesystem::path& models, std::string id, const Entry& entry);

  const std::string& id() const { return id_; }
  const std::filesystem::path& folder() const { return folder_; }  // <models>/audio.cpp
  const tunewick::fetch::RemoteFile& remote_file() const { return file_; }
  const tunewick::json::Value& recipe() const { return recipe_; }
  const std::string& repository() const { return repository_; }
  const std::string& revision() const { return revision_; }

  // <models>/audio.cpp/<id>.json.
  std::filesystem::path path() const;
  // The recipe file holds exactly this recipe; false when it is missing.
  // "Choose a model folder without linked audio.cpp files" when the folder,
  // the recipe or the GGUF file is a link; "Keeping existing custom recipe
  // <path>. Choose another model directory." for any other content.
  tunewick::Result<bool> configured() const;
  // Downloads and verifies the GGUF file, then writes the recipe when it was
  // missing. The token goes to the Hugging Face hub only.
  tunewick::Status install(const std::optional<std::string>& token, const std::atomic<bool>& cancel,
                           const tunewick::fetch::ProgressCallback& progress,
                           const tunewick::fetch::Timing& timing = {}) const;

 private:
  std::string id_;
  std::filesystem::path folder_;
  tunewick::fetch::RemoteFile file_;
  tunewick::json::Value recipe_;
  std::string repository_;
  std::string revision_;
};

// The models of the ids without "cpp-", in request order; "Unknown,
// unavailable or duplicate audio.cpp model" for an id the catalogue does not
// offer or one given twice. No ids: nothing is read.
tunewick::Result<std::vector<Model>> select(const std::filesystem::path& models, const std::vector<std::string>& ids,
                                            const Sources& sources = {});

// Installed ready-made ids (recipe configured, file of its size) in catalogue
// order, then the installed packages.
std::vector<std::string> installed(const std::filesystem::path& models, const Sources& sources = {});

// The model cards: {size, kind, backend} per ready-made id, merged with the
// package cards.
tunewick::json::Value cards(const Sources& sources = {});

// The saved (model id, engine build id) when the settings choose an audio.cpp
// model on a separately installed build that can run it.
std::optional<std::pair<std::string, std::string>> saved_engine(const tunewick::json::Value& settings,
                                                                const Sources& sources = {});

}  // namespace tunewick_desktop::audio_models
