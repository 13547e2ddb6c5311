/*
 * Resolves the request to a models folder and a list of files, then passes the hub folders, the
 * add-on directories and the audio parts through one Tally, whose fields become the JSON object at
 * the end. The order of these passes fixes the order of the listed names. The write and space
 * checks follow the counting because they depend on its sums. The first step that fails ends the
 * call with its own error, so a partial offer is not returned.
 */
#include "tunewick-desktop/offer.hpp"

#include "shared/text.hpp"
#include "tunewick-desktop/writable.hpp"

namespace tunewick_desktop::models {

namespace fs = std::filesystem;
using tunewick::fail;
using tunewick::Result;
using tunewick::json::Value;

namespace {

// bytes is the full size of the request, remaining the part still to fetch. missing() changes only
// remaining, so offer() adds the full sizes of hub files and add-ons itself; item() updates both
// sums.
struct Tally {
  Value folders = Value::array();
  std::uint64_t bytes = 0;
  std::uint64_t remaining = 0;
  bool unknown_size = false;
  bool needs_install = false;

  // A folder or item with bytes still to fetch is listed and counted.
  void missing(const std::string& name, std::uint64_t bytes_left) {
    if (bytes_left == 0) return;
    folders.push_back(name);
    remaining += bytes_left;
  }
  // One audio.cpp model or package.
  void item(const std::string& id, bool known, std::uint64_t total, std::uint64_t left, bool install) {
    // An item of unknown size is listed even with nothing counted as left. A known item with total
    // 500 and left 200 is listed and adds 500 to bytes and 200 to remaining; with left 0 it is not
    // listed but still adds its 500.
    if (!known || left > 0) folders.push_back(id);
    remaining += left;
    if (known) bytes += total;
    unknown_size = unknown_size || !known;
    needs_install = needs_install || install;
  }
};

tunewick::Status count_audio(const Wanted& wanted, const Context& context, Tally& tally) {
  if (wanted.needs_engine()) {
    auto engine = audio_engine::pending(context.audio.host);
    if (!engine) return fail(std::move(engine.error()));
    // An empty value means the engine has nothing pending and adds to neither sum. A pending build
    // counts with its whole size in both.
    if (*engine) {
      tally.folders.push_back("audio.cpp");
      tally.bytes += (*engine)->size;
      tally.remaining += (*engine)->size;
    }
  }
  for (const audio_models::Model& model : wanted.ready_models) {
    auto configured = model.configured();
    if (!configured) return fail(std::move(configured.error()));
    const std::uint64_t left = tunewick::fetch::preview_bytes(model.folder(), {model.remote_file()});
    // A model whose bytes are all present but which is not configured stays out of the list and
    // still sets needs_install.
    tally.item(model.id(), true, model.remote_file().size, left, !*configured);
  }
  for (const audio_catalog::Selection& selection : wanted.package_selections) {
    auto preview = selection.preview();
    if (!preview) return fail(std::move(preview.error()));
    tally.item(preview->key, preview->sizes_known, preview->total, preview->remaining, preview->needs_install);
  }
  return {};
}

}  // namespace

Result<Value> offer(const Request& request, const Context& context) {
  auto resolved = wanted(request, context);
  if (!resolved) return fail(std::move(resolved.error()));
  // The path becomes a JSON string below, so it is refused before any counting is done.
  if (!tunewick::text::valid_utf8(resolved->path.native())) return fail("path contains invalid UTF-8 characters");
  Tally tally;
  for (const std::string& folder : resolved->folders) {
    tally.missing(folder, tunewick::fetch::preview_bytes(resolved->path,
                                                        tunewick::fetch::select(resolved->files, {folder})));
  }
  for (const auto& [directory, left] : resolved->add_ons.preview_by_directory(resolved->path, *context.addons)) {
    tally.missing(directory, left);
  }
  if (auto counted = count_audio(*resolved, context, tally); !counted) return fail(std::move(counted.error()));
  if (!tally.needs_install) tally.needs_install = resolved->add_ons.needs_install(resolved->path, *context.addons);
  tally.bytes += resolved->add_ons.bytes(*context.addons);
  // These are whole file sizes, whatever is already on disk; the missing part was added to
  // remaining above.
  for (const tunewick::fetch::RemoteFile& file : resolved->files) tally.bytes += file.size;

  // Whatever a download would do, it writes into the folder (a lock file at
  // the least): one that cannot take a file is told now, not by a download
  // that could only fail the same way every time.
  if (tally.remaining > 0 || tally.needs_install) {
    if (auto open = writable::check(resolved->path); !open) return fail(std::move(open.error()));
  }
  if (auto room = tunewick::fetch::check_space(resolved->path, tally.remaining); !room) {
    return fail(std::move(room.error()));
  }
  Value offer = Value::object();
  offer.set("source", resolved->hub.source == tunewick::fetch::Source::modelscope ? "modelscope" : "huggingface");
  offer.set("repository", resolved->hub.repository);
  offer.set("path", resolved->path.string());
  offer.set("folders", std::move(tally.folders));
  offer.set("unknown_size", tally.unknown_size);
  offer.set("needs_install", tally.needs_install);
  offer.set("bytes", static_cast<unsigned long long>(tally.bytes));
  offer.set("remaining_bytes", static_cast<unsigned long long>(tally.remaining));
  return offer;
}

}  // namespace tunewick_desktop::models
