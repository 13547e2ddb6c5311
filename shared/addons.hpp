// Catalogue components besides the product's own model, and selections of them.
//
// A catalogue is a JSON array of components, each a hub repository pinned at
// a revision whose files go to a folder of the models folder. An `Addons`
// value selects over it: a selection of the Orvane 1.5 generation (`Orv15`:
// one language-model size, one or more DiTs, one VAE) and flags for the 1.0
// generation, YuE2 and the SheetSage2 transcriber. Entries sharing an id are
// always selected together.
//
// So far only what the installed-model inspection asks of them lives here:
// reading a catalogue, building selections and checking that a selection's
// files are on disk. Values are plain data; nothing here keeps state.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.hpp"
#include "shared/fetch.hpp"

namespace tunewick::addons {

// One catalogue entry.
struct Component {
  std::string id;          // what it provides; entries may share one
  std::string repository;  // "owner/name"
  std::string revision;    // the pinned commit
  std::string directory;   // target folder under the models folder, "/"-separated
  std::vector<fetch::RemoteFile> files;
};

// A catalogue document: an array of objects with "id", "repository",
// "revision", "directory" and "files" (each file with "path", "size" and one
// of "sha256" or "git_oid").
Result<std::vector<Component>> parse_catalogue(std::string_view text);

// A selection of the 1.5 generation.
class Orv15 {
 public:
  // "4B" or "0.6B" ("Unknown Orvane LM"), at least one DiT ("Select at least
  // one Orvane DiT") among "turbo", "sft", "xl-turbo", "xl-sft" ("Unknown
  // Orvane DiT"); the VAE starts as "official".
  static Result<Orv15> make(std::string_view lm, const std::vector<std::string>& dits);

  // The selection with VAE "official" or "velkvae" ("Unknown Orvane VAE").
  Result<Orv15> with_vae(std::string_view vae) const;

  const std::string& lm() const { return lm_; }
  const std::string& vae() const { return vae_; }
  // The selected DiTs in the order turbo, sft, xl-turbo, xl-sft.
  std::vector<std::string> dits() const;

  // Whether the catalogue id belongs to this selection: "shared" always, the
  // VAE's id ("official-vae" or "velkvae"), the LM size and the selected DiTs.
  bool contains(std::string_view id) const;

 private:
  Orv15() = default;
  std::string lm_;
  std::array<bool, 4> dits_{};
  std::string vae_ = "official";
};

// A selection over the catalogue.
struct Addons {
  std::optional<Orv15> orv15;
  bool orv10 = false;
  bool yue2 = false;
  bool sheetsage2 = false;

  bool selects(const Component& entry) const;

  // Every file of every selected entry is a regular file of exactly its
  // listed size under <models>/<directory>; digests are not computed. A
  // selection of nothing is present.
  bool files_present(const std::filesystem::path& models, const std::vector<Component>& catalogue) const;
};

// The score-transcription add-on is ready: <models>/sheetsage2/ready and
// <models>/sheetsage2/.venv/bin/python are files and its catalogue files are
// present.
bool sheet_ready(const std::filesystem::path& models, const std::vector<Component>& catalogue);

}  // namespace tunewick::addons
