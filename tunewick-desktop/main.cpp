/*
 * Runs the desktop program from start-up to exit. The entry point that takes the page table builds
 * the context on a large-stack thread and hands it to the other overload, which registers the
 * hooks, runs the shell and may then replace the process with an updated program. The setup hook
 * stores the shared state that the menu and quit handlers later look up in the app, so it does
 * this before menus and window exist.
 */
#include "tunewick-desktop/main.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "shared/settings.hpp"
#include "tunewick-desktop/commands.hpp"
#include "tunewick-desktop/context.hpp"
#include "tunewick-desktop/detach.hpp"
#include "tunewick-desktop/export_save.hpp"
#include "tunewick-desktop/launch.hpp"
#include "tunewick-desktop/main_window.hpp"
#include "tunewick-desktop/menu_text.hpp"
#include "tunewick-desktop/menus.hpp"
#include "tunewick-desktop/models.hpp"
#include "tunewick-desktop/navigation.hpp"
#include "tunewick-desktop/shell/origin.hpp"
#include "tunewick-desktop/shell/window.hpp"
#include "tunewick-desktop/update.hpp"

namespace tunewick_desktop {
namespace {

namespace json = tunewick::json;
using tunewick::Result;
using tunewick::Status;

// This is 8388608 bytes; the failure message in context_on_big_stack() spells the size out as
// 8MiB, so change both together.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// The native texts at start: the saved interface language, then the
// system's preferred locales.
menu_text::Table starting_texts() {
  std::vector<std::string> candidates;
  if (const std::string* saved = tunewick::settings::read()["interface_language"].as_string()) {
    candidates.push_back(*saved);
  }
  for (std::string& locale : menu_text::system_locales()) candidates.push_back(std::move(locale));
  return menu_text::for_languages(candidates);
}

// The window's hooks run after this call has returned, so they hold their own copy of the service
// origin and a pointer to the app, which must outlast the window.
Status make_window(shell::App& app, const tunewick::url::Origin& service) {
  shell::App* handle = &app;
  shell::WindowSpec spec;
  spec.label = kMainWindow;
  spec.title = "Tunewick";
  spec.address = std::string(shell::kPageOrigin) + "/index.html";
  spec.width = 1280;
  spec.height = 850;
  spec.min_width = 800;
  spec.min_height = 600;
  spec.navigation = [handle, service](const std::string& address) {
    return navigation::follow(*handle, service, address);
  };
  spec.new_window = [handle](const std::string& address) { navigation::follow_new_window(*handle, address); };
  spec.download = [handle, service](shell::Window& window, const std::string& address, const std::string& suggested) {
    export_save::hooked(*handle, service, window, address, suggested);
  };
  auto window = app.create_window(std::move(spec));
  if (!window) return tunewick::fail(std::move(window.error()));
  return {};
}

// The launcher comes first because the service origin is taken from its address. Each failure
// returns at once, so the update watcher starts only after the tray, the menus and the window have
// been made.
Status setup(shell::App& app) {
  auto launcher = Launcher::create();
  if (!launcher) return tunewick::fail(std::move(launcher.error()));
  const tunewick::url::Origin service = tunewick::url::origin((*launcher)->address());
  app.manage<Launcher>(*launcher);
  app.manage(std::make_shared<export_save::LastDownload>());
  app.manage(std::make_shared<update::Pending>());
  app.manage<models::Downloads>(models::Downloads::create());

  menu_text::Table texts = starting_texts();
  if (auto tray = app.create_tray("main", "Tunewick"); !tray) return tray;
  if (auto menus = build_menus(app, texts); !menus) return menus;
  // build_menus() must read the table before this line moves it into the shared Current.
  app.manage(std::make_shared<menu_text::Current>(std::move(texts)));
  if (auto window = make_window(app, service); !window) return window;
  update::watch(app);
  return {};
}

// The setting is looked up at each close, not kept from start-up. A value other than JSON true,
// such as false, leads to leave().
void close_requested(shell::App& app, shell::Window& window) {
  if (tunewick::settings::read()["close_to_tray"] == json::Value(true)) {
    window.hide();  // the program and the service keep running
    return;
  }
  leave(app);
}

// A failed install is only reported, since this hook returns nothing that could hold back the
// exit.
void exiting(shell::App& app) {
  if (auto installed = update::install_on_exit(app); !installed) {
    std::fprintf(stderr, "Update install failed: %s\n", installed.error().message().c_str());
  }
}

// The context, built on a thread with a stack of its own size, as the
// shell's start-up code expects; the caller waits for it.
std::optional<Result<context::Context>> context_on_big_stack(std::span<const assets::Entry> pages) {
  // The thread works on this local through a pointer, which stays valid because the function joins
  // the thread before it reads the result and returns.
  struct Job {
    std::span<const assets::Entry> pages;
    std::optional<Result<context::Context>> result;
  } job{pages, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->result = context::build(j->pages);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code instead of setting errno, hence strerror(rc). There is
  // no thread to join then, and nullopt tells main() that the message is already printed; a failed
  // build comes back inside the optional for main() to report.
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

// After an install that asked for it, the program becomes the installed
// one; the single-instance name is given up first so that it starts as the
// only instance.
void restart_if_asked(shell::App& app) {
  auto program = update::restart_requested();
  if (!program) return;
  app.release_instance();
  const std::string path = program->string();
  // The new program gets its own path as its sole argument. execv returns only on failure, and
  // main() then still gives back the exit code of the run.
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  ::execv(path.c_str(), argv);
  std::fprintf(stderr, "Could not start the updated program %s: %s\n", path.c_str(), std::strerror(errno));
}

}  // namespace

int main(const context::Context& context) {
  shell::Hooks hooks;
  hooks.setup = setup;
  hooks.second_start = show_window;
  hooks.close_requested = close_requested;
  hooks.command = commands::dispatch;
  hooks.menu = menu_event;
  hooks.exit = exiting;
  auto app = shell::App::build(context, std::move(hooks));
  if (!app) {
    std::fprintf(stderr, "Could not start Tunewick desktop: %s\n", app.error().chain_text().c_str());
    return 101;
  }
  const int code = (*app)->run();
  restart_if_asked(**app);
  return code;
}

int main(std::span<const assets::Entry> pages) {
  auto built = context_on_big_stack(pages);
  if (!built) return 101;
  if (!*built) {
    std::fprintf(stderr, "The generated application context failed during creation: %s\n",
                 built->error().chain_text().c_str());
    return 101;
  }
  const context::Context context = std::move(**built);
  // The Context argument selects the other overload, so this is no recursion.
  return main(context);
}

}  // namespace tunewick_desktop
