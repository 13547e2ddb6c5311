// The resident service: `tunewick serve` as passes in one process.
//
// A pass binds its port on 127.0.0.1, finds its folders, takes the song
// library's lock, announces its address, opens the song store, decides how to
// launch the models, starts and greets the model worker, imports songs of the
// older layout, starts the dispatcher thread and serves HTTP until shutdown;
// then it takes everything down in a fixed order. It ends with 0, with 75
// when a restart was asked for, or with an error.
//
// `serve` runs passes one after another: after a 75, and after a failed pass
// that was trying out a model switch (the previous selection is put back
// first), it starts the next pass with the folders from the settings.
//
// Call `serve` from the main thread before any other thread exists: it blocks
// SIGINT and SIGTERM for every thread so that only the HTTP server's watcher
// receives them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "shared/error.hpp"
#include "shared/launch_options.hpp"
#include "shared/settings.hpp"
#include "tunewick/daemon/launch_configure.hpp"

namespace tunewick::daemon {

// The exit code of a pass that asks for the next one.
inline constexpr int kRestartCode = 75;

// What one run of `serve` was asked for: the listen and upstream ports and
// the launch options of every other flag.
struct ServeLine {
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> upstream_port;
  LaunchOptions options;
};

Result<int> serve(ServeLine line);

// One pass. A port the system chose (--port 0) is written back into `line`,
// so that the passes after a restart come back on the port clients know.
Result<int> serve_once(ServeLine& line, std::optional<settings::ModelSwitch>& pending_switch,
                       launch::CarryOver& carry_over);

// The nearest of `working` and its ancestors that holds a `tunewick` folder;
// else $XDG_DATA_HOME/tunewick, else <home>/.local/share/tunewick.
std::filesystem::path data_root(const std::filesystem::path& working);

// The port of a URL that names one explicitly ("http://host:24000/..."), or
// none.
std::optional<std::uint16_t> url_port(std::string_view url);

}  // namespace tunewick::daemon
