// The command line of tunewick: the whole command tree, and what the rest of
// the program reads from a parsed command.
//
// `parser` builds the tree once per run: every command, option, positional
// argument, value set, range, default, conflict, requirement and help text.
// The option groups that several commands share are built by the small
// builders below, so that every command using a group gets the same options
// in the same order. Options are declared without bound variables: what was
// given is read back from the parsed command, so "given" always means given
// on the command line.
//
// The parser ends here. After a parse, `launch_options` turns the service
// options into the launch options the service keeps, `model_selection` turns
// the model options and the saved launch choices into a component selection,
// and `serve_line` gathers what `serve` was asked for; what lies beyond takes
// these values, never the parsed command.
//
// It lives with the client commands, which read their parsed command through
// it; the program's entry parses with it too, `serve` included.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "shared/catalogue/addons.hpp"
#include "shared/error.hpp"
#include "shared/json.hpp"
#include "shared/launch_options.hpp"
#include "tunewick/daemon/serve.hpp"

namespace tunewick::args {

// The top command "tunewick" with all its commands, ready to parse.
std::unique_ptr<CLI::App> parser();

// An option that takes exactly one value; giving it twice is a usage error.
CLI::Option* text(CLI::App& command, std::string_view id, const std::string& help);

// A new command of `parent` with the client options --json and -q/--quiet.
CLI::App& client(CLI::App& parent, const std::string& name, const std::string& about);

// The positional `song`, required or optional.
CLI::Option* song(CLI::App& command, bool required);

// Each builder appends its group to `command` and returns it.
CLI::App& lyrics(CLI::App& command);
CLI::App& audio(CLI::App& command);
CLI::App& song_inputs(CLI::App& command, bool with_abc);
CLI::App& model_options(CLI::App& command, bool repeatable_dit);
CLI::App& model_source(CLI::App& command);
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

// The value of an option of a parsed command, as text; none when it was not
// given or is not declared there. A flag that was given reads "true".
std::optional<std::string> given(const CLI::App& command, std::string_view id);

}  // namespace tunewick::args
