// The table of client commands this build runs, by their dispatch names, and
// the dispatch through it. It lives apart from client.cpp because it names
// every command, and every command's module builds on client.hpp: the table
// sits above them all, and nothing includes it.
#include <string_view>

#include <fmt/format.h>

#include "shared/error.hpp"
#include "tunewick/client/client.hpp"
#include "tunewick/client/commands.hpp"
#include "tunewick/client/library.hpp"
#include "tunewick/client/status.hpp"

namespace tunewick::client {

namespace {

// The client commands this build runs, by their dispatch names.
struct Command {
  std::string_view name;
  Status (*run)(Client&);
};
constexpr Command kCommands[] = {
    {"ps", ps},
    {"service-start", service_start},
    {"service-stop", service_stop},
    {"sheetsage2", sheetsage2},
    {"run", run},
    {"plan", [](Client& client) { return client.plan(); }},
    {"list", list},
    {"show", show},
    {"examples", examples},
    {"prompt", prompt},
    {"score", score},
    {"pause", pause},
    {"stop", stop},
    {"resume", resume},
    {"retake", [](Client& client) { return client.retake(); }},
    {"export", [](Client& client) { return client.export_song(); }},
    {"upload", [](Client& client) { return client.upload(); }},
    {"edit", [](Client& client) { return client.edit(); }},
    {"profile", [](Client& client) { return client.profile(); }},
};

}  // namespace

bool available(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return true;
  }
  return false;
}

Error unavailable(std::string_view name) {
  std::string shown(name);
  if (shown.starts_with("service-")) shown[7] = ' ';
  return Error(fmt::format("`tunewick {}` is not available in this build", shown));
}

Status Client::execute(const std::string& name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return command.run(*this);
  }
  return fail(unavailable(name));
}

}  // namespace tunewick::client
