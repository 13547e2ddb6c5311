/*
 * Wraps a GtkApplication and routes its signals, menu actions, page requests and posted work to
 * the hooks and windows. build() connects the signals, run() enters the loop, and on_startup()
 * installs the actions before it calls the setup hook. create_window() registers the page scheme
 * before the first web view exists. exit() goes through post(), so the exit code is stored on the
 * loop's thread. The callbacks hold a plain pointer to the App, which therefore has to stay alive
 * as long as GTK or WebKit can call them.
 */
#include "tunewick-desktop/shell/app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include "shared/url.hpp"
#include "tunewick-desktop/shell/origin.hpp"
#include "tunewick-desktop/shell/page_files.hpp"
#include "tunewick-desktop/shell/tray.hpp"
#include "tunewick-desktop/shell/window.hpp"

namespace tunewick_desktop::shell {
namespace {

using tunewick::fail;
using tunewick::Result;

// Returning G_SOURCE_REMOVE makes the work run once. It is not deleted here: GLib calls
// drop_posted when it is done with the data, also when the source is destroyed before it ran, so
// the function object is freed exactly once.
gboolean run_posted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  (*work)();
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Answers a request for a built-in page file from the asset table. Only the
// fixed host is served, and the request path is looked up whole, so no
// address can reach anything but a table entry.
void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  const App& app = *static_cast<const App*>(data);
  auto address = tunewick::url::parse(webkit_uri_scheme_request_get_uri(request));
  const assets::Entry* entry = nullptr;
  if (address && address->host == kPageHost) entry = assets::find(app.context().assets, address->path);
  std::optional<std::string> body;
  // A bad address, another host, an unknown path and an entry whose content cannot be produced all
  // leave body empty and end in the same 404 answer.
  if (entry) body = assets::plain(*entry);

  const bool found = body.has_value();
  const std::string content = found ? std::move(*body) : std::string();
  // g_bytes_new copies the content, so the stream does not depend on the local string, which is
  // gone when this function returns. The stream keeps its own reference to the bytes.
  GBytes* bytes = g_bytes_new(content.data(), content.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(content.size()));
  // The header list replaces the response's headers, content type included,
  // so the type goes into both.
  const std::string type(found ? assets::content_type(entry->key) : "text/plain");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The policy goes out with HTML pages that were found; other assets and the 404 text go without
  // it.
  if (found && entry->key.ends_with(".html")) {
    soup_message_headers_append(headers, "Content-Security-Policy", app.context().content_security_policy.c_str());
  }
  if (!found) webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  // The response takes ownership of the headers, so they are not released here. The response and
  // the stream are still ours and are released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// An unknown name gives nullptr, which the edit action takes as nothing to do.
const char* editing_command(std::string_view command) {
  if (command == "undo") return WEBKIT_EDITING_COMMAND_UNDO;
  if (command == "redo") return WEBKIT_EDITING_COMMAND_REDO;
  if (command == "cut") return WEBKIT_EDITING_COMMAND_CUT;
  if (command == "copy") return WEBKIT_EDITING_COMMAND_COPY;
  if (command == "paste") return WEBKIT_EDITING_COMMAND_PASTE;
  if (command == "select_all") return WEBKIT_EDITING_COMMAND_SELECT_ALL;
  return nullptr;
}

// Menu models have no separator item; lines appear between sections. Items A, B, separator, C
// become the sections [A, B] and [C]. Appending takes a reference, so the local one is dropped
// each time. The caller owns the returned model.
GMenu* submenu_model(const Menu& menu) {
  GMenu* model = g_menu_new();
  GMenu* section = g_menu_new();
  for (const MenuItem& item : menu.items) {
    if (item.kind == MenuItem::Kind::separator) {
      g_menu_append_section(model, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      section = g_menu_new();
      continue;
    }
    const char* action = item.kind == MenuItem::Kind::edit ? "app.edit" : "app.menu";
    GMenuItem* entry = g_menu_item_new(item.label.c_str(), nullptr);
    // The id travels as the action's string target, which the handlers in add_actions() read back.
    // The new variant is floating and the menu item takes it over.
    g_menu_item_set_action_and_target_value(entry, action, g_variant_new_string(item.id.c_str()));
    g_menu_append_item(section, entry);
    g_object_unref(entry);
  }
  g_menu_append_section(model, nullptr, G_MENU_MODEL(section));
  g_object_unref(section);
  return model;
}

}  // namespace

// Takes over the caller's reference to the application, which the destructor drops; the context is
// kept by reference only.
App::App(const context::Context& context, Hooks hooks, GtkApplication* application)
    : context_(context), hooks_(std::move(hooks)), application_(application) {}

Result<std::unique_ptr<App>> App::build(const context::Context& context, Hooks hooks) {
  const std::string& id = context.identity.identifier;
  // GTK treats an invalid identifier as a programming error, so it is tested first and comes back
  // as an ordinary failure.
  if (!g_application_id_is_valid(id.c_str())) return fail("Invalid application identifier " + id);
  GtkApplication* application = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (!application) return fail("Could not make the GTK application");
  std::unique_ptr<App> app(new App(context, std::move(hooks), application));
  App* self = app.get();
  // The plain pointer stays valid when the unique_ptr is moved out to the caller, because the App
  // itself does not move.
  g_signal_connect(application, "startup", G_CALLBACK(+[](GApplication*, gpointer p) {
                     static_cast<App*>(p)->on_startup();
                   }),
                   self);
  g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer p) {
                     static_cast<App*>(p)->on_activate();
                   }),
                   self);
  return app;
}

App::~App() {
  // Windows were given this App and the tray's menu callback captures it, so both go first, while
  // the other members still exist. The application reference is dropped last.
  windows_.clear();
  tray_.reset();
  if (menubar_) g_object_unref(menubar_);
  g_object_unref(application_);
}

int App::run() {
  // GTK sees only a program name, so the process's own arguments do not reach its option handling.
  char name[] = "tunewick-desktop";
  char* argv[] = {name, nullptr};
  int status = g_application_run(G_APPLICATION(application_), 1, argv);
  // Only the instance that ran its setup has an exit to make; a second one
  // only handed over.
  if (started_ && !setup_failed_ && hooks_.exit) hooks_.exit(*this);
  // A failure status from GTK wins over the stored code. If the loop ends with 0 after exit(3),
  // the result is 3; after a failed setup it is 101.
  return status != 0 ? status : exit_code_;
}

void App::release_instance() {
  // A bus name belongs to the connection that requested it. g_bus_get_sync returns the process's
  // shared session connection, the one GApplication uses, so the release counts. Without a bus
  // there is nothing to give up, errors are ignored, and the call waits at most 2000 milliseconds.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", context_.identity.identifier.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  g_object_unref(bus);
}

void App::add_actions() {
  // Menu items name their id as the action's target, so one action serves
  // every item, and the menus can be rebuilt without touching the actions.
  GSimpleAction* menu = g_simple_action_new("menu", G_VARIANT_TYPE_STRING);
  g_signal_connect(menu, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* target, gpointer p) {
                     auto* app = static_cast<App*>(p);
                     if (app->hooks_.menu) app->hooks_.menu(*app, g_variant_get_string(target, nullptr));
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(menu));
  g_object_unref(menu);
  GSimpleAction* edit = g_simple_action_new("edit", G_VARIANT_TYPE_STRING);
  g_signal_connect(edit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* target, gpointer p) {
                     auto* app = static_cast<App*>(p);
                     const char* command = editing_command(g_variant_get_string(target, nullptr));
                     // Nothing happens when there is no window or the id is not an editing
                     // command.
                     if (Window* window = app->focused_window(); window && command) window->edit(command);
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(edit));
  g_object_unref(edit);
}

void App::on_startup() {
  // Only the first instance gets here; a second one hands over in run().
  started_ = true;
  // The actions are in place before the setup hook runs, so menus it builds already have something
  // to activate.
  add_actions();
  if (auto ready = hooks_.setup(*this); !ready) {
    std::fprintf(stderr, "tunewick-desktop: %s\n", ready.error().chain_text().c_str());
    // Besides the exit code, the flag keeps run() from calling the exit hook and on_activate()
    // from acting on an activation that still follows startup.
    setup_failed_ = true;
    exit_code_ = 101;
    g_application_quit(G_APPLICATION(application_));
  }
}

void App::on_activate() {
  // The first activation is this instance's own start; every later one is a
  // second start handing over.
  if (setup_failed_) return;
  if (++activations_ > 1 && hooks_.second_start) hooks_.second_start(*this);
}

void App::exit(int code) {
  post([this, code] {
    exit_code_ = code;
    g_application_quit(G_APPLICATION(application_));
  });
}

void App::post(std::function<void()> work) {
  // The work is moved to the heap so that it does not depend on the caller's stack, and
  // drop_posted frees it. The null context means GLib's default one, which the application's loop
  // runs.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                             drop_posted);
}

tunewick::Status App::set_menus(const MenuBar& bar, const Menu& tray) {
  // A window takes the application's menu bar model once, when it is
  // realized, and never looks for a new one: the menus are rebuilt inside
  // the one model, whose changes every window's menu bar follows.
  if (!menubar_) {
    menubar_ = g_menu_new();
    gtk_application_set_menubar(application_, G_MENU_MODEL(menubar_));
  }
  g_menu_remove_all(menubar_);
  for (const Menu& menu : bar.menus) {
    GMenu* sub = submenu_model(menu);
    g_menu_append_submenu(menubar_, menu.title.c_str(), G_MENU_MODEL(sub));
    g_object_unref(sub);
  }
  // The tray menu reaches only a tray that exists already, so create_tray() has to come before the
  // set_menus() call meant to fill it.
  if (tray_) {
    tray_->set_menu(tray, [this](const std::string& id) {
      if (hooks_.menu) hooks_.menu(*this, id);
    });
  }
  return {};
}

tunewick::Status App::create_tray(const std::string& id, const std::string& tooltip) {
  auto made = Tray::create(id, tooltip, context_.icon, context_.icon_size);
  if (!made) return fail(std::move(made.error()));
  // The old tray is replaced only once the new one was made; after an error it stays as it was.
  tray_ = std::move(*made);
  return {};
}

Window* App::window(std::string_view label) {
  // The map's transparent comparison looks the label up without making a string. The map keeps
  // ownership of the window.
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

Window* App::focused_window() {
  for (auto& [label, window] : windows_) {
    if (window->active()) return window.get();
  }
  // With no active window the first label in sorted order is used: of "main" and "setup" that is
  // "main".
  return windows_.empty() ? nullptr : windows_.begin()->second.get();
}

void App::register_scheme() {
  // The web context is shared by all windows, so the scheme is registered once, with the first
  // window.
  if (scheme_registered_) return;
  WebKitWebContext* web = webkit_web_context_get_default();
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), serve_page, this, nullptr);
  // A secure scheme makes its pages secure contexts (audio worklets need one).
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  scheme_registered_ = true;
}

Result<Window*> App::create_window(WindowSpec spec) {
  // Labels are the map's keys: emplace would keep the old entry and destroy the new window,
  // leaving the pointer returned below dangling.
  if (windows_.count(spec.label)) return fail("A window labelled " + spec.label + " already exists");
  register_scheme();
  WindowHost host{*this, hooks_, context_, [this](std::function<void()> work) { post(std::move(work)); }};
  std::unique_ptr<Window> made(new Window(std::move(host), application_, spec));
  Window* window = made.get();
  // The window is stored before its first page loads, so code that runs during the load can
  // already find it by label.
  windows_.emplace(spec.label, std::move(made));
  window->load_first_page();
  return window;
}

void App::missing_state(const char* type) {
  // state() would go on to use the end iterator if this returned, hence the abort. The printed
  // name comes from typeid and may be in the compiler's encoded form.
  std::fprintf(stderr, "tunewick-desktop: program state %s asked for before it was registered\n", type);
  std::abort();
}

}  // namespace tunewick_desktop::shell
