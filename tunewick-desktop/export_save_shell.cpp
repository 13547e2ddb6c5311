// The save jobs' threads and the window's download hook: the parts of
// saving exported files that need the window shell.
#include "tunewick-desktop/detach.hpp"
#include "tunewick-desktop/export_save.hpp"
#include "tunewick-desktop/shell/app.hpp"
#include "tunewick-desktop/shell/window.hpp"

namespace tunewick_desktop::export_save {

void save(shell::App& app, Source source, std::string name) {
  shell::App* handle = &app;
  detach([handle, source = std::move(source), name = std::move(name)] {
    // The texts of the moment the job starts; a language change applies to
    // the next job.
    const menu_text::Table texts = handle->state<menu_text::Current>()->table();
    auto dialog = [handle](const std::string& proposed) { return handle->save_dialog(proposed); };
    auto saved = save_file(dialog, source, name, texts, *handle->state<LastDownload>());
    if (!saved) {
      handle->message("Tunewick", menu_text::fill(texts, "save_failed", {{"error", saved.error().chain_text()}}));
    }
  });
}

void hooked(shell::App& app, const tunewick::url::Origin& service, shell::Window& window, const std::string& address,
            const std::string& suggested) {
  auto parsed = tunewick::url::parse(address);
  if (!parsed || !(tunewick::url::origin(*parsed) == service)) return;  // refused: nothing is saved
  const std::string name = hooked_name(suggested);
  if (parsed->scheme != "blob") {
    save(app, FromUrl{address}, name);
    return;
  }
  // An object URL lives only in the page; its bytes come from there, and then
  // go the way of every other save: dialog, temporary file, rename.
  shell::App* handle = &app;
  window.read_object_url(address, [handle, name](tunewick::Result<std::string> bytes) {
    if (bytes) {
      save(*handle, FromBytes{std::move(*bytes)}, name);
      return;
    }
    const std::string why = bytes.error().chain_text();
    detach([handle, why] {
      handle->message("Tunewick", handle->state<menu_text::Current>()->fill("save_failed", {{"error", why}}));
    });
  });
}

}  // namespace tunewick_desktop::export_save
