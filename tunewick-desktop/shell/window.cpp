#include "tunewick-desktop/shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "tunewick-desktop/shell/app.hpp"
#include "tunewick-desktop/shell/bridge.hpp"
#include "tunewick-desktop/shell/origin.hpp"

namespace tunewick_desktop::shell {

namespace json = tunewick::json;

// What the GTK and WebKit signal handlers need; lives as long as the window.
struct Window::Callbacks {
  App& app;
  Window& window;
  std::function<bool(const std::string&)> navigation;
};

namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* c = static_cast<Window::Callbacks*>(data);
  if (c->app.hooks().close_requested) c->app.hooks().close_requested(c->app, c->window);
  return TRUE;  // the close button never destroys the window
}

gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* c = static_cast<Window::Callbacks*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && c->navigation && c->navigation(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // The program has one window; pages never open another.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;  // responses: the web view's own decision
  }
}

// Pages get no device, location, notification or storage-access rights.
gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

std::string reply_text(const CommandReply& reply) {
  json::Value out = json::Value::object();
  if (reply) {
    out.set("value", *reply);
  } else {
    out.set("error", reply.error());
  }
  return out.dump();
}

// The program's answer to a page's call, read as {"command", "args"}.
CommandReply answer_to(Window::Callbacks& c, const tunewick::Result<json::Value>& call) {
  const std::string* name = call ? (*call)["command"].as_string() : nullptr;
  if (!name) return tl::unexpected(json::Value("The desktop could not read this call"));
  if (!c.app.hooks().command) return tl::unexpected(json::Value("Unknown command " + *name));
  return c.app.hooks().command(c.app, c.window, *name, (*call)["args"]);
}

gboolean on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* c = static_cast<Window::Callbacks*>(data);
  char* raw = jsc_value_to_string(message);
  auto call = json::parse(raw ? raw : "");
  g_free(raw);
  const CommandReply answer = answer_to(*c, call);
  JSCValue* text = jsc_value_new_string(jsc_value_get_context(message), reply_text(answer).c_str());
  webkit_script_message_reply_return_value(reply, text);
  g_object_unref(text);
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

}  // namespace

Window::Window(App& app, const WindowSpec& spec) : app_(app), label_(spec.label) {
  callbacks_ = new Callbacks{app, *this, spec.navigation};
  const context::Context& context = app.context();

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), spec.width, spec.height);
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
  gtk_widget_set_size_request(GTK_WIDGET(view_), spec.min_width, spec.min_height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), callbacks_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide), callbacks_);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), callbacks_);

  gtk_widget_show_all(window_);
  webkit_web_view_load_uri(view_, spec.address.c_str());
}

Window::~Window() {
  // The content manager may outlive the view a little; it must not call back.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), callbacks_);
  gtk_widget_destroy(window_);
  delete callbacks_;
}

std::string Window::address() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

void Window::navigate(const std::string& address) { webkit_web_view_load_uri(view_, address.c_str()); }

void Window::show() { gtk_widget_show(window_); }

void Window::unminimize() { gtk_window_deiconify(GTK_WINDOW(window_)); }

void Window::focus() { gtk_window_present(GTK_WINDOW(window_)); }

void Window::hide() { gtk_widget_hide(window_); }

}  // namespace tunewick_desktop::shell
