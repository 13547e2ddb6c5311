/*
 * Parses a JSON catalogue into components and, for a chosen set of them, reports their folders,
 * sizes and presence on disk, and fetches them. A choice enters through model_selection or
 * from_launch, is validated by Orv15's factories, and in the first case ends up in an Addons
 * value. Addons::selects is the filter that the operations walking the catalogue share. The check
 * functions build an Addons holding one family and join its file test with the test of that
 * family's environment. The default catalogue is parsed on first use and then shared read-only.
 */
#include "shared/catalogue/addons.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "shared/files.hpp"

namespace tunewick::addons {

namespace fs = std::filesystem;

namespace {

// A name's position here is its index in Orv15's dits_ array, so both must keep the same length
// and order.
constexpr std::array<std::string_view, 4> kDits = {"turbo", "sft", "xl-turbo", "xl-sft"};

// A value that is not text is an error naming the key and the entry's zero-based position.
Result<std::string> text_field(const json::Value& object, std::string_view key, std::size_t index) {
  const std::string* value = object[key].as_string();
  if (!value) return fail(fmt::format("catalogue entry {} has no text {}", index, key));
  return *value;
}

}  // namespace

Result<Catalogue> parse_catalogue(std::string_view text) {
  auto document = json::parse(text, {.reject_duplicate_keys = true});
  if (!document) return fail(std::move(document.error()));
  const json::Array* entries = document->as_array();
  if (!entries) return fail("the catalogue is not an array");
  Catalogue catalogue;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const json::Value& entry = (*entries)[i];
    Component component;
    // Each key is paired with the member it fills, so the four required texts share one check and
    // the first bad one ends the parse.
    for (auto [key, field] : {std::pair{"id", &component.id}, std::pair{"repository", &component.repository},
                              std::pair{"revision", &component.revision}, std::pair{"directory", &component.directory}}) {
      auto value = text_field(entry, key, i);
      if (!value) return fail(std::move(value.error()));
      *field = std::move(*value);
    }
    const json::Array* files = entry["files"].as_array();
    if (!files) return fail(fmt::format("catalogue entry {} has no files", i));
    for (const json::Value& f : *files) {
      const std::string* path = f["path"].as_string();
      // The integer test comes first, so a number of another kind counts as having no size and is
      // refused like a missing path.
      auto size = f["size"].is_integer() ? f["size"].as_u64() : std::nullopt;
      if (!path || !size) return fail(fmt::format("catalogue entry {} lists a file without path or size", i));
      fetch::RemoteFile file{*path, *size, std::nullopt, std::nullopt};
      // Each digest is set only when its value is text; otherwise it stays unset and parsing goes
      // on.
      if (const std::string* sha = f["sha256"].as_string()) file.sha256 = *sha;
      if (const std::string* oid = f["git_oid"].as_string()) file.git_oid = *oid;
      component.files.push_back(std::move(file));
    }
    catalogue.push_back(std::move(component));
  }
  return catalogue;
}

namespace {

// The catalogue file that TUNEWICK_CATALOGUE_DIR names, when it names a folder holding one.
std::optional<fs::path> named_catalogue() {
  // An unset or empty variable, or a folder without a regular addons.json, gives none, and the
  // built-in catalogue is used without a message. The error_code form makes a failed file test
  // count as no file instead of throwing.
  const char* folder = std::getenv("TUNEWICK_CATALOGUE_DIR");
  if (!folder || !*folder) return std::nullopt;
  fs::path path = fs::path(folder) / "addons.json";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

// Ends the process because components() returns a plain reference and has no way to hand an error
// to its caller.
[[noreturn]] void stop(const std::string& what, const Error& error) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), error.chain_text().c_str());
  std::abort();
}

}  // namespace

const Catalogue& components() {
  // A function-local static is made once, safely, by the first thread.
  static const Catalogue parsed = [] {
    // This runs during the first call only, so later changes to the variable or the file do not
    // affect a running process.
    if (auto path = named_catalogue()) {
      const std::string what = fmt::format("model inventory {}", path->string());
      auto text = read_file(*path);
      if (!text) stop(what, text.error());
      auto catalogue = parse_catalogue(text->value_or(""));
      if (!catalogue) stop(what, catalogue.error());
      return std::move(*catalogue);
    }
    auto catalogue = parse_catalogue(catalogue_text());
    if (!catalogue) stop("built-in model inventory", catalogue.error());
    return std::move(*catalogue);
  }();
  return parsed;
}

Result<Orv15> Orv15::make(std::string_view lm, const std::vector<std::string>& dits) {
  if (lm != "4B" && lm != "0.6B") return fail("Unknown Orvane LM");
  if (dits.empty()) return fail("Select at least one Orvane DiT");
  Orv15 selection;
  selection.lm_ = std::string(lm);
  for (const std::string& name : dits) {
    auto known = std::find(kDits.begin(), kDits.end(), name);
    if (known == kDits.end()) return fail("Unknown Orvane DiT");
    // Marking by position drops duplicates and the caller's order: {"xl-sft", "turbo", "turbo"}
    // sets places 3 and 0, and dits() then lists turbo before xl-sft.
    selection.dits_[static_cast<std::size_t>(known - kDits.begin())] = true;
  }
  return selection;
}

Result<Orv15> Orv15::with_vae(std::string_view vae) const {
  if (vae != "official" && vae != "velkvae") return fail("Unknown Orvane VAE");
  // Works on a copy, so the selection it was called on keeps its own VAE.
  Orv15 selection = *this;
  selection.vae_ = std::string(vae);
  return selection;
}

Result<std::optional<Orv15>> Orv15::from_launch(const json::Value& launch) {
  const std::string* model = launch["model"].as_string();
  // Another model is not an error: the result succeeds and holds no selection.
  if (!model || *model != "orvane-1.5") return std::optional<Orv15>();
  const std::string* lm = launch["orv_lm"].as_string();
  const std::string* dit = launch["orv_dit"].as_string();
  // Saved texts pass through the same checks as typed ones, so an unknown saved size or DiT is an
  // error and does not fall back to the default.
  auto selection = make(lm ? *lm : "4B", {dit ? *dit : "xl-sft"});
  if (!selection) return fail(std::move(selection.error()));
  const std::string* vae = launch["orv_vae"].as_string();
  auto with = selection->with_vae(vae ? *vae : "official");
  if (!with) return fail(std::move(with.error()));
  return std::optional<Orv15>(std::move(*with));
}

std::vector<std::string> Orv15::dits() const {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kDits.size(); ++i) {
    if (dits_[i]) names.emplace_back(kDits[i]);
  }
  return names;
}

bool Orv15::contains(std::string_view id) const {
  if (id == "shared" || id == lm_) return true;
  // The setting "official" matches the catalogue id "official-vae", while "velkvae" is both
  // setting and id. The VAE not chosen fails here and is not among the DiT names either, so it
  // ends as false.
  if (id == (vae_ == "official" ? "official-vae" : "velkvae")) return true;
  auto dit = std::find(kDits.begin(), kDits.end(), id);
  return dit != kDits.end() && dits_[static_cast<std::size_t>(dit - kDits.begin())];
}


Status Orv15::check_in(const fs::path& models, runtime::Profile profile, const Catalogue& catalogue) const {
  // A fresh Addons holding just this selection keeps other families out of the file test. The
  // environment is looked at only once the files are all there.
  Addons only;
  only.orv15 = *this;
  if (only.files_present(models, catalogue) && profile.available()) return {};
  // Setup prepares orv15 unless asked for the vLLM variant: a hint that
  // named the plain command would send the user round in a circle.
  const std::string_view variant = profile == runtime::Profile::orv15_vllm ? " --lm-backend vllm" : "";
  // The join separator repeats the option between names: turbo and xl-sft come out as "--orv-dit
  // turbo --orv-dit xl-sft".
  return fail(fmt::format("Prepare Orvane 1.5 with tunewick setup --model {} --orv-lm {} --orv-dit {} --orv-vae {}{} "
                          "--models \"{}\"",
                          "orvane-1.5", lm_, fmt::join(dits(), " --orv-dit "), vae_, variant, models.string()));
}

Status Orv15::check(const fs::path& models, const Catalogue& catalogue) const {
  return check_in(models, runtime::Profile::orv15, catalogue);
}

// When several families are set, the first in this order wins. SheetSage2 alone counts as no
// family.
std::string_view Addons::family() const {
  if (orv15) return "orvane-1.5";
  if (orv10) return "orvane-1.0";
  if (yue2) return "yue2";
  return "brevix";
}

bool Addons::selects(const Component& entry) const {
  if (entry.id == "orv10") return orv10;
  if (entry.id == "yue2") return yue2;
  if (entry.id == "sheetsage2") return sheetsage2;
  return orv15 && orv15->contains(entry.id);
}

std::vector<std::string> Addons::directories(const Catalogue& catalogue) const {
  std::vector<std::string> folders;
  for (const Component& entry : catalogue) {
    // The search keeps the first occurrence, so two selected entries with one directory yield a
    // single folder.
    if (selects(entry) && std::find(folders.begin(), folders.end(), entry.directory) == folders.end()) {
      folders.push_back(entry.directory);
    }
  }
  return folders;
}

bool Addons::files_present(const fs::path& models, const Catalogue& catalogue) const {
  for (const Component& entry : catalogue) {
    if (!selects(entry)) continue;
    for (const fetch::RemoteFile& file : entry.files) {
      // A file of any other length, such as a partly written one, counts as not present, and the
      // first mismatch settles the answer.
      if (file_length(models / entry.directory / file.path) != file.size) return false;
    }
  }
  return true;
}

std::uint64_t Addons::bytes(const Catalogue& catalogue) const {
  std::uint64_t total = 0;
  for (const Component& entry : catalogue) {
    if (!selects(entry)) continue;
    for (const fetch::RemoteFile& file : entry.files) total += file.size;
  }
  return total;
}

std::pair<std::uint64_t, std::uint64_t> Addons::offer(const fs::path& models, std::vector<std::string>& folders,
                                                      const Catalogue& catalogue) const {
  // Folders are added after those the caller already has, without looking for repeats among them.
  for (std::string& folder : directories(catalogue)) folders.push_back(std::move(folder));
  std::uint64_t missing = 0;
  for (const Component& entry : catalogue) {
    if (!selects(entry)) continue;
    for (const fetch::RemoteFile& file : entry.files) {
      missing += fetch::estimate_file(models / entry.directory, file, false).bytes;
    }
  }
  // With 100 bytes listed and 30 still to fetch, the pair is {100, 30}.
  return {bytes(catalogue), missing};
}

Status Addons::download(const fs::path& models, const std::optional<std::string>& token, const std::atomic<bool>& stop,
                        const fetch::ProgressCallback& progress, const Catalogue& catalogue,
                        const fetch::Timing& timing) const {
  // Returns before a hub is made, so an empty selection does not touch the token.
  if (empty()) return {};
  fetch::Hub hub = fetch::Hub::make(fetch::Source::huggingface, token);
  for (const Component& entry : catalogue) {
    if (!selects(entry)) continue;
    // One hub serves all entries, so its repository and revision must be set again before each
    // download.
    hub.repository = entry.repository;
    hub.revision = entry.revision;
    // The report is copied because it arrives const; file "c.bin" of directory "a/b" is passed on
    // as "a/b/c.bin". The lambda refers to this iteration's entry and must not outlive it.
    auto relay = [&](const fetch::Progress& report) {
      if (!progress) return;
      fetch::Progress named = report;
      named.file = fmt::format("{}/{}", entry.directory, report.file);
      progress(named);
    };
    auto done = fetch::download(hub, entry.files, models / entry.directory, stop, relay, timing);
    // Entries fetched before the failure are not undone here.
    if (!done) return fail(std::move(done.error()).context(fmt::format("Preparing {}", entry.repository)));
  }
  return {};
}

Result<Addons> model_selection(const ModelChoice& choice, const json::Value& saved) {
  const bool orv_options = choice.orvane_options();
  const std::string model = model_name(choice, saved);
  Addons selection;
  // Brevix combined with Orvane options passes this line and ends in the last error, unless the
  // precision or source check fails first.
  if (model == "brevix" && !orv_options) return selection;
  if (model == "audiocpp") return fail("Use the audio.cpp installer for GGUF weights, or choose a native --model");
  if (choice.precision) return fail("LM precision only applies to Brevix");
  // An unset source does not equal the text, so it passes.
  if (choice.source == std::optional<std::string>("modelscope")) {
    return fail("Orvane and YuE2 weights are available from Hugging Face. Use --source huggingface");
  }
  if (model == "yue2" && !orv_options) {
    selection.yue2 = true;
    return selection;
  }
  if (model == "orvane-1.0" && !orv_options) {
    selection.orv10 = true;
    return selection;
  }
  if (model == "orvane-1.5") {
    auto saved_text = [&](const char* key, const char* fallback) {
      const std::string* value = saved[key].as_string();
      return value ? *value : std::string(fallback);
    };
    // Each option given in `choice` overrides its saved value separately: with "0.6B" saved and
    // only a DiT given, the size stays "0.6B". Given DiTs replace the saved one and are not added
    // to it.
    std::vector<std::string> dits = choice.orv_dits;
    if (dits.empty()) dits.push_back(saved_text("orv_dit", "xl-sft"));
    auto orv = Orv15::make(choice.orv_lm ? *choice.orv_lm : saved_text("orv_lm", "4B"), dits);
    if (!orv) return fail(orv.error());
    auto with = orv->with_vae(choice.orv_vae ? *choice.orv_vae : saved_text("orv_vae", "official"));
    if (!with) return fail(with.error());
    selection.orv15 = std::move(*with);
    return selection;
  }
  // Reached by Orvane options with another model, and by any model name that no branch above
  // handles.
  return fail("Orvane options require --model orvane-1.5");
}

Status check_yue2(const fs::path& models, const Catalogue& catalogue) {
  Addons only;
  only.yue2 = true;
  // The environment is tested only when the files are complete; either failure gives the same
  // message.
  if (only.files_present(models, catalogue) && runtime::Profile(runtime::Profile::yue2).available()) return {};
  return fail(fmt::format("Install YuE2 first with tunewick setup --model yue2 --models \"{}\"", models.string()));
}

Status check_orv10(const fs::path& models, const Catalogue& catalogue) {
  Addons only;
  only.orv10 = true;
  // Both halves must hold, and files come first, as in check_yue2.
  if (only.files_present(models, catalogue) && runtime::Profile(runtime::Profile::orv10).available()) return {};
  return fail(fmt::format("Prepare Orvane 1.0 with tunewick setup --model {} --models \"{}\"", "orvane-1.0",
                          models.string()));
}

bool sheet_ready(const fs::path& models, const Catalogue& catalogue) {
  std::error_code ec;
  // The marker and the interpreter are tested before the catalogue is walked. A file test that
  // fails with an error counts as not ready, and the interpreter is not run.
  if (!fs::is_regular_file(models / "sheetsage2" / "ready", ec)) return false;
  if (!fs::is_regular_file(models / "sheetsage2" / ".venv" / "bin" / "python", ec)) return false;
  Addons only;
  only.sheetsage2 = true;
  return only.files_present(models, catalogue);
}

}  // namespace tunewick::addons
