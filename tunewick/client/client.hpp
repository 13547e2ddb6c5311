// One client command: its handle on the service, its parsed options, and the
// one place that writes its result.
//
// Standard output carries only the command's result, through `emit`: with
// --json exactly one JSON document (pretty-printed, keys in the order they
// were built), else the text. Notices and progress go to standard error
// through `say`, which --quiet silences; the result is never silenced.
// Errors go back to the program entry, which prints them.
//
// A Client lives for one command on the main thread. A service that the
// command started keeps running after it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "tunewick/service/service.hpp"

namespace tunewick::client {

// Whether this build runs the named client command ("ps", "service-start",
// ...); the others of the command tree are declared with their options but
// end with `unavailable`: "`tunewick <command>` is not available in this build".
bool available(std::string_view name);
Error unavailable(std::string_view name);

class Client {
 public:
  // The handle on the located service address (TUNEWICK_HOST, the announced
  // address, or a free port of the service's range); sends no request.
  static Result<Client> make(const CLI::App& matches);

  Client(service::Service service, const CLI::App& matches, bool quiet, bool json);

  // Runs the named command ("ps", "service-start", ...).
  Status execute(const std::string& name);

  // The text and a line feed on standard error, unless --quiet.
  void say(std::string_view text) const;
  // The command's one result on standard output: the JSON value with --json,
  // else the text (nothing at all for an empty text). A failed write is an error.
  Status emit(const json::Value& value, std::string_view text) const;

  // A declared flag that was given; false otherwise.
  bool flag(std::string_view name) const;
  // A declared option's text when it was given.
  std::optional<std::string> option(std::string_view name) const;

  // The library's songs in the service's order; a limit of 0 means all.
  Result<std::vector<json::Value>> library(std::size_t limit);
  // The saved prompts, once a ready service answers.
  Result<std::vector<json::Value>> saved_prompts();
  // The lyrics: --lyrics-file, --lyrics, the default, piped standard input
  // when `read_stdin` (waiting up to 200 ms for it), else empty.
  Result<std::string> lyrics(const std::optional<std::string>& fallback, bool read_stdin);

  service::Service& service() { return service_; }
  const CLI::App& matches() const { return matches_; }
  bool quiet() const { return quiet_; }
  bool json() const { return json_; }

 private:
  service::Service service_;
  const CLI::App& matches_;
  bool quiet_ = false;
  bool json_ = false;
};

}  // namespace tunewick::client
