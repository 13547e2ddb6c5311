// Saving exported files: what the studio page offers for download becomes a
// file the user picks. (Model downloads are `models`' business, not this.)
//
// The page in the desktop window has no rights of its own; it hands over
// three kinds of download, and each becomes one save job:
//  - an audio export address of the service (/api/sessions/<id>/<format>,
//    the song title in the fragment), recognised by `audio_export`;
//  - the generation-inputs hand-over (/__desktop/inputs, the document in
//    the fragment), recognised by `inputs_export`;
//  - any other download the web view starts for a page of the service's
//    origin (its object URLs included), caught by the window's download hook.
// Every proposed file name goes through `suggested_name`.
//
// A job asks the native save dialog for the destination, writes to a new
// temporary file ".tmpXXXXXX" (owner-only) in the chosen folder, flushes it
// and only then renames it over the destination. A body that breaks off, or
// ends with fewer bytes than its Content-Length, fails the job: its
// temporary file is removed and the destination is left as it was. A job
// reports its failure itself, in a native message box.
//
// Threads: the recognisers and `suggested_name` are pure. `save` starts
// one thread per job and returns at once; `save_file` blocks that thread
// (dialog, network, disk). `LastDownload` takes its mutex only to read or
// replace the path.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shared/error.hpp"
#include "shared/thread_safety.hpp"
#include "shared/url.hpp"
#include "tunewick-desktop/menu_text.hpp"

namespace tunewick_desktop {
namespace shell {
class App;
class Window;
}

namespace export_save {

// What a job writes: the body of one GET of an address, or bytes in memory.
struct FromUrl {
  std::string url;
};
struct FromBytes {
  std::string bytes;
};
using Source = std::variant<FromUrl, FromBytes>;

struct Job {
  Source source;
  std::string name;  // the proposed file name
};

// The path of the file saved last in this run, for "Show last saved file".
class LastDownload {
 public:
  std::optional<std::filesystem::path> get() const TW_EXCLUDES(mutex_);
  void set(std::filesystem::path path) TW_EXCLUDES(mutex_);

 private:
  mutable tunewick::Mutex mutex_;
  std::optional<std::filesystem::path> path_ TW_GUARDED_BY(mutex_);
};

// A safe file name: the title's first 60 characters, control characters and
// /\:*?"<>| as "_", bidirectional controls dropped, spaces and full stops
// trimmed from both ends and "-" from the front; the
// fallback stem instead when that leaves nothing or a reserved device name
// (CON, PRN, AUX, NUL, COM0-9, LPT0-9 before the first full stop); then "."
// and the extension (no full stop for an empty extension).
std::string suggested_name(std::string_view title, std::string_view fallback, std::string_view extension);

// For an address of the service's origin: a save of the song's audio when it
// is exactly /api/sessions/<32 hex digits>/<mp3|wav|flac> without a query.
// The source is the address without its fragment; the name comes from the
// fragment's "title" pair, else "tunewick-<first 8 of the id>".
std::optional<Job> audio_export(const tunewick::url::Url& address);

// For /__desktop/inputs of the service's origin: a save of the
// generation-inputs document when the address has no query and a fragment of
// at most 197,632 bytes whose pairs are "title" and, after it, "json": a
// document of at most 65,536 bytes with format "tunewick-generation-inputs",
// the integer version 1, runtime.model "brevix" and an options object. The
// bytes are the document exactly as decoded.
std::optional<Job> inputs_export(const tunewick::url::Url& address);

// The proposed name of a download the web view started, from the file name
// it suggests ("download" when it has none).
std::string hooked_name(std::string_view suggested);

// Asks the user where to save: the location chosen (a path or a file URL),
// or none when the dialog was cancelled.
using SaveDialog = std::function<std::optional<std::string>(const std::string& proposed_name)>;

// The body of a job: dialog, temporary file, content, flush, rename, then
// `last` names the destination. A cancelled dialog is success with nothing
// written. Failures carry the native texts of `texts` where there is one.
tunewick::Status save_file(const SaveDialog& dialog, const Source& source, const std::string& name,
                           const menu_text::Table& texts, LastDownload& last);

// Starts one job on a thread of its own; a failure is shown as "Could not
// save the file: {error}" in a message box.
void save(shell::App& app, Source source, std::string name);

// The download hook of the main window: a download of another origin than
// the service's is refused; one of the page's own object URLs is read from
// the page and saved; any other is saved from its address.
void hooked(shell::App& app, const tunewick::url::Origin& service, shell::Window& window, const std::string& address,
            const std::string& suggested);

}  // namespace export_save
}  // namespace tunewick_desktop
