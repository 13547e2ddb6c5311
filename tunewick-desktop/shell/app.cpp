#include "tunewick-desktop/shell/app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "tunewick-desktop/assets.hpp"
#include "tunewick-desktop/shell/origin.hpp"
#include "tunewick-desktop/shell/window.hpp"
#include "shared/url.hpp"

namespace tunewick_desktop::shell {
namespace {

using tunewick::fail;
using tunewick::Result;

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
  if (entry) body = assets::plain(*entry);

  const bool found = body.has_value();
  const std::string content = found ? std::move(*body) : std::string();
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
  if (found && entry->key.ends_with(".html")) {
    soup_message_headers_append(headers, "Content-Security-Policy", app.context().content_security_policy.c_str());
  }
  if (!found) webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

App::App(const context::Context& context, Hooks hooks, GtkApplication* application)
    : context_(context), hooks_(std::move(hooks)), application_(application) {}

Result<std::unique_ptr<App>> App::build(const context::Context& context, Hooks hooks) {
  const std::string& id = context.identity.identifier;
  if (!g_application_id_is_valid(id.c_str())) return fail("Invalid application identifier " + id);
  GtkApplication* application = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (!application) return fail("Could not make the GTK application");
  std::unique_ptr<App> app(new App(context, std::move(hooks), application));
  App* self = app.get();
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
  windows_.clear();
  g_object_unref(application_);
}

int App::run() {
  char name[] = "tunewick-desktop";
  char* argv[] = {name, nullptr};
  int status = g_application_run(G_APPLICATION(application_), 1, argv);
  return status != 0 ? status : exit_code_;
}

void App::on_startup() {
  // Only the first instance gets here; a second one hands over in run().
  if (auto ready = hooks_.setup(*this); !ready) {
    std::fprintf(stderr, "tunewick-desktop: %s\n", ready.error().chain_text().c_str());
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
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                             drop_posted);
}

void App::message(const std::string& title, const std::string& text) {
  auto dismissed = std::make_shared<std::promise<void>>();
  std::future<void> done = dismissed->get_future();
  post([title, text, dismissed] {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    dismissed->set_value();
  });
  done.wait();
}

Window* App::window(std::string_view label) {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

void App::register_scheme() {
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
  if (windows_.count(spec.label)) return fail("A window labelled " + spec.label + " already exists");
  register_scheme();
  std::unique_ptr<Window> made(new Window(*this, spec));
  gtk_application_add_window(application_, GTK_WINDOW(made->window_));
  Window* window = made.get();
  windows_.emplace(spec.label, std::move(made));
  return window;
}

void App::missing_state(const char* type) {
  std::fprintf(stderr, "tunewick-desktop: program state %s asked for before it was registered\n", type);
  std::abort();
}

}  // namespace tunewick_desktop::shell
