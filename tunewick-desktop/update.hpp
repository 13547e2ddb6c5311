// Self-update: when the desktop program checks its release feed, what it
// asks the user, and when a downloaded update is installed.
//
// A watcher checks once a day (the first 3 s after start); the user checks
// from the menus and from the studio page. Nothing is downloaded without
// asking unless automatic downloads are allowed. A downloaded bundle waits in
// memory (`Pending`): it is installed at once after a download the user asked
// for while the service is idle, otherwise when the user chooses to restart,
// or when the program quits (unless this desktop still owns the running
// service: then it is dropped). The bundle is verified (signature, size,
// platform) before anything is stopped: one that is refused costs no song
// and no service, and it is dropped, since only a new download or a later
// release can help. An install that fails after that keeps the bundle as
// failed, so "Check for Updates…" can retry it without downloading again;
// a failed one is never installed on quit. Only then is a service this
// desktop owns stopped, and only the verified bytes are installed.
//
// Everything that reaches outside (dialogs, the window title, the service,
// the program's key and file, the restart) goes through `Host`, which the
// program implements over its window shell.
//
// Threads: one check runs at a time (an atomic flag, set for the whole
// check); every dialog blocks only the check's own thread. `Pending` takes
// its mutex only to read, take or replace the download, never across a
// dialog, a download, a stop or an install, so the exit path and a check
// waiting in a dialog never both install one bundle.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "shared/thread_safety.hpp"
#include "tunewick-desktop/update_release.hpp"

namespace tunewick_desktop {
namespace shell {
class App;
}

namespace update {

// A downloaded update: ready to install, or kept after a failed install.
struct Download {
  enum class State { empty, ready, failed };
  State state = State::empty;
  Release release;
  Bundle bundle;
};

class Pending {
 public:
  // The download, leaving nothing in its place; a failed one stays unless
  // `take_failed`.
  Download take(bool take_failed) TW_EXCLUDES(mutex_);
  void put(Download download) TW_EXCLUDES(mutex_);
  // A failed download becomes ready (it is then installed on quit).
  void make_ready() TW_EXCLUDES(mutex_);
  // The version of a ready or failed download.
  std::optional<std::string> version() const TW_EXCLUDES(mutex_);
  Download::State state() const TW_EXCLUDES(mutex_);

 private:
  mutable tunewick::Mutex mutex_;
  Download download_ TW_GUARDED_BY(mutex_);
};

enum class Box { info, error };

// What the update flow needs of the program around it. The calls may block
// (a dialog waits for the user, a stop for the service).
class Host {
 public:
  virtual ~Host() = default;
  // A native text of the current language, its placeholders filled.
  virtual std::string text(std::string_view key, const std::vector<std::pair<std::string, std::string>>& pairs = {}) = 0;
  // A question box titled "Tunewick"; the label of the button pressed, or
  // none when the box was closed. The first button is the default.
  virtual std::optional<std::string> ask(const std::string& text, const std::vector<std::string>& buttons) = 0;
  // A message box with one OK button; returns once it is dismissed.
  virtual void message(const std::string& text, Box kind) = 0;
  // Whether there is a main window, and its title.
  virtual bool has_window() = 0;
  virtual void set_title(const std::string& title) = 0;
  // The service: working on songs, started by this desktop, and its stop.
  virtual tunewick::Result<bool> activity() = 0;
  virtual bool owns_service() = 0;
  virtual tunewick::Status stop_service() = 0;
  // The release feed's address and the key bundles must be signed with.
  virtual std::string feed() = 0;
  virtual std::string public_key() = 0;
  // The file an install replaces, and the restart into it (the program
  // ends; the installed program starts).
  virtual tunewick::Result<std::filesystem::path> target() = 0;
  virtual void restart(const std::filesystem::path& program) = 0;
  // One line of a failure no window shows.
  virtual void log(const std::string& line) = 0;
  virtual Pending& pending() = 0;
};

// The settings' check_updates (true when not a boolean) and
// auto_download_updates (false when not a boolean).
bool automatic(const tunewick::json::Value& settings);
bool auto_download(const tunewick::json::Value& settings);

// One check with its dialogs; does nothing while another check runs.
void check_now(Host& host, bool manual);

// Downloads the release; with `show_progress` the window title follows the
// percentage and returns to "Tunewick" after. The error is a text.
tunewick::Result<Bundle> download(Host& host, const Release& release, bool show_progress);

// Asks whether to restart now or install on quit.
void offer_restart(Host& host, const std::string& version);

// Installs the pending download (see the file comment); with `restart` the
// program restarts into it. The error is the text to show.
tunewick::Status install_pending(Host& host, bool restart);

// The program's Host over its window shell.
class AppHost;

// Starts the daily watcher thread.
void watch(shell::App& app);
// Starts one check on a thread of its own and returns at once.
void check(shell::App& app, bool manual);
// install_pending for the program's exit (no restart).
tunewick::Status install_on_exit(shell::App& app);
// The program to start once the event loop has ended, when an install asked
// for a restart.
std::optional<std::filesystem::path> restart_requested();

}  // namespace update
}  // namespace tunewick_desktop
