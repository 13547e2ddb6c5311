// One window of the shell with its one web view.
//
// The shell makes windows (App::create_window) and owns them for the
// program's life; the program only operates them. Every member must be
// called on the UI thread. Failures of the window system (a show, a focus)
// are not reported: the window stays as it was.
//
// Besides the page, the window answers for its web view: navigations and
// new-window requests go to the program's hooks, a download the web view
// starts is handed to the program's hook and never carried out by the web
// view itself, the page's alert, confirm and prompt boxes are native message
// boxes titled "Tunewick" that wait for the user, and pages get no device,
// location or notification rights.
#pragma once

#include <functional>
#include <string>

#include "shared/error.hpp"
#include "tunewick-desktop/shell/app_context.hpp"
#include "tunewick-desktop/shell/hooks.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tunewick_desktop::shell {

class App;

// What a window needs of the shell that made it: the program's hooks (which
// are handed the App back), the application context, and the way to post
// work to the UI thread. The App hands it over when it makes the window, so
// the window never needs the App's whole type.
struct WindowHost {
  App& app;
  const Hooks& hooks;
  const context::Context& context;
  std::function<void(std::function<void()>)> post;
};

class Window {
 public:
  const std::string& label() const { return label_; }

  // The address of the page the web view shows (or is loading); empty before
  // the first one.
  std::string address() const;

  // Loads `address` in the web view; the navigation decision still applies.
  void navigate(const std::string& address);

  void show();
  void unminimize();
  void focus();
  void hide();
  void set_title(const std::string& title);
  // Whether the window has the keyboard focus of the desktop.
  bool active() const;
  // Runs one of the web view's editing commands on the focused element.
  void edit(const char* command);

  // The bytes behind an object URL of the page the window shows (at most
  // 64 MiB), read by the page's own document; `done` runs on the UI thread.
  void read_object_url(const std::string& address, std::function<void(tunewick::Result<std::string>)> done);

  // The web view, for the shell's own signal handlers.
  WebKitWebView* view() const;
  // The top-level window, which the shell's dialogs belong to.
  GtkWidget* widget() const { return window_; }

  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // What the window's signal handlers hold on to.
  struct Callbacks;

 private:
  friend class App;
  Window(WindowHost host, GtkApplication* application, const WindowSpec& spec);
  void load_first_page();

  std::string label_;
  std::string first_page_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  Callbacks* callbacks_ = nullptr;
  unsigned long download_handler_ = 0;
};

}  // namespace tunewick_desktop::shell
