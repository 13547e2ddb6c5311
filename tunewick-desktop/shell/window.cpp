#include "tunewick-desktop/shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>

#include "tunewick-desktop/shell/bridge.hpp"
#include "tunewick-desktop/shell/origin.hpp"

namespace tunewick_desktop::shell {

namespace json = tunewick::json;

// What the GTK and WebKit signal handlers need; lives as long as the window.
struct Window::Callbacks {
  WindowHost host;
  Window& window;
  std::function<bool(const std::string&)> navigation;
  std::function<void(const std::string&)> new_window;
  std::function<void(Window&, const std::string&, const std::string&)> download;
};

// One call of a page waiting for its answer. The reply object belongs to the
// UI thread, so answers from other threads are posted there.
struct Responder::Call {
  std::function<void(std::function<void()>)> post;  // to the UI thread
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::function<void(CommandReply)> direct;  // a caller that is no page
  std::atomic<bool> answered{false};

  Call(std::function<void(std::function<void()>)> p, WebKitScriptMessageReply* r, JSCContext* c)
      : post(std::move(p)), reply(r), context(c) {}
  explicit Call(std::function<void(CommandReply)> d) : direct(std::move(d)) {}
  ~Call() { answer(tl::unexpected(json::Value("The desktop did not answer this call"))); }

  void answer(CommandReply outcome) {
    if (answered.exchange(true)) return;
    if (direct) {
      direct(std::move(outcome));
      return;
    }
    json::Value out = json::Value::object();
    if (outcome) {
      out.set("value", std::move(*outcome));
    } else {
      out.set("error", std::move(outcome.error()));
    }
    post([reply = reply, context = context, text = out.dump()] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
};

Responder Responder::to(std::function<void(CommandReply)> answered) {
  return Responder(std::make_shared<Call>(std::move(answered)));
}

void Responder::operator()(CommandReply reply) const { call_->answer(std::move(reply)); }

namespace {

constexpr const char* kSaveWorld = "tunewick-save";
constexpr const char* kDialogTitle = "Tunewick";

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* c = static_cast<Window::Callbacks*>(data);
  if (c->host.hooks.close_requested) c->host.hooks.close_requested(c->host.app, c->window);
  return TRUE;  // the close button never destroys the window
}

const char* action_address(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* c = static_cast<Window::Callbacks*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      const char* uri = action_address(decision);
      if (uri && c->navigation && c->navigation(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      // The program has one window; pages never open another.
      const char* uri = action_address(decision);
      webkit_policy_decision_ignore(decision);
      if (uri && c->new_window) c->new_window(uri);
      return TRUE;
    }
    default:
      return FALSE;  // responses: the web view's own decision
  }
}

// A script's window.open() asks for a web view of its own rather than going
// through the new-window decision that links with a target get; it is
// answered the same way: the program's hook decides where the address goes,
// and no window is ever made.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* c = static_cast<Window::Callbacks*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && *uri && c->new_window) c->new_window(uri);
  return nullptr;
}

// Pages get no device, location, notification or storage-access rights.
gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// The page's own boxes as native ones that wait for the user: a
// confirmation or a prompt is answered only by a button the user pressed.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWidget* box = gtk_message_dialog_new(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, GTK_DIALOG_MODAL,
                                          type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_NONE, "%s", webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), kDialogTitle);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT) gtk_dialog_add_button(GTK_DIALOG(box), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(box), "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), entry);
  }
  g_object_set_data(G_OBJECT(box), "entry", entry);
  webkit_script_dialog_ref(dialog);
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* script = static_cast<WebKitScriptDialog*>(data);
                     const bool ok = response == GTK_RESPONSE_OK;
                     switch (webkit_script_dialog_get_dialog_type(script)) {
                       case WEBKIT_SCRIPT_DIALOG_CONFIRM:
                       case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
                         webkit_script_dialog_confirm_set_confirmed(script, ok);
                         break;
                       case WEBKIT_SCRIPT_DIALOG_PROMPT: {
                         // Without OK the prompt answers null, as a cancelled one does.
                         auto* field = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(d), "entry"));
                         if (ok && field) webkit_script_dialog_prompt_set_text(script, gtk_entry_get_text(GTK_ENTRY(field)));
                         break;
                       }
                       default:
                         break;
                     }
                     webkit_script_dialog_close(script);
                     webkit_script_dialog_unref(script);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   dialog);
  gtk_widget_show_all(box);
  return TRUE;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* c = static_cast<Window::Callbacks*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  const std::string address = uri ? uri : "";
  const std::string name = suggested ? suggested : "";
  // The program saves or refuses every download itself; the web view never
  // writes one where the user did not choose.
  webkit_download_cancel(download);
  if (c->download) c->download(c->window, address, name);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* c = static_cast<Window::Callbacks*>(data);
  if (webkit_download_get_web_view(download) != c->window.view()) return;
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

// Hands a page's call, read as {"command", "args"}, to the program, which
// answers it through `respond`.
void answer_call(Window::Callbacks& c, const tunewick::Result<json::Value>& call, const Responder& respond) {
  const std::string* name = call ? (*call)["command"].as_string() : nullptr;
  if (!name) {
    respond(tl::unexpected(json::Value("The desktop could not read this call")));
  } else if (!c.host.hooks.command || !c.host.hooks.command(c.host.app, c.window, *name, (*call)["args"], respond)) {
    respond(tl::unexpected(json::Value("Unknown command " + *name)));
  }
}

gboolean on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* c = static_cast<Window::Callbacks*>(data);
  char* raw = jsc_value_to_string(message);
  auto call = json::parse(raw ? raw : "");
  g_free(raw);
  webkit_script_message_reply_ref(reply);
  answer_call(*c, call,
              Responder(std::make_shared<Responder::Call>(c->host.post, reply,
                                                          JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))))));
  return TRUE;
}

// The bridge goes only into windows the capability names, and only into
// the top frame of pages it admits.
void install_bridge(WebKitUserContentManager* content, const context::Context& context, gpointer data) {
  if (!context.global_bridge || !context.capability.local) return;
  const std::string pages = std::string(kPageOrigin) + "/*";
  const char* allow[] = {pages.c_str(), nullptr};
  const std::string page_script(bridge::kPageScript);
  const std::string relay_script(bridge::kRelayScript);
  WebKitUserScript* page = webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  WebKitUserScript* relay =
      webkit_user_script_new_for_world(relay_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge::kWorld, allow, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_script_unref(page);
  webkit_user_script_unref(relay);
  const std::string signal = std::string("script-message-with-reply-received::") + bridge::kHandler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_call), data);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge::kHandler, bridge::kWorld);
}

// The work area of the screen a new window opens on: the monitor's area
// without the panels and docks the desktop keeps there. None without a
// monitor to ask.
std::optional<GdkRectangle> work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

// Reads an object URL in a script world of its own, so nothing the page's
// scripts changed (fetch, say) takes part; the bytes come back as Base64.
constexpr const char* kReadObjectUrl = R"JS(
  const answer = await fetch(address);
  if (!answer.ok) throw new Error('HTTP ' + answer.status);
  const bytes = new Uint8Array(await answer.arrayBuffer());
  if (bytes.length > 64 * 1024 * 1024) throw new Error('The file is larger than 64 MiB');
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
)JS";

}  // namespace

Window::Window(WindowHost host, GtkApplication* application, const WindowSpec& spec)
    : label_(spec.label), first_page_(spec.address) {
  const context::Context& context = host.context;
  callbacks_ = new Callbacks{std::move(host), *this, spec.navigation, spec.new_window, spec.download};

  // An application window shows the application's menu bar.
  window_ = gtk_application_window_new(application);
  gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
  // A window taller than the screen hides its bottom, where the studio page
  // keeps its play bar.
  int width = spec.width, height = spec.height, min_width = spec.min_width, min_height = spec.min_height;
  if (auto area = work_area()) {
    if (width > area->width || height > area->height) gtk_window_maximize(GTK_WINDOW(window_));
    width = std::min(width, area->width);
    height = std::min(height, area->height);
    min_width = std::min(min_width, area->width);
    min_height = std::min(min_height, area->height);
  }
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  if (!context.icon.empty()) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, context.icon_size,
                                               context.icon_size, context.icon_size * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (context.capability.covers_window(label_)) install_bridge(content, context, callbacks_);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  // The minimum inner size is the web view's.
  gtk_widget_set_size_request(GTK_WIDGET(view_), min_width, min_height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), callbacks_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide), callbacks_);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), callbacks_);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), callbacks_);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), callbacks_);
  download_handler_ = g_signal_connect(webkit_web_context_get_default(), "download-started",
                                       G_CALLBACK(on_download_started), callbacks_);
  gtk_widget_show_all(window_);
}

void Window::load_first_page() { webkit_web_view_load_uri(view_, first_page_.c_str()); }

Window::~Window() {
  // The content manager and the web context may outlive the view a little;
  // they must not call back.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), callbacks_);
  g_signal_handler_disconnect(webkit_web_context_get_default(), download_handler_);
  gtk_widget_destroy(window_);
  delete callbacks_;
}

WebKitWebView* Window::view() const { return view_; }

std::string Window::address() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

void Window::navigate(const std::string& address) { webkit_web_view_load_uri(view_, address.c_str()); }

void Window::show() { gtk_widget_show(window_); }

void Window::unminimize() { gtk_window_deiconify(GTK_WINDOW(window_)); }

void Window::focus() { gtk_window_present(GTK_WINDOW(window_)); }

void Window::hide() { gtk_widget_hide(window_); }

void Window::set_title(const std::string& title) { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }

bool Window::active() const { return gtk_window_is_active(GTK_WINDOW(window_)); }

void Window::edit(const char* command) { webkit_web_view_execute_editing_command(view_, command); }

void Window::read_object_url(const std::string& address, std::function<void(tunewick::Result<std::string>)> done) {
  using Done = std::function<void(tunewick::Result<std::string>)>;
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "address", "s", address.c_str());
  webkit_web_view_call_async_javascript_function(
      view_, kReadObjectUrl, -1, g_variant_dict_end(&arguments), kSaveWorld, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> finish(static_cast<Done*>(data));
        GError* failure = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &failure);
        if (!value) {
          std::string why = failure ? failure->message : "the page gave no answer";
          g_clear_error(&failure);
          (*finish)(tunewick::fail("The page's file could not be read: " + why));
          return;
        }
        char* text = jsc_value_to_string(value);
        gsize length = 0;
        guchar* bytes = g_base64_decode(text ? text : "", &length);
        (*finish)(std::string(reinterpret_cast<const char*>(bytes), length));
        g_free(bytes);
        g_free(text);
        g_object_unref(value);
      },
      new Done(std::move(done)));
}

}  // namespace tunewick_desktop::shell
