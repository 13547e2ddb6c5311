// The shell's native dialogs and its hand-overs to other programs: message
// and question boxes, the save dialog and the folder chooser, the system's
// opener and the file manager's reveal.
#include <gtk/gtk.h>

#include <future>

#include "tunewick-desktop/shell/app.hpp"
#include "tunewick-desktop/shell/window.hpp"

namespace tunewick_desktop::shell {
namespace {

// Runs `show` on the UI thread and waits for the value it hands to its
// `done` callback. The dialogs answer through signals, so the UI thread
// never waits in a nested loop of its own.
template <class T>
T on_ui_and_wait(App& app, std::function<void(std::function<void(T)>)> show) {
  auto answered = std::make_shared<std::promise<T>>();
  std::future<T> answer = answered->get_future();
  app.post([show = std::move(show), answered] {
    show([answered](T value) { answered->set_value(std::move(value)); });
  });
  return answer.get();
}

// The location a chooser answered: its path when it is a local file, else
// its URL; none when nothing was chosen.
std::optional<std::string> chosen_location(GtkFileChooser* chooser) {
  GFile* file = gtk_file_chooser_get_file(chooser);
  if (!file) return std::nullopt;
  std::optional<std::string> location;
  if (char* path = g_file_get_path(file)) {
    location = path;
    g_free(path);
  } else if (char* uri = g_file_get_uri(file)) {
    location = uri;
    g_free(uri);
  }
  g_object_unref(file);
  return location;
}

using Answer = std::function<void(std::optional<std::string>)>;

void run_native(GtkFileChooserNative* chooser, Answer answer) {
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* done = static_cast<Answer*>(data);
                     std::optional<std::string> location;
                     if (response == GTK_RESPONSE_ACCEPT) location = chosen_location(GTK_FILE_CHOOSER(dialog));
                     (*done)(std::move(location));
                     delete done;
                     g_object_unref(dialog);
                   }),
                   new Answer(std::move(answer)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// The window a dialog belongs to: the main one, so that the box opens over
// it and stays with it instead of at a corner of the screen on its own.
// None before the window exists. UI thread.
GtkWindow* owner(App& app) {
  Window* main = app.window("main");
  return main ? GTK_WINDOW(main->widget()) : nullptr;
}

GtkWidget* box(GtkWindow* parent, const std::string& title, const std::string& text, GtkMessageType type) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", text.c_str());
  if (parent) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  return dialog;
}

// The response of each button, by its place in the list.
std::vector<int> responses(std::size_t count) {
  if (count == 3) return {GTK_RESPONSE_YES, GTK_RESPONSE_NO, GTK_RESPONSE_CANCEL};
  if (count == 2) return {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL};
  std::vector<int> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<int>(i) + 1);
  return out;
}

void launch_default(const std::string& uri) {
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

void App::message(const std::string& title, const std::string& text, MessageKind kind) {
  on_ui_and_wait<bool>(*this, [this, title, text, kind](std::function<void(bool)> done) {
    GtkWidget* dialog = box(owner(*this), title, text, kind == MessageKind::error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                       auto* finish = static_cast<std::function<void(bool)>*>(data);
                       gtk_widget_destroy(GTK_WIDGET(d));
                       (*finish)(true);
                       delete finish;
                     }),
                     new std::function<void(bool)>(std::move(done)));
    gtk_widget_show_all(dialog);
  });
}

std::optional<std::string> App::ask(const std::string& title, const std::string& text,
                                    const std::vector<std::string>& buttons) {
  using Reply = std::optional<std::string>;
  return on_ui_and_wait<Reply>(*this, [this, title, text, buttons](std::function<void(Reply)> done) {
    GtkWidget* dialog = box(owner(*this), title, text, GTK_MESSAGE_INFO);
    const std::vector<int> ids = responses(buttons.size());
    for (std::size_t i = 0; i < buttons.size(); ++i) gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), ids[i]);
    if (!ids.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), ids.front());
    struct Wait {
      std::vector<std::string> labels;
      std::vector<int> ids;
      std::function<void(Reply)> done;
    };
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* wait = static_cast<Wait*>(data);
                       Reply pressed;
                       for (std::size_t i = 0; i < wait->ids.size(); ++i) {
                         if (wait->ids[i] == response) pressed = wait->labels[i];
                       }
                       gtk_widget_destroy(GTK_WIDGET(d));
                       wait->done(std::move(pressed));
                       delete wait;
                     }),
                     new Wait({buttons, ids, std::move(done)}));
    gtk_widget_show_all(dialog);
  });
}

std::optional<std::string> App::save_dialog(const std::string& name) {
  using Reply = std::optional<std::string>;
  return on_ui_and_wait<Reply>(*this, [this, name](std::function<void(Reply)> done) {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(nullptr, owner(*this), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name.c_str());
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    run_native(chooser, std::move(done));
  });
}

void App::pick_folder(std::function<void(std::optional<std::string>)> answer) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, owner(*this), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  run_native(chooser, std::move(answer));
}

void App::open_uri(const std::string& address) {
  post([address] { launch_default(address); });
}

void App::reveal(const std::string& file) {
  post([file] {
    GFile* handle = g_file_new_for_path(file.c_str());
    char* uri = g_file_get_uri(handle);
    GFile* parent = g_file_get_parent(handle);
    char* folder = parent ? g_file_get_uri(parent) : nullptr;
    // The file manager's own interface selects the file; without one the
    // folder opens in whatever handles folders.
    auto* fallback = new std::string(folder ? folder : "");
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
      if (!fallback->empty()) launch_default(*fallback);
      delete fallback;
    } else {
      g_dbus_connection_call(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* folder_uri = static_cast<std::string*>(data);
            GError* failure = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
            if (reply) {
              g_variant_unref(reply);
            } else {
              g_clear_error(&failure);
              if (!folder_uri->empty()) launch_default(*folder_uri);
            }
            delete folder_uri;
          },
          fallback);
      g_object_unref(bus);
    }
    if (!bus) g_variant_builder_clear(&items);
    g_free(uri);
    g_free(folder);
    if (parent) g_object_unref(parent);
    g_object_unref(handle);
  });
}

}  // namespace tunewick_desktop::shell
