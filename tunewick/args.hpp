// The options of `tunewick serve` and what the service reads from them.
//
// `service_options` declares the service group (the model options with a
// single --orv-dit, then the listen port, the launch flags and the folders)
// on a command, in the order the help lists them; `serve` adds the command
// itself with --upstream-port. After a parse, `launch_options` turns the
// given flags into the launch options the service keeps (text values, path
// values absolute) and `model_selection` turns the model options and the
// saved launch choices into a component selection. The parser ends here:
// what lies beyond takes these values, never the parsed command.
//
// Options are declared without bound variables: what was given is read back
// from the parsed command, so "given" always means given on the command line.
#pragma once

#include <cstdint>
#include <optional>

#include <CLI/CLI.hpp>

#include "shared/addons.hpp"
#include "shared/error.hpp"
#include "shared/json.hpp"
#include "shared/launch_options.hpp"
#include "tunewick/daemon/serve.hpp"

namespace tunewick::args {

// Appends the service group to `command` and returns it.
CLI::App& service_options(CLI::App& command);

// Adds the `serve` command (the service group and --upstream-port) to `top`.
CLI::App& serve(CLI::App& top);

// The launch options of a parsed command holding the service group, in the
// group's declaration order; --port is never part of them. Fails only on an
// empty path value.
Result<LaunchOptions> launch_options(const CLI::App& command);

// The model family and its parts that the model options of a parsed command
// select, falling back to `saved` (the saved launch choices, or null) and
// then to the product's own model (addons::model_selection).
Result<addons::Addons> model_selection(const CLI::App& command, const json::Value& saved);

// The `serve` command after a parse.
Result<daemon::ServeLine> serve_line(const CLI::App& command);

}  // namespace tunewick::args
