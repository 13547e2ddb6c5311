/*
 * Turns catalogue text into components, then decides which of them a selection covers and whether
 * their files are on disk. The result of parse_catalogue goes to files_present, which asks selects
 * about each entry; selects settles the flagged families itself and hands other ids to
 * Orv15::contains. An Orv15 starts from make, so its names are checked before any lookup uses
 * them. Parsing and building report failures as errors, while the disk checks just answer false.
 */
#include "shared/addons.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

namespace tunewick::addons {

namespace fs = std::filesystem;

namespace {

// The position of a name here is its index in Orv15::dits_, so both must keep the same length, and
// this order is the one dits() reports.
constexpr std::array<std::string_view, 4> kDits = {"turbo", "sft", "xl-turbo", "xl-sft"};

Result<std::string> text_field(const json::Value& object, std::string_view key, std::size_t index) {
  const std::string* value = object[key].as_string();
  if (!value) return fail(fmt::format("catalogue entry {} has no text {}", index, key));
  return *value;
}

}  // namespace

Result<std::vector<Component>> parse_catalogue(std::string_view text) {
  auto document = json::parse(text, {.reject_duplicate_keys = true});
  if (!document) return fail(std::move(document.error()));
  const json::Array* entries = document->as_array();
  if (!entries) return fail("the catalogue is not an array");
  std::vector<Component> catalogue;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const json::Value& entry = (*entries)[i];
    Component component;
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
      // A size that is not an integer, or that as_u64 cannot give, fails the whole catalogue
      // instead of dropping one file.
      auto size = f["size"].is_integer() ? f["size"].as_u64() : std::nullopt;
      if (!path || !size) return fail(fmt::format("catalogue entry {} lists a file without path or size", i));
      fetch::RemoteFile file{*path, *size, std::nullopt, std::nullopt};
      if (const std::string* sha = f["sha256"].as_string()) file.sha256 = *sha;
      if (const std::string* oid = f["git_oid"].as_string()) file.git_oid = *oid;
      component.files.push_back(std::move(file));
    }
    catalogue.push_back(std::move(component));
  }
  return catalogue;
}

Result<Orv15> Orv15::make(std::string_view lm, const std::vector<std::string>& dits) {
  if (lm != "4B" && lm != "0.6B") return fail("Unknown Orvane LM");
  if (dits.empty()) return fail("Select at least one Orvane DiT");
  Orv15 selection;
  selection.lm_ = std::string(lm);
  for (const std::string& name : dits) {
    auto known = std::find(kDits.begin(), kDits.end(), name);
    if (known == kDits.end()) return fail("Unknown Orvane DiT");
    // Naming a DiT twice sets the same flag again: {"sft", "turbo", "sft"} sets flags 1 and 0, and
    // dits() then returns turbo, sft.
    selection.dits_[static_cast<std::size_t>(known - kDits.begin())] = true;
  }
  return selection;
}

Result<Orv15> Orv15::with_vae(std::string_view vae) const {
  if (vae != "official" && vae != "velkvae") return fail("Unknown Orvane VAE");
  Orv15 selection = *this;
  selection.vae_ = std::string(vae);
  return selection;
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
  // Just one VAE id matches at a time, so choosing "velkvae" also deselects the "official-vae"
  // entries.
  if (id == (vae_ == "official" ? "official-vae" : "velkvae")) return true;
  auto dit = std::find(kDits.begin(), kDits.end(), id);
  return dit != kDits.end() && dits_[static_cast<std::size_t>(dit - kDits.begin())];
}

bool Addons::selects(const Component& entry) const {
  if (entry.id == "orv10") return orv10;
  if (entry.id == "yue2") return yue2;
  if (entry.id == "sheetsage2") return sheetsage2;
  // Without a 1.5 selection even a "shared" entry is not selected, and neither is an id that
  // nothing here knows.
  return orv15 && orv15->contains(entry.id);
}

bool Addons::files_present(const fs::path& models, const std::vector<Component>& catalogue) const {
  for (const Component& entry : catalogue) {
    if (!selects(entry)) continue;
    for (const fetch::RemoteFile& file : entry.files) {
      struct stat st {};
      const fs::path path = models / entry.directory / file.path;
      // The fields of st are read only after stat succeeds. stat follows symbolic links, so a link
      // to a regular file of the right size counts as present.
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != file.size) {
        return false;
      }
    }
  }
  return true;
}

bool sheet_ready(const fs::path& models, const std::vector<Component>& catalogue) {
  std::error_code ec;
  if (!fs::is_regular_file(models / "sheetsage2" / "ready", ec)) return false;
  if (!fs::is_regular_file(models / "sheetsage2" / ".venv" / "bin" / "python", ec)) return false;
  // A fresh selection with one flag keeps missing files of other families from affecting the
  // answer.
  Addons only;
  only.sheetsage2 = true;
  return only.files_present(models, catalogue);
}

}  // namespace tunewick::addons
