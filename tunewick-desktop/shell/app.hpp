// The window shell: the program's thin layer over GtkApplication and the
// WebKit web view.
//
// It gives the program exactly what it uses: one running instance per user
// session (a second start hands over to the first over D-Bus and ends),
// windows that each hold one web view, built-in pages served from the
// compiled-in asset table through the custom scheme "app", a command bridge
// that page scripts call with JSON arguments, navigation, download and
// permission decisions, a close request the program can veto, the
// application menu bar and a tray icon, work posted to the UI thread,
// native dialogs, the system's opener, and program-wide state values, one
// per type.
//
// Threads: the event loop runs on the thread that calls run() (the UI
// thread); every hook, every command and every window operation runs there.
// post(), exit(), manage(), state(), open_uri() and reveal() may be called
// from any thread; the blocking dialogs (message, ask, save_dialog) only
// from threads other than the UI thread, which they wait on.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <tl/expected.hpp>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "shared/thread_safety.hpp"
#include "tunewick-desktop/shell/app_context.hpp"
#include "tunewick-desktop/shell/hooks.hpp"
#include "tunewick-desktop/shell/menus.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GMenu GMenu;

namespace tunewick_desktop::shell {

class App;
class Tray;
class Window;

enum class MessageKind { info, error };

class App {
 public:
  // The application around `context` (which must outlive it). Fails when the
  // context's identifier cannot name a single-instance application.
  static tunewick::Result<std::unique_ptr<App>> build(const context::Context& context, Hooks hooks);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the event loop until exit(); returns the exit code. In a second
  // instance it returns 0 at once, after handing over to the first.
  int run();

  // Ends the event loop with `code`. Any thread.
  void exit(int code);

  // Gives up the single-instance name on the session bus, so that a program
  // started next is the first instance. After run().
  void release_instance();

  // Runs `work` on the UI thread soon. Any thread.
  void post(std::function<void()> work);

  // A message box titled `title` with one OK button; returns once it is
  // dismissed. Never from the UI thread.
  void message(const std::string& title, const std::string& text, MessageKind kind = MessageKind::info);

  // A question box with these buttons (the first is the default; with two
  // they take the OK and cancel places, with three yes, no and cancel); the
  // label of the pressed one, none when the box was closed. Never from the
  // UI thread.
  std::optional<std::string> ask(const std::string& title, const std::string& text,
                                 const std::vector<std::string>& buttons);

  // The native save dialog proposing `name`: the chosen location as a path,
  // or as a URL when it is not a local file; none when cancelled. Never from
  // the UI thread.
  std::optional<std::string> save_dialog(const std::string& name);

  // The native folder chooser; `answer` gets the chosen location (a path,
  // or a URL when it is not a local folder) or none, on the UI thread.
  // UI thread.
  void pick_folder(std::function<void(std::optional<std::string>)> answer);

  // Hands a web address to the system's default handler without waiting;
  // failures are ignored. Any thread.
  void open_uri(const std::string& address);

  // Shows `file` selected in the system's file manager (its folder when
  // the file manager cannot select); failures are ignored. Any thread.
  void reveal(const std::string& file);

  // The application menu bar and the tray menu, replacing earlier ones.
  // UI thread.
  tunewick::Status set_menus(const MenuBar& bar, const Menu& tray);

  // The tray icon with this tooltip and the program icon; its menu is the
  // tray menu of set_menus, and its secondary click activates the menu's
  // first item. Without the system's tray library there is no icon (said on
  // standard error), which is no failure. UI thread.
  tunewick::Status create_tray(const std::string& id, const std::string& tooltip);

  // The window with this label, or nullptr. UI thread.
  Window* window(std::string_view label);

  // Makes and shows a window with one web view at `spec.address`. UI thread.
  tunewick::Result<Window*> create_window(WindowSpec spec);

  const context::Context& context() const { return context_; }

  // Program-wide state: one value per type, registered once.
  template <class T>
  void manage(std::shared_ptr<T> value) TW_EXCLUDES(state_mutex_) {
    tunewick::MutexLock lock(state_mutex_);
    states_.emplace(std::type_index(typeid(T)), std::move(value));
  }
  // The registered value of type T; asking for one never registered is a
  // programming error and ends the program.
  template <class T>
  std::shared_ptr<T> state() TW_EXCLUDES(state_mutex_) {
    tunewick::MutexLock lock(state_mutex_);
    auto found = states_.find(std::type_index(typeid(T)));
    if (found == states_.end()) missing_state(typeid(T).name());
    return std::static_pointer_cast<T>(found->second);
  }

  // For the window, menu and scheme callbacks.
  const Hooks& hooks() const { return hooks_; }
  // The window whose editing actions the Edit menu runs: the focused one.
  Window* focused_window();

 private:
  App(const context::Context& context, Hooks hooks, GtkApplication* application);
  [[noreturn]] static void missing_state(const char* type);
  void on_startup();
  void on_activate();
  void register_scheme();
  void add_actions();

  const context::Context& context_;
  Hooks hooks_;
  GtkApplication* application_;
  GMenu* menubar_ = nullptr;  // the one menu bar model, its items replaced
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::unique_ptr<Tray> tray_;
  bool scheme_registered_ = false;
  bool started_ = false;
  bool setup_failed_ = false;
  int activations_ = 0;
  int exit_code_ = 0;

  tunewick::Mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_ TW_GUARDED_BY(state_mutex_);
};

}  // namespace tunewick_desktop::shell
