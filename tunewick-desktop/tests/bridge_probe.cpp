// The desktop program with a probe page in place of the setup page: the
// same program code (start-up, window, bridge, commands), only the built-in
// page differs. The probe runs the calls of PROBE_CALLS (a JSON array of
// [command, arguments]) through the command bridge in order and posts their
// outcomes to PROBE_REPORT/result, one request each. The page also holds a
// frame of the shell's own origin and one of PROBE_REPORT's (the service's,
// which the window lets load), which try the bridge too.
// The policy lets the page reach PROBE_REPORT and nothing else.
// With PROBE_WIDGETS set, the probe also writes there, several times a
// second, the texts of the menu bar widgets the main window shows: its
// titles, then the items of each submenu, one line each.
#include <brotli/encode.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "shared/json.hpp"
#include "tunewick-desktop/assets.hpp"
#include "tunewick-desktop/context.hpp"
#include "tunewick-desktop/main.hpp"

namespace {

using tunewick_desktop::assets::Entry;

// Pages and their compressed bytes live as long as the program.
std::deque<std::string> keys;
std::deque<std::vector<unsigned char>> bytes;
std::vector<Entry> table;

void add(const std::string& key, const std::string& plain) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(plain.size()));
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const uint8_t*>(plain.data()), &size, out.data());
  out.resize(size);
  keys.push_back(key);
  bytes.push_back(std::move(out));
  table.push_back(Entry{keys.back(), bytes.back(), plain.size()});
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The texts of every label inside `widget`, internal children included, in
// the order the widgets hold them; a menu item's submenu follows the item.
void labels(GtkWidget* widget, std::string& out) {
  if (GTK_IS_LABEL(widget)) out += std::string(gtk_label_get_text(GTK_LABEL(widget))) + "\n";
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(GTK_CONTAINER(widget), [](GtkWidget* child, gpointer data) {
      labels(child, *static_cast<std::string*>(data));
    }, &out);
  }
}

void submenus(GtkWidget* bar, std::string& out) {
  GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* item = items; item; item = item->next) {
    if (!GTK_IS_MENU_ITEM(item->data)) continue;
    labels(GTK_WIDGET(item->data), out);
    if (GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item->data))) submenus(menu, out);
  }
  g_list_free(items);
}

GtkWidget* find_menu_bar(GtkWidget* widget) {
  if (GTK_IS_MENU_BAR(widget)) return widget;
  GtkWidget* found = nullptr;
  if (GTK_IS_CONTAINER(widget)) {
    struct Search {
      GtkWidget* found = nullptr;
    } search;
    gtk_container_forall(GTK_CONTAINER(widget), [](GtkWidget* child, gpointer data) {
      auto* s = static_cast<Search*>(data);
      if (!s->found) s->found = find_menu_bar(child);
    }, &search);
    found = search.found;
  }
  return found;
}

gboolean write_menu_widgets(gpointer data) {
  const std::string& file = *static_cast<const std::string*>(data);
  std::string out;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (!GTK_IS_APPLICATION_WINDOW(w->data)) continue;
    if (GtkWidget* bar = find_menu_bar(GTK_WIDGET(w->data))) submenus(bar, out);
  }
  g_list_free(windows);
  const std::string partial = file + ".partial";
  if (FILE* f = std::fopen(partial.c_str(), "w")) {
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
    std::rename(partial.c_str(), file.c_str());
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  const std::string report = env("PROBE_REPORT");
  const std::string calls = env("PROBE_CALLS").empty() ? "[]" : env("PROBE_CALLS");
  add("/index.html",
      "<!doctype html><html><head><meta charset=utf-8><title>Probe</title><script src=\"probe.js\"></script></head>"
      "<body><iframe src=\"/inner.html\"></iframe><iframe src=\"" + report + "/frame.html\"></iframe></body></html>");
  // Each outcome is posted as soon as it is known: a call may take the page
  // away (open_studio). "wait_ready" is the probe's own: it polls
  // setup_status until the service is ready.
  add("/probe.js", "const REPORT = " + tunewick::json::Value(report).dump() + ";\nconst CALLS = " + calls + ";\n" + R"JS(
// No answer is read: the report is another origin's.
const post = (outcome) =>
  fetch(REPORT + '/result', { method: 'POST', mode: 'no-cors', body: JSON.stringify(outcome) }).catch(() => {});
const ready = async () => {
  for (let i = 0; i < 300; ++i) {
    if ((await window.tunewickDesktop.invoke('setup_status', {})).ready) return true;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return false;
};
(async () => {
  await post({ bridge: typeof window.tunewickDesktop });
  for (const [command, args] of CALLS) {
    let outcome;
    try {
      // "together" sends its calls at once, without waiting for any answer.
      const value = command === 'wait_ready' ? await ready()
        : command === 'together' ? args.map(([c, a]) => { window.tunewickDesktop.invoke(c, a).catch(() => {}); return c; })
        : await window.tunewickDesktop.invoke(command, args);
      outcome = { command, value: value === undefined ? null : value };
    } catch (error) {
      outcome = { command, error };
    }
    await post(outcome);
  }
})();
)JS");
  // A frame of the page's own origin gets no bridge object of its own.
  add("/inner.html",
      "<!doctype html><html><head><script src=\"inner.js\"></script></head><body>inner</body></html>");
  add("/inner.js", "const REPORT = " + tunewick::json::Value(report).dump() + ";\n" + R"JS(
const handlers = window.webkit && window.webkit.messageHandlers;
fetch(REPORT + '/inner?bridge=' + typeof window.tunewickDesktop + '&handler=' + typeof (handlers && handlers.tunewick),
      { method: 'POST', mode: 'no-cors' });
)JS");

  auto built = tunewick_desktop::context::build(table);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().chain_text().c_str());
    return 101;
  }
  static const std::string widgets = env("PROBE_WIDGETS");
  // The program's event loop runs on the default context, so this timer
  // reads the widgets on the UI thread.
  if (!widgets.empty()) g_timeout_add(200, write_menu_widgets, const_cast<std::string*>(&widgets));
  built->content_security_policy = "default-src 'self'; script-src 'self'; connect-src " + report + "; frame-src 'self' " + report;
  return tunewick_desktop::main(*built);
}
