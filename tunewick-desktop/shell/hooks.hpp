// What the program gives the window shell to call back: the hooks of the
// application's life, what a window is made with (its own hooks among it),
// and the responder through which a page's call is answered. Both the App and its
// windows call these, so they live below both; a hook takes the App and the
// window by reference, which needs neither type whole.
//
// Threads: every hook runs on the UI thread; a Responder may be called from
// any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "shared/error.hpp"
#include "shared/json.hpp"

namespace tunewick_desktop::shell {

class App;
class Window;

// The answer to a page's call: a JSON value, or the value the page's promise
// is rejected with (usually the display text of an error).
using CommandReply = tl::expected<tunewick::json::Value, tunewick::json::Value>;

// Answers one call of a page, once, from any thread (later calls do
// nothing); a call never answered is rejected when the responder goes.
class Responder {
 public:
  struct Call;
  explicit Responder(std::shared_ptr<Call> call) : call_(std::move(call)) {}
  // A responder that hands the answer to `answered`, on the thread that
  // answers, instead of to a page: for a caller of the command hook that is
  // no page (the commands' tests call it so).
  static Responder to(std::function<void(CommandReply)> answered);
  void operator()(CommandReply reply) const;

 private:
  std::shared_ptr<Call> call_;
};

struct Hooks {
  // Once, on the UI thread, when the loop is ready and before any window
  // exists. A failure ends the program (code 101) with its text.
  std::function<tunewick::Status(App&)> setup;
  // The program was started again; the new process has ended.
  std::function<void(App&)> second_start;
  // The close button of a window; the window stays unless the hook acts.
  std::function<void(App&, Window&)> close_requested;
  // A call of the command bridge from a page of `window`; false when the
  // name is no command (the shell then refuses the call itself).
  std::function<bool(App&, Window&, const std::string& name, const tunewick::json::Value& args, Responder reply)>
      command;
  // An item of the application menu or the tray menu, by its id.
  std::function<void(App&, const std::string& id)> menu;
  // Once, after the event loop of the first instance has ended.
  std::function<void(App&)> exit;
};

struct WindowSpec {
  std::string label;
  std::string title;
  std::string address;  // the first page
  // Inner size, logical pixels. A screen whose work area is smaller gets a
  // window that fits it (maximized, so that a window manager's frame fits
  // too), the minimum size cut down as well.
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  // Whether the web view may go to an address (a link, a script, a
  // redirect); true lets it load.
  std::function<bool(const std::string& address)> navigation;
  // A page asked for a new window; none is ever made.
  std::function<void(const std::string& address)> new_window;
  // The web view started a download of `address`, proposing the file name
  // `suggested`; the web view's own download is always cancelled.
  std::function<void(Window& window, const std::string& address, const std::string& suggested)> download;
};

}  // namespace tunewick_desktop::shell
