// Catalogue components besides the product's own model, and selections of them.
//
// A catalogue is a JSON array of components, each a hub repository pinned at
// a revision whose files go to a folder of the models folder. The programs
// carry one (data/addons.json, compiled in); the worker package carries the
// same bytes, so that the worker checks exactly what the downloader fetched.
// Until a release pins the real repositories, the built-in one names them
// under the owner "unpublished" with all-zero revisions and digests: the
// entries, folders, files and sizes are final, those values are not.
//
// An `Addons` value selects over a catalogue: a selection of the Orvane 1.5
// generation (`Orv15`: one language-model size, one or more DiTs, one VAE)
// and flags for the 1.0 generation, YuE2 and the SheetSage2 transcriber.
// Entries sharing an id are always selected together; entries are visited in
// catalogue order. Every operation takes the catalogue it works on, the
// built-in one by default.
//
// Values are plain data; nothing here keeps state but the parsed built-in
// catalogue, made once per process and read without locks afterwards.
//
// The catalogue sits above the managed environments (shared/runtime/): a
// selection knows the environment each family needs and sets it up.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/command.hpp"
#include "shared/error.hpp"
#include "shared/fetch.hpp"
#include "shared/json.hpp"
#include "shared/launch_options.hpp"
#include "shared/runtime/environment.hpp"

namespace tunewick::addons {

// One catalogue entry.
struct Component {
  std::string id;          // what it provides; entries may share one
  std::string repository;  // "owner/name"
  std::string revision;    // the pinned commit
  std::string directory;   // target folder under the models folder, "/"-separated
  std::vector<fetch::RemoteFile> files;
};

using Catalogue = std::vector<Component>;

// A catalogue document: an array of objects with "id", "repository",
// "revision", "directory" and "files" (each file with "path", "size" and one
// of "sha256" or "git_oid").
Result<Catalogue> parse_catalogue(std::string_view text);

// The bytes of the built-in catalogue.
std::string_view catalogue_text();

// The catalogue in force: the built-in one, or the `addons.json` of the
// folder that TUNEWICK_CATALOGUE_DIR names when it has one (the worker reads
// the same variable, so that a generated release verifies offline). A
// built-in document that does not parse is a build defect: the program stops
// with "built-in model inventory"; a named one that cannot be read or parsed
// stops it with "model inventory" and the file's path.
const Catalogue& components();

// A selection of the 1.5 generation.
class Orv15 {
 public:
  // "4B" or "0.6B" ("Unknown Orvane LM"), at least one DiT ("Select at least
  // one Orvane DiT") among "turbo", "sft", "xl-turbo", "xl-sft" ("Unknown
  // Orvane DiT"), checked in that order; a DiT named twice is taken once. The
  // VAE starts as "official".
  static Result<Orv15> make(std::string_view lm, const std::vector<std::string>& dits);

  // The selection of saved launch choices: none unless "model" is the text
  // "orvane-1.5"; then "orv_lm" (default "4B"), the single DiT "orv_dit"
  // (default "xl-sft") and "orv_vae" (default "official"; a text other than
  // "official" or "velkvae" is "Unknown Orvane VAE"). Values that are not
  // texts take the default.
  static Result<std::optional<Orv15>> from_launch(const json::Value& launch);

  // The selection with VAE "official" or "velkvae" ("Unknown Orvane VAE").
  Result<Orv15> with_vae(std::string_view vae) const;

  const std::string& lm() const { return lm_; }
  const std::string& vae() const { return vae_; }
  // The selected DiTs in the order turbo, sft, xl-turbo, xl-sft.
  std::vector<std::string> dits() const;

  // Whether the catalogue id belongs to this selection: "shared" always, the
  // VAE's id ("official-vae" or "velkvae"), the LM size and the selected DiTs.
  bool contains(std::string_view id) const;

  // Ready when the selection's files are present and the environment of
  // `profile` has an interpreter with its packages; otherwise the error
  // "Prepare Orvane 1.5 with tunewick setup --model orvane-1.5 --orv-lm <lm>
  // --orv-dit <dit> [--orv-dit <dit>...] --orv-vae <vae> --models "<models>"",
  // with "--lm-backend vllm" before --models for the orv15-vllm environment,
  // so that the command it names prepares the environment it checked.
  Status check_in(const std::filesystem::path& models, runtime::Profile profile,
                  const Catalogue& catalogue = components()) const;
  // check_in with the orv15 environment.
  Status check(const std::filesystem::path& models, const Catalogue& catalogue = components()) const;

  // Equal size, VAE and DiTs, whatever order the DiTs were named in.
  friend bool operator==(const Orv15&, const Orv15&) = default;

 private:
  Orv15() = default;
  std::string lm_;
  std::array<bool, 4> dits_{};
  std::string vae_ = "official";
};

// What a set-up leaves to say: the packages of a downloaded requirements file
// that name no exact version, which the package index chose.
struct Installed {
  std::vector<std::string> unpinned;  // SheetSage2's, by name, in file order

  // The closing note on them, or none when every package was pinned.
  std::optional<std::string> note() const;
};

// The names of the requirements in a requirements file's text that pin no
// exact version ("name==version", without wildcards); option lines,
// comments and blank lines are not requirements.
std::vector<std::string> unpinned_requirements(std::string_view text);

// A selection over the catalogue.
struct Addons {
  std::optional<Orv15> orv15;
  bool orv10 = false;
  bool yue2 = false;
  bool sheetsage2 = false;
  // The 1.5 generation's language model runs on vLLM: its environment is
  // orv15-vllm rather than orv15. No catalogue entry depends on it.
  bool orv15_vllm = false;

  bool empty() const { return !orv15 && !orv10 && !yue2 && !sheetsage2; }
  // A model family other than the product's own is selected.
  bool has_family() const { return orv15 || orv10 || yue2; }
  // That family's model name, "orvane-1.5", "orvane-1.0" or "yue2";
  // "brevix" when none is selected.
  std::string_view family() const;
  bool selects(const Component& entry) const;

  // The target folder of each selected entry, each folder once, in
  // catalogue order.
  std::vector<std::string> directories(const Catalogue& catalogue = components()) const;

  // Every file of every selected entry is a regular file of exactly its
  // listed size under <models>/<directory>; digests are not computed. A
  // selection of nothing is present.
  bool files_present(const std::filesystem::path& models, const Catalogue& catalogue = components()) const;

  // The listed bytes of the selected entries.
  std::uint64_t bytes(const Catalogue& catalogue = components()) const;

  // Appends directories() to `folders` and gives (bytes(), the bytes still
  // to fetch as fetch::estimate_file judges each file).
  std::pair<std::uint64_t, std::uint64_t> offer(const std::filesystem::path& models, std::vector<std::string>& folders,
                                                const Catalogue& catalogue = components()) const;

  // (directory, bytes still to fetch) for each of directories(), each
  // file judged by fetch::estimate_file in its quick mode.
  std::vector<std::pair<std::string, std::uint64_t>> preview_by_directory(
      const std::filesystem::path& models, const Catalogue& catalogue = components()) const;

  // Whether something is still to install even when every byte is present:
  // a missing file, or a selected family whose environment lacks an
  // interpreter or its packages (SheetSage2: its own environment's marker).
  bool needs_install(const std::filesystem::path& models, const Catalogue& catalogue = components()) const;

  // The environment of each selected family, in the order setup prepares
  // them: yue2, orv10, then orv15 (orv15-vllm with `orv15_vllm`).
  std::vector<runtime::Profile> profiles() const;

  // Makes the selection usable: download() of every selected entry, then
  // the environment of each selected family (profiles(); Profile::prepare,
  // which refuses an interpreter the user named that lacks the packages),
  // then the SheetSage2 environment in <models>/sheetsage2 (uv venv with
  // Python 3.11, its requirements and an import check before the ready
  // marker). Tool output goes to `on_line` (when given); `quiet` silences
  // the notices on standard error. A set stop flag ends it between steps
  // with fetch's Cancelled. The requirements SheetSage2's own file leaves
  // unpinned are reported, also when its environment was already ready.
  Result<Installed> setup(const std::filesystem::path& models, const std::optional<std::string>& token,
                          const std::atomic<bool>& stop, const fetch::ProgressCallback& progress,
                          const runtime::LineCallback& on_line, const Catalogue& catalogue = components(),
                          const fetch::Timing& timing = {}, bool quiet = false) const;

  // Fetches and verifies every selected entry into its folder, entry by entry
  // in catalogue order, always from the Hugging Face hub (the token, when
  // given, replaces the environment's). Progress reports name files as
  // "<directory>/<file>". The first failure ends it, with the context
  // "Preparing <repository>". Nothing selected: success without any request.
  Status download(const std::filesystem::path& models, const std::optional<std::string>& token,
                  const std::atomic<bool>& stop, const fetch::ProgressCallback& progress,
                  const Catalogue& catalogue = components(), const fetch::Timing& timing = {}) const;
};

// The selection that the model options and the saved launch choices (the
// settings' launch object, or null) make, the family by `model_name`; the
// SheetSage2 flag is never set here. Errors, checked in this order: a saved
// "audiocpp" ("Use the audio.cpp installer for GGUF weights, or choose a
// native --model"), --precision on another family ("LM precision only
// applies to Brevix"), --source modelscope ("Orvane and YuE2 weights are
// available from Hugging Face. Use --source huggingface"), those of Orv15,
// and Orvane options with another family ("Orvane options require --model
// orvane-1.5").
Result<Addons> model_selection(const ModelChoice& choice, const json::Value& saved);

// YuE2's files are present and the yue2 environment has its packages;
// otherwise "Install YuE2 first with tunewick setup --model yue2 --models "<models>"".
Status check_yue2(const std::filesystem::path& models, const Catalogue& catalogue = components());

// The same for the 1.0 generation and the orv10 environment; otherwise
// "Prepare Orvane 1.0 with tunewick setup --model orvane-1.0 --models "<models>"".
Status check_orv10(const std::filesystem::path& models, const Catalogue& catalogue = components());

// The score-transcription add-on is ready: <models>/sheetsage2/ready and
// <models>/sheetsage2/.venv/bin/python are files and its catalogue files are
// present.
bool sheet_ready(const std::filesystem::path& models, const Catalogue& catalogue = components());

}  // namespace tunewick::addons
