/*
 * Keeps one download folder on disk as a small JSON note, so that a later start can find it.
 * `remember` replaces the note, `recalled` reads it and `forget` deletes it; nothing is held in
 * memory between them.
 */
#include "tunewick-desktop/download_folder.hpp"

#include <system_error>

#include "shared/address.hpp"
#include "shared/atomic_file.hpp"
#include "shared/files.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace tunewick_desktop::download_folder {

namespace fs = std::filesystem;
namespace json = tunewick::json;
using tunewick::Error;
using tunewick::fail;

fs::path note_path() { return tunewick::address::config_dir() / "download.json"; }

tunewick::Status remember(const fs::path& folder) {
  std::error_code ec;
  // The next start may run in another working folder.
  const fs::path absolute = fs::absolute(folder, ec);
  if (ec) return fail(Error(ec.message()).context("Cannot make the download folder absolute"));
  // JSON text must be UTF-8, so such a path is not noted and an earlier note stays.
  if (!tunewick::text::valid_utf8(absolute.native())) return {};
  fs::create_directories(note_path().parent_path(), ec);
  if (ec) return fail(Error(ec.message()).context("Cannot create " + note_path().parent_path().string()));
  json::Value note = json::Value::object();
  note.set("path", absolute.string());
  return tunewick::write_atomic(note_path(), note.dump());
}

// A missing, unreadable or malformed note, or an empty path, all count as no folder.
std::optional<std::string> recalled() {
  auto text = tunewick::read_file_if_readable(note_path());
  if (!text) return std::nullopt;
  auto note = json::parse(*text);
  if (!note) return std::nullopt;
  const std::string* path = (*note)["path"].as_string();
  if (!path || path->empty()) return std::nullopt;
  return *path;
}

tunewick::Status forget() {
  std::error_code ec;
  // Removing a missing file sets no error, so forgetting twice succeeds.
  fs::remove(note_path(), ec);
  if (ec) return fail(Error(ec.message()).context("Cannot remove " + note_path().string()));
  return {};
}

}  // namespace tunewick_desktop::download_folder
