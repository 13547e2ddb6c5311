/*
 * Shows a tray icon through an indicator library that is looked up at run time, so the program
 * also starts on systems without it. Tray::create loads the entry points, writes the icon to disk,
 * makes the indicator and activates it; set_menu then builds a GTK menu and hands it over. A
 * chosen item travels back through its stored id to the callback kept in activate_.
 */
#include "tunewick-desktop/shell/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>

namespace tunewick_desktop::shell {

// The few entry points of the indicator library the tray uses.
struct Tray::Library {
  using New = void* (*)(const char* id, const char* icon_name, int category);
  using SetStatus = void (*)(void* indicator, int status);
  using SetMenu = void (*)(void* indicator, GtkMenu* menu);
  using SetText = void (*)(void* indicator, const char* text);
  using SetTarget = void (*)(void* indicator, GtkWidget* widget);

  New make = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetText set_title = nullptr;
  SetText set_theme_path = nullptr;
  SetTarget set_secondary_target = nullptr;
};

namespace {

using tunewick::fail;

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// The library, loaded once; nullptr when the system lacks it.
const Tray::Library* library() {
  // The static's initializer runs once, so a failed load is remembered too and not tried again.
  // The handle is never closed, because the function pointers are used for as long as the program
  // runs.
  static const Tray::Library* loaded = []() -> const Tray::Library* {
    void* handle = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    auto* l = new Tray::Library;
    l->make = reinterpret_cast<Tray::Library::New>(dlsym(handle, "app_indicator_new"));
    l->set_status = reinterpret_cast<Tray::Library::SetStatus>(dlsym(handle, "app_indicator_set_status"));
    l->set_menu = reinterpret_cast<Tray::Library::SetMenu>(dlsym(handle, "app_indicator_set_menu"));
    l->set_title = reinterpret_cast<Tray::Library::SetText>(dlsym(handle, "app_indicator_set_title"));
    l->set_theme_path = reinterpret_cast<Tray::Library::SetText>(dlsym(handle, "app_indicator_set_icon_theme_path"));
    l->set_secondary_target =
        reinterpret_cast<Tray::Library::SetTarget>(dlsym(handle, "app_indicator_set_secondary_activate_target"));
    // All or nothing: with a single entry point absent the library counts as missing, so callers
    // need not check the pointers one by one.
    if (!l->make || !l->set_status || !l->set_menu || !l->set_title || !l->set_theme_path ||
        !l->set_secondary_target) {
      return nullptr;
    }
    return l;
  }();
  return loaded;
}

// The icon as a PNG in a folder of its own, which the tray host reads as an
// icon theme: indicators name their icon, they do not carry its pixels.
constexpr const char* kIconName = "tunewick";

// Returns the folder and not the file, because the indicator takes a search path and an icon name
// separately. The file name is fixed, so a later call overwrites the earlier picture.
tunewick::Result<std::filesystem::path> icon_folder(std::span<const unsigned char> icon, int size) {
  const std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / "tunewick-desktop" / "icons";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail("Cannot make the tray icon's folder " + folder.string() + ": " + error.message());
  // The pixbuf borrows the pixels without copying them, so `icon` must stay alive until the unref
  // below. It must hold size * size * 4 bytes: rows are packed, 2048 bytes each at size 512.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
                                               nullptr, nullptr);
  GError* failure = nullptr;
  const std::string file = (folder / (std::string(kIconName) + ".png")).string();
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &failure, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string why = failure ? failure->message : "unknown error";
    g_clear_error(&failure);
    return fail("Cannot write the tray icon " + file + ": " + why);
  }
  return folder;
}

}  // namespace

tunewick::Result<std::unique_ptr<Tray>> Tray::create(const std::string& id, const std::string& title,
                                                     std::span<const unsigned char> icon, int icon_size) {
  const Library* l = library();
  if (!l) {
    std::fputs("tunewick-desktop: no tray icon: libayatana-appindicator3 is not installed\n", stderr);
    // A missing library is a success with a null pointer, not a failure. Callers have to check
    // both the result and the pointer before using the tray.
    return std::unique_ptr<Tray>();
  }
  // Both stay empty when no icon is given; the indicator is then made with an empty icon name and
  // no theme path is set.
  std::string icon_name;
  std::string theme;
  if (!icon.empty()) {
    auto folder = icon_folder(icon, icon_size);
    if (!folder) return fail(std::move(folder.error()));
    icon_name = kIconName;
    theme = folder->string();
  }
  void* indicator = l->make(id.c_str(), icon_name.c_str(), kCategoryApplicationStatus);
  if (!indicator) return fail("Could not make the tray icon");
  if (!theme.empty()) l->set_theme_path(indicator, theme.c_str());
  l->set_title(indicator, title.c_str());
  l->set_status(indicator, kStatusActive);
  return std::unique_ptr<Tray>(new Tray(*l, indicator));
}

// Gives back the reference that make returned in create.
Tray::~Tray() { g_object_unref(indicator_); }

void Tray::set_menu(const Menu& menu, std::function<void(const std::string& id)> activate) {
  // Items look activate_ up when they are chosen and hold no copy, so replacing it here also
  // redirects items of an earlier menu.
  activate_ = std::move(activate);
  GtkWidget* widget = gtk_menu_new();
  GtkWidget* first = nullptr;
  for (const MenuItem& item : menu.items) {
    if (item.kind == MenuItem::Kind::separator) {
      gtk_menu_shell_append(GTK_MENU_SHELL(widget), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    // The id lives as long as the item.
    g_object_set_data_full(G_OBJECT(entry), "tunewick-id", g_strdup(item.id.c_str()), g_free);
    // The handler keeps a bare pointer to this Tray, so the object must stay alive and in place
    // for as long as an item can still be activated.
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer data) {
                       auto* tray = static_cast<Tray*>(data);
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(chosen), "tunewick-id"));
                       if (tray->activate_ && id) tray->activate_(id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), entry);
    // Separators have already been skipped, so this is the first entry that can be activated.
    if (!first) first = entry;
  }
  // GTK 3 widgets start hidden; without this the menu would open with no visible entries.
  gtk_widget_show_all(widget);
  library_.set_menu(indicator_, GTK_MENU(widget));
  // The secondary target is what a middle click on the icon activates, on hosts that support it.
  // It runs the same handler as choosing the first entry, so the order of menu.items decides what
  // that click does. A menu of separators alone, or an empty one, sets no target.
  if (first) library_.set_secondary_target(indicator_, first);
}

}  // namespace tunewick_desktop::shell
