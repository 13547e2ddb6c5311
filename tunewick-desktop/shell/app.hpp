// The window shell: the program's thin layer over GtkApplication and the
// WebKit web view.
//
// It gives the program exactly what it uses: one running instance per user
// session (a second start hands over to the first over D-Bus and ends),
// windows that each hold one web view, built-in pages served from the
// compiled-in asset table through the custom scheme "app", a command bridge
// that page scripts call with JSON arguments, navigation and permission
// decisions, a close request the program can veto, work posted to the UI
// thread, message dialogs, and program-wide state values, one per type.
//
// Threads: the event loop runs on the thread that calls run() (the UI
// thread); every hook, every command and every window operation runs there.
// post(), exit(), message(), manage() and state() may be called from any
// thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>

#include <tl/expected.hpp>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "shared/thread_safety.hpp"
#include "tunewick-desktop/context.hpp"

typedef struct _GtkApplication GtkApplication;

namespace tunewick_desktop::shell {

class App;
class Window;

// The answer to a page's call: a JSON value, or the value the page's promise
// is rejected with (usually the display text of an error).
using CommandReply = tl::expected<tunewick::json::Value, tunewick::json::Value>;

struct Hooks {
  // Once, on the UI thread, when the loop is ready and before any window
  // exists. A failure ends the program (code 101) with its text.
  std::function<tunewick::Status(App&)> setup;
  // The program was started again; the new process has ended.
  std::function<void(App&)> second_start;
  // The close button of a window; the window stays unless the hook acts.
  std::function<void(App&, Window&)> close_requested;
  // A call of the command bridge from a page of `window`.
  std::function<CommandReply(App&, Window&, const std::string& name, const tunewick::json::Value& args)> command;
};

struct WindowSpec {
  std::string label;
  std::string title;
  std::string address;  // the first page
  int width = 0;        // inner size, logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  // Whether the web view may go to an address (a link, a script, a
  // redirect); true lets it load.
  std::function<bool(const std::string& address)> navigation;
};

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

  // Runs `work` on the UI thread soon. Any thread.
  void post(std::function<void()> work);

  // A message box titled `title` with one button, shown on the UI thread;
  // returns once it is dismissed. Never call it from the UI thread.
  void message(const std::string& title, const std::string& text);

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

  // For the window and scheme callbacks.
  const Hooks& hooks() const { return hooks_; }

 private:
  App(const context::Context& context, Hooks hooks, GtkApplication* application);
  [[noreturn]] static void missing_state(const char* type);
  void on_startup();
  void on_activate();
  void register_scheme();

  const context::Context& context_;
  Hooks hooks_;
  GtkApplication* application_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  bool scheme_registered_ = false;
  bool setup_failed_ = false;
  int activations_ = 0;
  int exit_code_ = 0;

  tunewick::Mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_ TW_GUARDED_BY(state_mutex_);
};

}  // namespace tunewick_desktop::shell
