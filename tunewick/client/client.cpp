/*
 * Turns one parsed command into calls to the service and a single result on standard output.
 * `make` locates the service and builds the object; after that, options are looked up in the
 * parsed command on demand, while the quiet and JSON switches are read once. Requests go through
 * the owned service handle, and a failure is returned to the caller at once, so no partial list
 * comes back.
 */
#include "tunewick/client/client.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "shared/address.hpp"
#include "tunewick/client/args.hpp"
#include "tunewick/client/text.hpp"
#include "tunewick/terminal/terminal.hpp"

namespace tunewick::client {

Result<Client> Client::make(const CLI::App& matches) {
  const address::Location located = address::locate();
  auto service = service::Service::from_host(located.address, located.is_explicit);
  if (!service) return fail(std::move(service.error()));
  return Client(std::move(*service), matches, args::given(matches, "quiet").has_value(),
                args::given(matches, "json").has_value());
}

// Takes over the service handle but keeps only a reference to `matches`, so the parsed command
// must outlive this object.
Client::Client(service::Service service, const CLI::App& matches, bool quiet, bool json)
    : service_(std::move(service)), matches_(matches), quiet_(quiet), json_(json) {}

void Client::say(std::string_view text) const {
  if (quiet_) return;
  const std::string shown = terminal::clean_lines(text) + "\n";
  std::fwrite(shown.data(), 1, shown.size(), stderr);
}

Status Client::emit(const json::Value& value, std::string_view text) const {
  std::string out;
  if (json_) {
    out = value.dump_pretty() + "\n";
  } else if (!text.empty()) {
    // Titles, captions and lyrics come from the service or from tags of
    // uploaded files: on a terminal none of them may move the cursor.
    out = (::isatty(STDOUT_FILENO) ? terminal::clean_lines(text) : std::string(text)) + "\n";
  }
  if (out.empty()) return {};
  ::flockfile(stdout);
  // The flush is part of the test because buffered output can be accepted by `fwrite` and still
  // fail to reach a full disk or closed pipe.
  const bool written = std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0;
  // Copied before the unlock, since a later library call may overwrite `errno`.
  const int error = errno;
  ::funlockfile(stdout);
  if (!written) return fail(Error::system(error).context("Cannot write the result to standard output"));
  return {};
}

bool Client::flag(std::string_view name) const { return args::given(matches_, name).has_value(); }

std::optional<std::string> Client::option(std::string_view name) const { return args::given(matches_, name); }

// The dashed form finds options and flags; the bare name finds positionals such as `song`.
bool Client::declares(std::string_view name) const {
  return matches_.get_option_no_throw("--" + std::string(name)) != nullptr ||
         matches_.get_option_no_throw(std::string(name)) != nullptr;
}

// The count gathered so far is the next offset. With pages of 50 and a limit of 70, it asks for
// offsets 0 and 50, stops at 100 songs and cuts the list to 70.
Result<std::vector<json::Value>> Client::library(std::size_t limit) {
  std::vector<json::Value> songs;
  for (;;) {
    auto page = service_.call("GET", fmt::format("/api/sessions?offset={}", songs.size()));
    if (!page) return fail(std::move(page.error()));
    const json::Array* sessions = (*page)["sessions"].as_array();
    if (!sessions) return fail("Expected a JSON array from the service");
    songs.insert(songs.end(), sessions->begin(), sessions->end());
    const bool more = (*page)["more"].as_bool() == std::optional<bool>(true);
    if (!more || (limit != 0 && songs.size() >= limit)) break;
    // An empty page leaves the offset unchanged, so going on would repeat the same request
    // forever.
    if (sessions->empty()) return fail("The service returned an empty page with more=true");
  }
  if (limit != 0 && songs.size() > limit) songs.resize(limit);
  return songs;
}

Result<std::vector<json::Value>> Client::saved_prompts() {
  if (auto ready = service_.ensure(true); !ready) return fail(std::move(ready.error()));
  auto reply = service_.call("GET", "/api/prompts");
  if (!reply) return fail(std::move(reply.error()));
  const json::Array* prompts = (*reply)["prompts"].as_array();
  if (!prompts) return fail("Expected a JSON array from the service");
  return std::vector<json::Value>(prompts->begin(), prompts->end());
}

// The first source present wins even when its text is empty: an empty `fallback` still keeps
// standard input from being read.
Result<std::string> Client::lyrics(const std::optional<std::string>& fallback, bool read_stdin) {
  if (auto file = option("lyrics-file")) return read_text(*file, kTextInput);
  if (auto given = option("lyrics")) return *given;
  if (fallback) return *fallback;
  if (read_stdin && !::isatty(STDIN_FILENO)) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    // Standard input may be an open pipe that nobody writes to, and reading it would hang. The
    // wait covers only the first sign of input; a timeout or poll error gives empty lyrics.
    if (::poll(&input, 1, 200) > 0) return read_text("-", kTextInput);
  }
  return std::string();
}

}  // namespace tunewick::client
