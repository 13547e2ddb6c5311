// One window of the shell with its one web view.
//
// The shell makes windows (App::create_window) and owns them for the
// program's life; the program only operates them. Every member must be
// called on the UI thread. Failures of the window system (a show, a focus)
// are not reported: the window stays as it was.
#pragma once

#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tunewick_desktop::shell {

class App;
struct WindowSpec;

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

  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // What the window's signal handlers hold on to.
  struct Callbacks;

 private:
  friend class App;
  Window(App& app, const WindowSpec& spec);

  App& app_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  Callbacks* callbacks_ = nullptr;
};

}  // namespace tunewick_desktop::shell
