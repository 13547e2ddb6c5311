// The options of `tunewick serve` and what the service reads from them.
//
// `service_options` declares the service group (the model options with a
// single --orv-dit, then the listen port, the launch flags and the folders)
// on a command, in the order the help lists them; `serve` adds the command
// itself with --upstream-port. After a parse, `launch_options` turns the
// given flags into the launch options the service keeps (flag ids without
// dashes, text values, path values absolute) and `model_selection` turns the
// model options and the saved launch choices into a component selection.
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

namespace tunewick::args {

// Appends the service group to `command` and returns it.
CLI::App& service_options(CLI::App& command);

// Adds the `serve` command (the service group and --upstream-port) to `top`.
CLI::App& serve(CLI::App& top);

// The launch options of a parsed command holding the service group, in the
// group's declaration order; --port is never part of them. Fails only on an
// empty path value.
Result<json::Value> launch_options(const CLI::App& command);

// The model options one command line gave, whatever it was parsed from.
struct ModelChoice {
  std::optional<std::string> model, orv_lm, orv_vae, source;
  std::vector<std::string> orv_dits;
  bool precision = false;  // --precision was given
};

// The model family and its parts from --model, --orv-lm, --orv-dit and
// --orv-vae, falling back to `saved` (the saved launch choices, or null) and
// then to the product's own model.
Result<addons::Addons> model_selection(const ModelChoice& choice, const json::Value& saved);
Result<addons::Addons> model_selection(const CLI::App& command, const json::Value& saved);

// What one run of `serve` was asked for: the listen and upstream ports and
// the launch options of every other flag.
struct ServeLine {
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> upstream_port;
  json::Value options = json::Value::object();
};

// The `serve` command after a parse.
Result<ServeLine> serve_line(const CLI::App& command);

}  // namespace tunewick::args
