#include "tunewick-desktop/main.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "shared/settings.hpp"
#include "tunewick-desktop/commands.hpp"
#include "tunewick-desktop/context.hpp"
#include "tunewick-desktop/detach.hpp"
#include "tunewick-desktop/launch.hpp"
#include "tunewick-desktop/navigation.hpp"
#include "tunewick-desktop/shell/origin.hpp"
#include "tunewick-desktop/shell/window.hpp"

namespace tunewick_desktop {
namespace {

namespace json = tunewick::json;
using tunewick::Result;
using tunewick::Status;

constexpr const char* kMain = "main";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

Status setup(shell::App& app) {
  auto launcher = Launcher::create();
  if (!launcher) return tunewick::fail(std::move(launcher.error()));
  const tunewick::url::Origin service = tunewick::url::origin((*launcher)->address());
  app.manage<Launcher>(*launcher);

  shell::WindowSpec spec;
  spec.label = kMain;
  spec.title = "Tunewick";
  spec.address = std::string(shell::kPageOrigin) + "/index.html";
  spec.width = 1280;
  spec.height = 850;
  spec.min_width = 800;
  spec.min_height = 600;
  spec.navigation = [service](const std::string& address) { return navigation::allow(service, address); };
  auto window = app.create_window(std::move(spec));
  if (!window) return tunewick::fail(std::move(window.error()));
  return {};
}

void close_requested(shell::App& app, shell::Window& window) {
  if (tunewick::settings::read()["close_to_tray"] == json::Value(true)) {
    window.hide();  // the program and the service keep running
    return;
  }
  leave(app);
}

// The context, built on a thread with a stack of its own size, as the
// shell's start-up code expects; the caller waits for it.
std::optional<Result<context::Context>> context_on_big_stack() {
  struct Job {
    std::optional<Result<context::Context>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        static_cast<Job*>(p)->result = context::build(assets::built_in());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

}  // namespace

void show_window(shell::App& app) {
  shell::Window* window = app.window(kMain);
  if (!window) return;
  window->show();
  window->unminimize();
  window->focus();
}

void leave(shell::App& app) {
  auto launcher = app.state<Launcher>();
  if (!launcher->owns_service()) {
    app.exit(0);  // a service someone else started keeps running
    return;
  }
  if (shell::Window* window = app.window(kMain)) window->hide();
  shell::App* handle = &app;
  detach([handle, launcher] {
    if (auto stopped = launcher->stop(); !stopped) {
      handle->message("Tunewick", "Could not stop the service; it is still running: " + stopped.error().chain_text());
    }
    handle->exit(0);
  });
}

int main() {
  auto built = context_on_big_stack();
  if (!built) return 101;
  if (!*built) {
    std::fprintf(stderr, "The generated application context failed during creation: %s\n",
                 built->error().chain_text().c_str());
    return 101;
  }
  const context::Context context = std::move(**built);

  shell::Hooks hooks;
  hooks.setup = setup;
  hooks.second_start = show_window;
  hooks.close_requested = close_requested;
  hooks.command = commands::dispatch;
  auto app = shell::App::build(context, std::move(hooks));
  if (!app) {
    std::fprintf(stderr, "Could not start Tunewick desktop: %s\n", app.error().chain_text().c_str());
    return 101;
  }
  return (*app)->run();
}

}  // namespace tunewick_desktop

int main() { return tunewick_desktop::main(); }
