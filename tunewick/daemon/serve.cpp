#include "tunewick/daemon/serve.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shared/address.hpp"
#include "shared/command.hpp"
#include "shared/fetch.hpp"
#include "shared/file_lock.hpp"
#include "shared/hardware.hpp"
#include "shared/text.hpp"
#include "tunewick/daemon/api.hpp"
#include "tunewick/daemon/app.hpp"
#include "tunewick/daemon/audiocpp.hpp"
#include "tunewick/daemon/dispatcher.hpp"
#include "tunewick/daemon/engine.hpp"
#include "tunewick/daemon/profile.hpp"
#include "tunewick/daemon/proxy.hpp"
#include "tunewick/daemon/routes.hpp"
#include "tunewick/daemon/store.hpp"

namespace tunewick::daemon {
namespace {

namespace fs = std::filesystem;

void print(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

Result<FileLock> lock_library(const fs::path& library) {
  auto held = FileLock::try_take(library / "service.lock");
  if (!held) return fail(held.error());
  if (!*held) return fail(Error::system(EWOULDBLOCK).context("Another service owns this song library"));
  return std::move(**held);
}

// Withdraws the address record when the pass ends, however it ends.
struct Announced {
  Announced() = default;
  Announced(const Announced&) = delete;
  ~Announced() { address::withdraw(); }
};

Result<api::Listener> bind_port(const ServeLine& line) {
  std::optional<std::uint16_t> chosen = line.port;
  if (!chosen) {
    if (auto host = address::from_environment()) chosen = url_port(*host);
  }
  if (chosen) {
    auto bound = api::Listener::bind(*chosen);
    if (!bound) {
      return fail(std::move(bound.error())
                      .context(fmt::format("Port {} is in use by another program or another Tunewick service", *chosen)));
    }
    return bound;
  }
  for (std::uint32_t port = address::kFirstPort; port <= address::kLastPort; ++port) {
    auto bound = api::Listener::bind(static_cast<int>(port));
    if (bound) return bound;
    const std::string url = address::url(static_cast<std::uint16_t>(port));
    if (address::is_tunewick(url)) return fail(fmt::format("An Tunewick service is already running at {}", url));
    print(fmt::format("Port {} is in use by another program; trying the next one", port));
  }
  return fail(fmt::format("No free port from {} to {}; choose one with --port", address::kFirstPort,
                          address::kLastPort));
}

// A folder from its flag, else the settings key when that is a text (even an
// empty one), else <data root>/<name>; relative results are joined to the
// working folder.
fs::path folder(const LaunchOptions& options, LaunchOption flag, const json::Value& settings, std::string_view key,
                const fs::path& root, std::string_view name, const fs::path& working) {
  fs::path found;
  if (const std::string* given = options.text(flag)) {
    found = *given;
  } else if (const json::Value* saved = settings.find(key); saved && saved->as_string()) {
    found = *saved->as_string();
  } else {
    found = root / std::string(name);
  }
  return found.is_relative() ? working / found : found;
}

std::vector<std::string> worker_arguments(const LaunchOptions& options, const fs::path& library, const fs::path& models,
                                          const launch::PassLaunch& launch) {
  std::vector<std::string> args = {"--out", text::lossy_utf8(library.string()), "--models",
                                   text::lossy_utf8(models.string()), "--fixed-window"};
  using O = LaunchOption;
  for (O option : {O::target, O::drafter, O::dit, O::decoder, O::backend, O::lm_backend, O::bits, O::draft_text,
                   O::draft_music, O::audio_device, O::lm_device, O::ar_python, O::audio_python, O::commands}) {
    if (const std::string* value = options.text(option)) {
      args.push_back("--" + std::string(option_id(option)));
      args.push_back(*value);
    }
  }
  // The parser already checked both numbers; written back in plain decimal.
  if (const std::string* value = options.text(O::kv_cache_memory_bytes)) {
    std::uint64_t bytes = 0;
    std::from_chars(value->data(), value->data() + value->size(), bytes);
    args.push_back("--kv-cache-memory-bytes");
    args.push_back(std::to_string(bytes));
  }
  if (const std::string* value = options.text(O::gpu_memory_utilization)) {
    args.push_back("--gpu-memory-utilization");
    args.push_back(fmt::format("{}", std::strtod(value->c_str(), nullptr)));
  }
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  if (launch.staged) args.push_back("--staged");
  return args;
}

}  // namespace

std::optional<std::uint16_t> url_port(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close + 1 >= authority.size() || authority[close + 1] != ':') {
      return std::nullopt;
    }
    port = authority.substr(close + 2);
  } else {
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    port = authority.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Bodies of uploads that were still arriving when an earlier service ended.
// Only the service holding the library's lock writes them, so the ones found
// now belong to nobody.
void remove_unfinished_uploads(const fs::path& versions) {
  std::error_code ec;
  for (fs::directory_iterator it(versions, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code removed;
    if (name.starts_with(".upload-") && name.ends_with(".part")) fs::remove(it->path(), removed);
  }
}

fs::path data_root(const fs::path& working) {
  for (fs::path at = working;; at = at.parent_path()) {
    std::error_code ec;
    if (fs::is_directory(at / "tunewick", ec)) return at;
    if (at == at.parent_path() || at.empty()) break;
  }
  if (auto xdg = env("XDG_DATA_HOME")) return fs::path(*xdg) / "tunewick";
  auto home = env("HOME");
  if (!home) home = env("USERPROFILE");
  return fs::path(home ? *home : std::string(".")) / ".local" / "share" / "tunewick";
}

namespace {

// A relay only: no address record, no folders, no worker.
Result<int> relay(api::Listener listener, int port, std::uint16_t upstream_port) {
  print(fmt::format("tunewick proxy at {} relaying to port {}", address::url(static_cast<std::uint16_t>(port)),
                    upstream_port));
  if (auto relayed = proxy::proxy(std::move(listener), upstream_port); !relayed) return fail(relayed.error());
  return 0;
}

// The settings a pass reads once, and the folders found by them.
struct PassFolders {
  json::Value settings;
  fs::path library;
  fs::path models;
};

Result<PassFolders> pass_folders(const LaunchOptions& options) {
  PassFolders found{settings::read(), {}, {}};
  std::error_code ec;
  const fs::path working = fs::current_path(ec);
  if (ec) return fail(Error::system(ec.value()));
  const fs::path root = data_root(working);
  found.library = folder(options, LaunchOption::out, found.settings, "audio", root, "outputs", working);
  found.models = folder(options, LaunchOption::models, found.settings, "models", root, "models", working);
  return found;
}

// What a pass holds on its folders until it ends.
struct FolderHolds {
  std::optional<fetch::Lease> models_lease;
  FileLock library_lock;
};

// Leases the models, takes the library and clears what an earlier service
// left of its uploads.
Result<FolderHolds> hold_folders(const PassFolders& folders) {
  auto models_lease = fetch::model_read_lease(folders.models);
  if (!models_lease) return fail(models_lease.error());
  const fs::path versions = folders.library / "versions";
  std::error_code ec;
  fs::create_directories(versions, ec);
  if (ec) return fail(Error::system(ec.value()).context(fmt::format("Cannot create {}", versions.string())));
  auto library_lock = lock_library(folders.library);
  if (!library_lock) return fail(library_lock.error());
  remove_unfinished_uploads(versions);
  return FolderHolds{std::move(*models_lease), std::move(*library_lock)};
}

Result<launch::PassLaunch> configure_pass(const ServeLine& line, const PassFolders& folders,
                                          std::optional<settings::ModelSwitch>& pending_switch,
                                          launch::CarryOver& carry_over) {
  launch::PassInput input;
  input.options = line.options;
  input.settings = folders.settings;
  input.hardware = hardware::detect();
  input.models = folders.models;
  input.library = folders.library;
  input.print = print;
  input.audiocpp.default_build = std::string(audio_install::kPinnedBuild);
  input.audiocpp.resolve = [](const fs::path& models, std::string_view model,
                              std::string_view build) -> Result<launch::AudioCppLaunch> {
    auto resolved = audiocpp::resolve(models, model, build);
    if (!resolved) return fail(std::move(resolved.error()));
    return launch::AudioCppLaunch{std::move(resolved->model), std::move(resolved->build), resolved->server};
  };
  return launch::configure(std::move(input), pending_switch, carry_over);
}

Result<std::shared_ptr<App>> make_app(const ServeLine& line, const PassFolders& folders,
                                      const launch::PassLaunch& launch, Store store) {
  auto profiles = Profiles::open(folders.library / "profiles");
  if (!profiles) return fail(profiles.error());
  // The pass's first worker and every one that replaces a lost one start
  // the same way.
  App::WorkerStart start_worker = [kind = launch.kind,
                                   args = worker_arguments(line.options, folders.library, folders.models, launch),
                                   env = launch.env](Engine::FactHandler on_fact) {
    return Engine::spawn(kind, args, env, std::move(on_fact));
  };
  return std::make_shared<App>(App::Setup{.out = folders.library,
                                          .models = folders.models,
                                          .launch_options = launch.options.to_json(),
                                          .launch_record = launch.record,
                                          .start_worker = std::move(start_worker)},
                               std::move(store), std::move(*profiles));
}

// Brings what an earlier service left into order, then starts the worker.
Status start_app(App& app) {
  // Songs that an earlier service left in the middle of their run come back
  // paused or failed, never as running or waiting for nothing.
  if (auto settled = app.store.with([](Store& s) { return s.settle_interrupted(); }); !settled) {
    print(fmt::format("Recovery: {}", settled.error().chain_text()));
    app.service.note_unwritten(settled.error());
  }
  if (auto started = app.start_worker(); !started) return fail(started.error());
  if (auto imported = app.documents.import(); !imported) return fail(imported.error());
  if (auto cleaned = app.store.with([](Store& s) { return s.remove_leftovers(); }); !cleaned) {
    print(fmt::format("Removing what an earlier service left: {}", cleaned.error().chain_text()));
  }
  return {};
}

// Serves until shutdown, then ends the dispatcher and the worker; what the
// dispatcher's switch left goes to the next pass.
Result<int> serve_app(const std::shared_ptr<App>& app, api::Listener listener, int port,
                      std::optional<settings::ModelSwitch>& pending_switch, launch::CarryOver& carry_over) {
  // From here on the switch belongs to the dispatcher thread: a failure of
  // this pass no longer restores the previous selection.
  std::optional<settings::ModelSwitch> trying = std::exchange(pending_switch, std::nullopt);
  Dispatcher dispatcher = Dispatcher::start(app, std::move(trying));

  print(fmt::format("tunewick service at {}", address::url(static_cast<std::uint16_t>(port))));
  Status served = api::serve(std::move(listener), api::hooks(app));

  app->service.shutting_down = true;
  if (dispatcher.join()) {
    const json::Value state = app->service.state();
    if (const std::string* lora = state["lora_error"].as_string()) {
      carry_over.lora_error = *lora;
    } else {
      carry_over.model_restored = true;
    }
  }
  app->engine()->shutdown();
  // With the worker gone the benchmark's call has returned; its thread only
  // finishes the report, which has to be written before the pass ends.
  if (std::thread benchmark = app->benchmark.take(); benchmark.joinable()) benchmark.join();
  if (!served) return fail(served.error());
  return app->service.restart ? kRestartCode : 0;
}

// Raises the soft limit of open files to the hard one: the usual soft limit
// of 1,024 is spent by a page or two of idle connections, and a write of the
// song store must never fail for want of a descriptor.
void raise_open_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) print(fmt::format("Cannot raise the open-file limit: {}", std::strerror(errno)));
}

}  // namespace

Result<int> serve_once(ServeLine& line, std::optional<settings::ModelSwitch>& pending_switch,
                       launch::CarryOver& carry_over) {
  auto listener = bind_port(line);
  if (!listener) return fail(listener.error());
  const int port = listener->port();
  if (line.port == 0) line.port = static_cast<std::uint16_t>(port);
  if (line.upstream_port) return relay(std::move(*listener), port, *line.upstream_port);

  auto folders = pass_folders(line.options);
  if (!folders) return fail(folders.error());
  // The lock comes before the address record: a second service on the same
  // library must fail without replacing the running service's record.
  auto holds = hold_folders(*folders);
  if (!holds) return fail(holds.error());
  if (auto announced = address::announce(static_cast<std::uint16_t>(port)); !announced) {
    return fail(std::move(announced.error()).context("Cannot write the service address"));
  }
  Announced announced;

  auto store = Store::open(folders->library / "versions");
  if (!store) return fail(store.error());
  for (const DamagedVersion& damaged : store->damaged()) {
    print(fmt::format("Left out of the library, its files as they are: {}",
                      text::lossy_utf8(damaged.error.chain_text())));
  }
  auto launch = configure_pass(line, *folders, pending_switch, carry_over);
  if (!launch) return fail(launch.error());
  auto app = make_app(line, *folders, *launch, std::move(*store));
  if (!app) return fail(app.error());
  if (auto started = start_app(**app); !started) return fail(started.error());
  return serve_app(*app, std::move(*listener), port, pending_switch, carry_over);
}

Result<int> serve(ServeLine line) {
  api::block_shutdown_signals();
  runtime::ignore_sigpipe();
  raise_open_file_limit();
  launch::CarryOver carry_over;
  for (;;) {
    std::optional<settings::ModelSwitch> pending_switch;
    auto code = serve_once(line, pending_switch, carry_over);
    if (code && *code != kRestartCode) return *code;
    if (!code) {
      if (!pending_switch) return fail(code.error());
      auto finished = settings::ModelSwitch::finish(*pending_switch, false);
      if (!finished) return fail(finished.error());
      if (!*finished) return fail(code.error());
      print(fmt::format("Model switch failed, restoring previous selection: {}", code.error().chain_text()));
      carry_over.model_restored = true;
    }
    // The next pass takes both folders from the settings.
    line.options.erase(LaunchOption::out);
    line.options.erase(LaunchOption::models);
  }
}

}  // namespace tunewick::daemon
